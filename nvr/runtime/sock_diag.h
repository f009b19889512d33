// Owners of TCP sockets on this host, asked of the kernel's socket
// diagnostics (a NETLINK_SOCK_DIAG socket, inet_diag requests): the user that
// created the socket at the far end of an accepted loopback connection, and
// the user that owns the socket listening at a loopback port.
//
// The kernel answers both by its own socket lookup in the network namespace
// of the netlink socket, so a socket of another namespace is never found;
// the daemon and every peer that can reach its 127.0.0.1 share one.
#ifndef QRVN_NVR_RUNTIME_SOCK_DIAG_H
#define QRVN_NVR_RUNTIME_SOCK_DIAG_H

#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include "nvr/runtime/auto_fd.h"

// One netlink socket for socket diagnostics, closed on destruction. Queries
// are synchronous and answered at once by the kernel (each read bounded by
// kReplyBudgetMs). One thread at a time.
class AutoSockDiag {
 public:
  static const int kReplyBudgetMs = 200;

  // Opens the netlink socket; isInitialized() says whether that worked.
  AutoSockDiag();
  AutoSockDiag(const AutoSockDiag&) = delete;
  AutoSockDiag& operator=(const AutoSockDiag&) = delete;

  bool isInitialized() const { return fd_.get() >= 0; }

  // The owner of the TCP socket whose own end is `self` and whose remote end
  // is `remote`: for the server's accepted socket, pass the client's address
  // as self and the server's as remote to get the client's user. The socket
  // may be IPv4 or IPv6 talking IPv4 through a v4-mapped address
  // (::ffff:127.0.0.1). Only a live connection that its owner still holds
  // counts: connected, or half-closed by a peer that still waits for the
  // answer. A socket closed by its owner (an orphan still sending, or a
  // time-wait remnant) reports no owner at all, or root, and is refused, as
  // are listeners and half-open requests. 0, or -1 (errno set: ENOENT when
  // there is no such socket, ENOTCONN when there is one without an owner).
  int connectionOwner(const struct sockaddr_in& self, const struct sockaddr_in& remote, uid_t& uid);

  // The owner of the socket that takes TCP connections to 127.0.0.1:port,
  // chosen as the kernel chooses it: bound to 127.0.0.1 or to any IPv4
  // address, or an IPv6 socket bound to ::ffff:127.0.0.1 or to :: that also
  // takes IPv4. 0, or -1 (errno: ENOENT when nothing listens there).
  int loopbackListenerOwner(int port, uid_t& uid);

 private:
  // Sends one exact-match request for the socket with this 4-tuple and
  // reads the kernel's answer. 0 with the socket's record, or -1. IPv6
  // sockets that talk IPv4 are found too: the kernel keeps them with the
  // IPv4 ones.
  int query(const struct sockaddr_in& self, const struct sockaddr_in& remote, struct inet_diag_msg& found);

  AutoFd fd_;
  uint32_t sequence_ = 0;
};

// loopbackListenerOwner for any thread, on one netlink socket the process
// shares (opened at the first call, and again after an open failed), one
// caller at a time: a query is a few microseconds, and a socket per caller
// would cost as much again each time, or a descriptor per thread. For the
// checks made before the daemon writes to a local peer. 0, or -1 (errno).
int sharedLoopbackListenerOwner(int port, uid_t& uid);

#endif  // QRVN_NVR_RUNTIME_SOCK_DIAG_H
