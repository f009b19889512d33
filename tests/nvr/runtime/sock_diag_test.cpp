// Socket owners as the kernel reports them, for sockets that threads of this
// test make as root and as other users (runAsUser), on loopback ports of the
// test's own choosing (port 0).
#include "nvr/runtime/sock_diag.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nvr/runtime/auto_fd.h"
#include "tests/sim/sim_controller.h"
#include "tests/support/test_support.h"

namespace {

const uid_t kNobody = 65534;

int portOf(int fd) {
  struct sockaddr_storage a;
  socklen_t length = sizeof a;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &length) != 0) return -1;
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<struct sockaddr_in*>(&a)->sin_port);
}

// A TCP listener of the given family bound to address (IPv4 or IPv6 text;
// an IPv6 one takes IPv4 too), port 0. The descriptor, -1 on failure.
int listenOn(const char* address) {
  const bool v6 = strchr(address, ':') != nullptr;
  AutoFd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  int rc;
  if (v6) {
    int off = 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = bind(fd.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  } else {
    struct sockaddr_in a = qrvnsim::loopbackAddress(0);
    inet_pton(AF_INET, address, &a.sin_addr);
    rc = bind(fd.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || listen(fd.get(), 8) != 0) return -1;
  return dup(fd.get());
}

struct ListenerCase {
  const char* address;
  uid_t owner;
};

TEST(SockDiagTest, LoopbackListenerOwnerWhereverItIsBound) {
  const ListenerCase cases[] = {
      {"127.0.0.1", 0}, {"127.0.0.1", kNobody}, {"0.0.0.0", kNobody}, {"::", kNobody}, {"::ffff:127.0.0.1", kNobody},
  };
  AutoSockDiag diag;
  ASSERT_TRUE(diag.isInitialized());
  for (const ListenerCase& c : cases) {
    AutoFd listener;
    ASSERT_TRUE(qrvntest::runAsUser(c.owner, [&] { listener.reset(listenOn(c.address)); }));
    ASSERT_GE(listener.get(), 0) << c.address;
    uid_t uid = 12345;
    EXPECT_EQ(0, diag.loopbackListenerOwner(portOf(listener.get()), uid)) << c.address << ": " << strerror(errno);
    EXPECT_EQ(c.owner, uid) << c.address;
  }
}

TEST(SockDiagTest, NothingListeningIsNotFound) {
  AutoSockDiag diag;
  AutoFd listener(listenOn("127.0.0.1"));
  const int port = portOf(listener.get());
  listener.reset();
  uid_t uid = 12345;
  EXPECT_EQ(-1, diag.loopbackListenerOwner(port, uid));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(12345u, uid);
  // A listener on another loopback address takes no connections to 127.0.0.1.
  AutoFd elsewhere(listenOn("127.0.0.2"));
  EXPECT_EQ(-1, diag.loopbackListenerOwner(portOf(elsewhere.get()), uid));
}

// A client of clientUid connected to the listener, and the two ends as the
// server's accepted socket sees them.
struct Accepted {
  AutoFd client;
  AutoFd accepted;
  struct sockaddr_in peer;
  struct sockaddr_in self;
};

void acceptFrom(uid_t clientUid, qrvnsim::SimFamily family, int listener, Accepted& a) {
  ASSERT_TRUE(qrvntest::runAsUser(clientUid, [&] {
    qrvnsim::SimClientConnection connection;
    if (connection.connect(portOf(listener), family) == 0) a.client.reset(dup(connection.fd()));
  }));
  ASSERT_GE(a.client.get(), 0) << strerror(errno);
  socklen_t length = sizeof a.peer;
  a.accepted.reset(accept(listener, reinterpret_cast<struct sockaddr*>(&a.peer), &length));
  ASSERT_GE(a.accepted.get(), 0);
  length = sizeof a.self;
  ASSERT_EQ(0, getsockname(a.accepted.get(), reinterpret_cast<struct sockaddr*>(&a.self), &length));
}

// The accepted socket's peer, looked up by its 4-tuple as the server sees it,
// is the client's socket with the client's owner, whether the client's
// socket is IPv4 or IPv6 talking IPv4; once the client has reset the
// connection there is no owner to report.
TEST(SockDiagTest, ConnectionOwnerIsTheClientsUser) {
  AutoSockDiag diag;
  AutoFd listener(listenOn("127.0.0.1"));
  for (qrvnsim::SimFamily family : {qrvnsim::SimFamily::kIpv4, qrvnsim::SimFamily::kIpv6}) {
    for (uid_t clientUid : {uid_t(0), kNobody}) {
      const std::string which = (family == qrvnsim::SimFamily::kIpv4 ? "IPv4 uid " : "IPv6 uid ") +
                                std::to_string(clientUid);
      SCOPED_TRACE(which);
      Accepted a;
      acceptFrom(clientUid, family, listener.get(), a);
      if (HasFatalFailure()) return;
      uid_t uid = 12345;
      EXPECT_EQ(0, diag.connectionOwner(a.peer, a.self, uid)) << strerror(errno);
      EXPECT_EQ(clientUid, uid);
      // Swapped ends: the server's own accepted socket, made by root.
      EXPECT_EQ(0, diag.connectionOwner(a.self, a.peer, uid));
      EXPECT_EQ(0u, uid);

      struct linger reset = {1, 0};
      setsockopt(a.client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      a.client.reset();
      uid = 12345;
      EXPECT_EQ(-1, diag.connectionOwner(a.peer, a.self, uid));
      EXPECT_EQ(ENOENT, errno);
      EXPECT_EQ(12345u, uid);
    }
  }
}

// A client that half-closed its socket after the request still holds it and
// waits for the answer: its owner counts. One that closed it has none,
// neither while the kernel still sends its end (FIN_WAIT1, the owner's uid
// still shown) nor once only the remnant is left (uid 0, which is no root).
TEST(SockDiagTest, ClosedSocketHasNoOwner) {
  AutoSockDiag diag;
  AutoFd listener(listenOn("127.0.0.1"));
  for (qrvnsim::SimFamily family : {qrvnsim::SimFamily::kIpv4, qrvnsim::SimFamily::kIpv6}) {
    Accepted a;
    acceptFrom(kNobody, family, listener.get(), a);
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, shutdown(a.client.get(), SHUT_WR));
    uid_t uid = 12345;
    EXPECT_EQ(0, diag.connectionOwner(a.peer, a.self, uid)) << strerror(errno);
    EXPECT_EQ(kNobody, uid);
    a.client.reset();
    // Whatever the kernel shows from the close on, until the remnant is
    // gone: never an owner.
    int rc = 0;
    EXPECT_FALSE(qrvntest::waitUntil(
        [&] {
          uid = 12345;
          rc = diag.connectionOwner(a.peer, a.self, uid);
          return rc == 0 || errno != ENOTCONN;
        },
        300))
        << "rc " << rc << ", uid " << uid << ", " << strerror(errno);
  }
}

// A listener at the client's address and port (the kernel's fallback for a
// 4-tuple it cannot find) is never taken for the client.
TEST(SockDiagTest, ListenerIsNoConnection) {
  AutoSockDiag diag;
  AutoFd listener(listenOn("127.0.0.1"));
  uid_t uid = 12345;
  EXPECT_EQ(-1, diag.connectionOwner(qrvnsim::loopbackAddress(portOf(listener.get())), qrvnsim::loopbackAddress(40000), uid));
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace
