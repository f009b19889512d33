// Each query is one exact-match inet_diag request (no dump): the kernel looks
// the socket up by its 4-tuple as it would for an arriving segment, falling
// back to the listener of the "self" end, and answers with one message or an
// error before sendto returns. The answer's own 4-tuple and state are checked
// so that a fallback to a listener never passes for a connection. Answers of
// an earlier request that timed out are told apart by their sequence number.
//
// The requests are IPv4 ones: the kernel keeps IPv6 sockets that talk IPv4
// (v4-mapped addresses, dual-stack listeners) with the IPv4 sockets and finds
// them by the IPv4 4-tuple, but reports them as IPv6 with the IPv4 address in
// the last word of a ::ffff:a.b.c.d address.
//
// An owner is read only from a socket that its owner still holds (inode not
// 0). Once closed, a socket no longer has one: the kernel reports an orphan
// that still sends with the user it was made by (or root, depending on the
// kernel), and its time-wait remnant, which takes over within milliseconds
// (a FIN_WAIT2 or TIME_WAIT), with uid 0, which would read as root.
#include "nvr/runtime/sock_diag.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "nvr/runtime/loopback.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/common_pthread.h"

namespace {

// TCP states of inet_diag (include/net/tcp_states.h). A client that still
// holds its socket is connected, or has half-closed it after its request
// (FIN_WAIT1/2; CLOSE_WAIT once the server's side closed) and waits for the
// answer.
const int kTcpEstablished = 1;
const int kTcpFinWait1 = 4;
const int kTcpFinWait2 = 5;
const int kTcpCloseWait = 8;
const int kTcpListen = 10;

bool isHeldConnection(const struct inet_diag_msg& found) {
  const int state = found.idiag_state;
  return found.idiag_inode != 0 && (state == kTcpEstablished || state == kTcpFinWait1 ||
                                    state == kTcpFinWait2 || state == kTcpCloseWait);
}

// Whether the address words of a record (idiag_src or idiag_dst) hold the
// IPv4 address v4 (network order), as an IPv4 socket's address or as a
// v4-mapped one of an IPv6 socket.
bool holdsIpv4(int family, const uint32_t* words, uint32_t v4) {
  if (family == AF_INET) return words[0] == v4;
  return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == v4;
}

// Whether a listener bound to the record's address takes connections to
// 127.0.0.1: bound to it, or to the wildcard of its family (an IPv6 one is
// found for IPv4 only when it takes IPv4 too).
bool takesLoopback(const struct inet_diag_msg& found) {
  const uint32_t* words = found.id.idiag_src;
  const bool wildcard = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
  return (wildcard && (found.idiag_family == AF_INET || found.idiag_family == AF_INET6)) ||
         holdsIpv4(found.idiag_family, words, htonl(INADDR_LOOPBACK));
}

struct DiagRequest {
  struct nlmsghdr header;
  struct inet_diag_req_v2 body;
};

}  // namespace

AutoSockDiag::AutoSockDiag() {
  fd_.reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd_.get() < 0) return;
  struct timeval budget = msToTimeval(kReplyBudgetMs);
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &budget, sizeof budget) != 0) fd_.reset();
}

int AutoSockDiag::query(const struct sockaddr_in& self, const struct sockaddr_in& remote,
                        struct inet_diag_msg& found) {
  if (fd_.get() < 0) {
    errno = EBADF;
    return -1;
  }
  DiagRequest request;
  memset(&request, 0, sizeof request);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence_;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = self.sin_port;
  request.body.id.idiag_dport = remote.sin_port;
  request.body.id.idiag_src[0] = self.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_.get(), &request, sizeof request, 0, reinterpret_cast<struct sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof request))
    return -1;

  alignas(struct nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t got = recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got < 0) return -1;  // EAGAIN after kReplyBudgetMs
    int left = static_cast<int>(got);
    for (struct nlmsghdr* m = reinterpret_cast<struct nlmsghdr*>(buffer); NLMSG_OK(m, left);
         m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_seq != sequence_) continue;  // a late answer to an earlier request
      if (m->nlmsg_type == NLMSG_ERROR) {
        const struct nlmsgerr* error = static_cast<const struct nlmsgerr*>(NLMSG_DATA(m));
        errno = error->error < 0 ? -error->error : EPROTO;
        return -1;
      }
      if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
        continue;
      memcpy(&found, NLMSG_DATA(m), sizeof found);
      return 0;
    }
  }
}

int AutoSockDiag::connectionOwner(const struct sockaddr_in& self, const struct sockaddr_in& remote,
                                  uid_t& uid) {
  struct inet_diag_msg found;
  if (query(self, remote, found) != 0) return -1;
  const int family = found.idiag_family;
  if (found.id.idiag_sport != self.sin_port || found.id.idiag_dport != remote.sin_port ||
      !holdsIpv4(family, found.id.idiag_src, self.sin_addr.s_addr) ||
      !holdsIpv4(family, found.id.idiag_dst, remote.sin_addr.s_addr) || found.idiag_state == kTcpListen) {
    errno = ENOENT;
    return -1;
  }
  if (!isHeldConnection(found)) {
    errno = ENOTCONN;
    return -1;
  }
  uid = found.idiag_uid;
  return 0;
}

int AutoSockDiag::loopbackListenerOwner(int port, uid_t& uid) {
  if (port < 1 || port > 65535) {
    errno = EINVAL;
    return -1;
  }
  struct sockaddr_in self = loopbackAddress(port);
  struct sockaddr_in none;
  memset(&none, 0, sizeof none);
  none.sin_family = AF_INET;
  struct inet_diag_msg found;
  if (query(self, none, found) != 0) return -1;
  if (found.idiag_state != kTcpListen || found.id.idiag_sport != self.sin_port || !takesLoopback(found) ||
      found.idiag_inode == 0) {
    errno = ENOENT;
    return -1;
  }
  uid = found.idiag_uid;
  return 0;
}

int sharedLoopbackListenerOwner(int port, uid_t& uid) {
  // Never destroyed: a worker may still ask while the process exits.
  static AutoMutex* const mutex = new AutoMutex();
  static AutoSockDiag* diag = nullptr;  // Guarded by *mutex
  int rc = -1;
  int err = 0;
  {
    AutoLock guard(*mutex);
    if (!diag || !diag->isInitialized()) {
      delete diag;
      diag = new AutoSockDiag();
    }
    rc = diag->isInitialized() ? diag->loopbackListenerOwner(port, uid) : -1;
    err = errno;
  }
  errno = err;
  return rc;
}
