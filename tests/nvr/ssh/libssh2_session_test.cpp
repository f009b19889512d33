// Sockets and sessions against a real sshd (the simulated camera) and small
// misbehaving TCP peers on loopback.
#include "nvr/ssh/libssh2_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "nvr/ssh/libssh2_api.h"
#include "tests/nvr/ssh/ssh_test_session.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/text_peer.h"
#include "nvr/runtime/common.h"
#include "tests/support/test_support.h"

namespace {

using qrvnsim::SimCamera;
using qrvntest::SshTestSession;

// A loopback listener on port 0 with the given accept backlog.
struct Listener {
  explicit Listener(int backlog) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port(0) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, backlog);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  int fd;
  int port;
};

// Answers each connection with a line that is no SSH banner, then closes it.
class GarbageServer : public qrvnsim::TextPeer {
 public:
  GarbageServer() : TextPeer("HTTP/1.0 400 Bad Request\r\n\r\n", kOnceThenClose) {}
};

using qrvntest::capturedLog;
using qrvntest::contains;

TEST(AutoSocketTest, ClosedPortFailsWithTheConnectMessage) {
  QRVN_IN_PRIVATE_NAMESPACES();
  int port = 0;
  {
    Listener gone(1);
    port = gone.port;
  }
  int fd = -2;
  bool ok = true;
  std::string log = capturedLog([&] { AutoSocket s("127.0.0.1", port, fd, ok); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(-1, fd) << "no descriptor is handed back: the one tried is closed";
  EXPECT_TRUE(contains(log, "Socket connect failure, getsockopt error code=111, valoptSz=4") ||
              contains(log, "Socket connect failure, res=-1, errno=111"))
      << log;
}

TEST(AutoSocketTest, ListenerThatNeverAcceptsTimesOutAtTheConnectBudget) {
  QRVN_IN_PRIVATE_NAMESPACES();
  Listener full(0);
  // Fill the accept queue: once it is full the kernel drops further SYNs.
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(full.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    clients.push_back(c);
    struct pollfd p = {c, POLLOUT, 0};
    if (poll(&p, 1, 200) == 0) break;
  }
  int fd = -1;
  bool ok = true;
  struct timespec start;
  monotonicNow(start);
  std::string log = capturedLog([&] { AutoSocket s("127.0.0.1", full.port, fd, ok); });
  uint64_t took = elapsedMsSince(start);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(log, "Socket connect failure, timeout")) << log;
  EXPECT_GE(took, 9990u);
  // Without the time-out the kernel's SYN retries would take over 100 s.
  EXPECT_LT(took, 20000u);
  for (int c : clients) close(c);
}

TEST(AutoSocketTest, UnresolvableHostLogsBothLines) {
  QRVN_IN_PRIVATE_NAMESPACES();
  int fd = -2;
  bool ok = true;
  std::string log = capturedLog([&] { AutoSocket s("no-such-camera.invalid", 22, fd, ok); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(-1, fd);
  EXPECT_TRUE(contains(log, "Failed to resolve hostname=no-such-camera.invalid, getaddrinfo res=")) << log;
  EXPECT_TRUE(contains(log, "Failed to resolve hostname=no-such-camera.invalid, ip=, res=-1")) << log;
}

class SshSessionTest : public ::testing::Test {
 protected:
  void startCamera() { ASSERT_TRUE(qrvntest::startCameraInNamespaces(camera_)); }
  SimCamera camera_;
};

TEST_F(SshSessionTest, FingerprintMatchesSshKeygenAndLoginNeedsThePassword) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startCamera();
  qrvntest::ensureLibssh2();
  {
    int fd = -1;
    bool ok = false;
    AutoSocket sock(camera_.host(), camera_.port(), fd, ok);
    ASSERT_TRUE(ok);
    SshSessionContext context;
    AutoSshSession holder;
    std::string md5;
    sshSessionInit(holder, fd, context, md5, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(camera_.hostKeyMd5(), md5);
    EXPECT_EQ(47u, md5.size());
    EXPECT_EQ(LIBSSH2_ERROR_AUTHENTICATION_FAILED, holder.userauthPassword(camera_.user(), "wrong"));
    EXPECT_EQ(0, holder.userauthPassword(camera_.user(), camera_.password()));
  }
  EXPECT_EQ(0, camera_.stop());
}

TEST_F(SshSessionTest, SessionInitReportsAFailedHandshake) {
  QRVN_IN_PRIVATE_NAMESPACES();
  qrvntest::ensureLibssh2();
  GarbageServer garbage;
  int fd = -1;
  bool ok = false;
  AutoSocket sock("127.0.0.1", garbage.port(), fd, ok);
  ASSERT_TRUE(ok);
  SshSessionContext context;
  AutoSshSession holder;
  std::string md5 = "stale";
  std::string log = capturedLog([&] { sshSessionInit(holder, fd, context, md5, ok); });
  EXPECT_FALSE(ok);
  EXPECT_EQ("", md5);
  EXPECT_TRUE(contains(log, "timed_libssh2_session_handshake failure, res=")) << log;
}

// Prepares one session per port (no handshake yet) and lists their handles
// and sockets for timed_libssh2_session_handshake_many.
void prepareSessions(const std::vector<int>& ports, std::vector<SshTestSession>& s,
                     std::vector<LIBSSH2_SESSION*>& sessions, std::vector<int>& sockets) {
  s = std::vector<SshTestSession>(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    std::string err;
    ASSERT_EQ(0, s[i].prepare("127.0.0.1", ports[i], err)) << err;
    sessions.push_back(s[i].context.session);
    sockets.push_back(s[i].context.socket);
  }
}

TEST_F(SshSessionTest, ThreeHandshakesRunInParallel) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startCamera();
  std::vector<SshTestSession> s;
  std::vector<LIBSSH2_SESSION*> sessions;
  std::vector<int> sockets;
  prepareSessions({camera_.port(), camera_.port(), camera_.port()}, s, sessions, sockets);
  ASSERT_EQ(0, timed_libssh2_session_handshake_many(sessions.data(), sockets.data(), 3, 30000));
  for (int i = 0; i < 3; ++i) {
    std::string md5;
    ASSERT_EQ(0, sshHostKeyMd5(sessions[i], md5));
    EXPECT_EQ(camera_.hostKeyMd5(), md5);
    EXPECT_EQ(0, s[i].session->userauthPassword(camera_.user(), camera_.password()));
  }
  EXPECT_EQ(0, timed_libssh2_session_handshake_many(nullptr, nullptr, 0, 1000)) << "count 0";
}

// Three peers that never answer: each handshake runs out at the budget, and
// together they take about one budget, not three.
TEST_F(SshSessionTest, SilentPeersTimeOutTogetherAndTheFirstFailureInOrderWins) {
  QRVN_IN_PRIVATE_NAMESPACES();
  Listener silent(16);
  GarbageServer garbage;
  const int budget = 1500;
  {
    std::vector<SshTestSession> s;
    std::vector<LIBSSH2_SESSION*> sessions;
    std::vector<int> sockets;
    prepareSessions({silent.port, garbage.port(), silent.port}, s, sessions, sockets);
    struct timespec start;
    monotonicNow(start);
    int rc = timed_libssh2_session_handshake_many(sessions.data(), sockets.data(), 3, budget);
    uint64_t took = elapsedMsSince(start);
    EXPECT_EQ(LIBSSH2_ERROR_EAGAIN, rc) << "the first session (silent) timed out";
    EXPECT_GE(took, static_cast<uint64_t>(budget));
    EXPECT_LT(took, static_cast<uint64_t>(2 * budget)) << "handshakes ran one after the other";
  }
  // With the silent peer last, the garbage peer's failure comes first.
  std::vector<SshTestSession> s;
  std::vector<LIBSSH2_SESSION*> sessions;
  std::vector<int> sockets;
  prepareSessions({garbage.port(), silent.port}, s, sessions, sockets);
  int rc = timed_libssh2_session_handshake_many(sessions.data(), sockets.data(), 2, budget);
  EXPECT_NE(0, rc);
  EXPECT_NE(LIBSSH2_ERROR_EAGAIN, rc) << "the garbage peer failed fast with its own code";
}

// A peer that never stops sending lines that are no SSH greeting: libssh2
// always finds data to read and never reports that it would block, yet each
// handshake ends at its own budget, alone and three at a time (the firmware
// tool's test runs it through sshSessionInit). The peer itself gives up after 20 s, which bounds the test
// when the budget is not kept.
TEST(SshHandshakeTest, EndlessTextInsteadOfAGreetingEndsAtTheBudget) {
  qrvnsim::TextPeer chatty("this is no ssh server, keep reading\r\n", qrvnsim::TextPeer::kEndless, 20000);
  ASSERT_GT(chatty.port(), 0);
  const int budget = 300;
  {
    SshTestSession s;
    std::string err;
    ASSERT_EQ(0, s.prepare("127.0.0.1", chatty.port(), err)) << err;
    struct timespec start;
    monotonicNow(start);
    EXPECT_EQ(LIBSSH2_ERROR_EAGAIN, timed_libssh2_session_handshake(s.context.session, s.context.socket, budget));
    EXPECT_LT(elapsedMsSince(start), 10000u) << "the handshake ran past its budget";
  }
  {
    std::vector<SshTestSession> s;
    std::vector<LIBSSH2_SESSION*> sessions;
    std::vector<int> sockets;
    prepareSessions({chatty.port(), chatty.port(), chatty.port()}, s, sessions, sockets);
    struct timespec start;
    monotonicNow(start);
    EXPECT_EQ(LIBSSH2_ERROR_EAGAIN, timed_libssh2_session_handshake_many(sessions.data(), sockets.data(), 3, budget));
    EXPECT_LT(elapsedMsSince(start), 10000u) << "the handshakes ran past their budget";
  }
  EXPECT_GT(chatty.bytesSent(), 0u);
}

// Bytes the process has written to a TCP socket: those the peer
// acknowledged plus those still queued. Unlike segment counts this does not
// move when the kernel sends a late or delayed acknowledgement.
uint64_t bytesWritten(int fd) {
  struct tcp_info info = {};
  socklen_t len = sizeof(info);
  int queued = 0;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return info.tcpi_bytes_acked + static_cast<uint64_t>(queued);
}

TEST_F(SshSessionTest, InvalidatedSessionFailsAtOnceWithoutTraffic) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startCamera();
  SshTestSession s;
  std::string err;
  ASSERT_EQ(0, s.open(camera_, err)) << err;
  ASSERT_EQ(0, sshExec(s.context, "true", nullptr, nullptr, 5000));
  uint64_t before = bytesWritten(s.context.socket);
  ASSERT_GT(before, 0u);
  s.context.invalidated = true;
  std::string out = "untouched";
  ByteBuffer buffer = {1, 2, 3};
  int exec = 0;
  int recv = 0;
  std::string log = capturedLog([&] {
    exec = sshExec(s.context, "echo hi", &out, nullptr, 5000);
    recv = sftpRecv(s.context, s.sftp, "/etc/passwd", buffer, 5000);
  });
  EXPECT_EQ(-1, exec);
  EXPECT_EQ(-1, recv);
  EXPECT_EQ("untouched", out);
  EXPECT_EQ(ByteBuffer({1, 2, 3}), buffer);
  EXPECT_TRUE(contains(log, "Session invalidated")) << log;
  EXPECT_EQ(before, bytesWritten(s.context.socket));
  std::vector<std::string> expected = {"true"};
  EXPECT_EQ(expected, camera_.commands());
}

// Descriptors above FD_SETSIZE work: the waits do not use select.
TEST_F(SshSessionTest, SessionOnAHighDescriptorWorks) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startCamera();
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
  qrvntest::ensureLibssh2();
  int fd = -1;
  bool ok = false;
  AutoSocket sock(camera_.host(), camera_.port(), fd, ok);
  ASSERT_TRUE(ok);
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 2000);
  ASSERT_GE(high, 2000);
  {
    SshSessionContext context;
    AutoSshSession holder;
    std::string md5;
    sshSessionInit(holder, high, context, md5, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(0, holder.userauthPassword(camera_.user(), camera_.password()));
    std::string out;
    EXPECT_EQ(0, sshExec(context, "echo high", &out, nullptr, 5000));
    EXPECT_EQ("high\n", out);
  }
  close(high);
}

}  // namespace
