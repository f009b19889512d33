// Sockets and sessions. Socket waits use poll, so descriptors above
// FD_SETSIZE work like any other; the texts "select timeout" and
// "select error=" are kept because operators search the logs for them.
#include "nvr/ssh/libssh2_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/util.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "nvr/runtime/common.h"
#include "nvr/runtime/stop_signal.h"
#include "nvr/ssh/libssh2_retry.h"

namespace {
const int kConnectTimeoutMs = 10000;
const int kSessionBudgetMs = 5000;

// The sleep-polled rule of the session wrappers: try, and while libssh2
// would block and the budget is not exceeded, sleep 1 ms and try again.
template <typename Call>
int sleepPolled(const sshretry::Budget& budget, Call call) {
  for (;;) {
    int rc = call();
    if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
    if (budget.exceeded()) return LIBSSH2_ERROR_EAGAIN;
    sleepMs(1);
  }
}

template <typename Call>
int sleepPolled(int budgetMs, Call call) {
  return sleepPolled(sshretry::Budget(budgetMs), call);
}

void closeSocket(int fd) { evutil_closesocket(fd); }

short pollEvents(LIBSSH2_SESSION* session) {
  int dir = libssh2_session_block_directions(session);
  short events = 0;
  if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
  if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
  return events;
}
}  // namespace

namespace sshretry {

bool refuseInvalidated(const SshSessionContext& context, const char* unit, int line) {
  if (!context.invalidated.load()) return false;
  logError("Session invalidated", false, unit, line);
  return true;
}

int waitSessionProgress(const SshSessionContext& context, int ms) {
  struct pollfd p;
  p.fd = context.socket;
  p.events = pollEvents(context.session);
  if (p.events == 0) p.events = POLLIN;
  p.revents = 0;
  int n = poll(&p, 1, ms);
  if (n > 0) return 0;
  return n == 0 ? LIBSSH2_ERROR_EAGAIN : -1;
}

}  // namespace sshretry

namespace {

// The IPv4 address of host as text; "" (logged) when it has none. The port
// is the caller's, so no service is resolved (a host without /etc/services
// must still connect).
std::string resolveIpv4(const std::string& host) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  int resolved = 0;
  std::string ip;
  int gai = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (gai != 0) {
    LOG_ERROR("Failed to resolve hostname=" << host << ", getaddrinfo res=" << gai << ", " << gai_strerror(gai));
    resolved = -1;
  } else {
    if (list) {
      char text[INET_ADDRSTRLEN] = "";
      const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(list->ai_addr);
      if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text))) ip = text;
    }
    freeaddrinfo(list);
  }
  if (ip.empty()) LOG_ERROR("Failed to resolve hostname=" << host << ", ip=" << ip << ", res=" << resolved);
  return ip;
}

// Waits for a non-blocking connect in progress on fd to end; 0 when it
// connected, -1 (logged) when it failed or took longer than the budget.
int finishConnect(int fd) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLOUT;
  p.revents = 0;
  int n = poll(&p, 1, kConnectTimeoutMs);
  int err = errno;
  if (n == 0 || (n < 0 && err == EINTR)) {
    LOG_ERROR("Socket connect failure, timeout");
    return -1;
  }
  if (n < 0) {
    LOG_ERROR("Socket connect failure, errno=" << err);
    return -1;
  }
  int code = 0;
  socklen_t size = sizeof(code);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) < 0) {
    LOG_ERROR("Socket connect failure, getsockopt errno=" << errno);
    return -1;
  }
  if (code != 0) {
    LOG_ERROR("Socket connect failure, getsockopt error code=" << code << ", valoptSz=" << size);
    return -1;
  }
  return 0;
}

}  // namespace

AutoSocket::AutoSocket(const std::string& host, int port, int& socket, bool& ok) : connected_(false), socket_(-1) {
  ok = false;
  // The caller sees the descriptor only once it is connected: every failure
  // below closes it, and a number already closed may be reused by another
  // thread's open at any moment.
  socket = -1;
  // Close-on-exec: the daemon starts child processes that must not inherit
  // camera connections.
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    LOG_ERROR("Socket create failure");
    return;
  }
  // The layer's exchanges are small requests that wait for their answer;
  // Nagle's algorithm would hold each behind the peer's delayed ACK.
  int one = 1;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (evutil_make_socket_nonblocking(socket_) != 0) {
    LOG_ERROR("Failed to set socket in non-blocking mode");
    abandon();
    return;
  }
  const std::string ip = resolveIpv4(host);
  if (ip.empty()) {
    abandon();
    return;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  int rc = connect(socket_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  // At the daemon's stop the socket is shut down: the connect's wait, and
  // every libssh2 wait on the session later, then end at once. Watched only
  // once the connect has begun: a shutdown before it would do nothing, and
  // one at the stop or after it ends a connect in progress too.
  watchSocketForStop(socket_);
  if (rc != 0) {
    if (!(rc == -1 && err == EINPROGRESS)) {
      LOG_ERROR("Socket connect failure, res=" << rc << ", errno=" << err);
      abandon();
      return;
    }
    if (finishConnect(socket_) != 0) {
      abandon();
      return;
    }
  }
  connected_ = true;
  socket = socket_;
  ok = true;
}

void AutoSocket::abandon() {
  unwatchSocketForStop(socket_);
  closeSocket(socket_);
}

AutoSocket::~AutoSocket() {
  if (!connected_) return;
  unwatchSocketForStop(socket_);
  int rc = evutil_closesocket(socket_);
  if (rc != 0) LOG_ERROR("evutil_closesocket failure, res=" << rc << ", errno=" << errno);
}

int timedWaitSessionSocket(LIBSSH2_SESSION* session, int socket, int timeoutMs) {
  struct pollfd p;
  p.fd = socket;
  p.events = pollEvents(session);
  p.revents = 0;
  // With no direction to wait for, poll only sleeps (a negative descriptor
  // is ignored) and the wait ends as a time-out.
  if (p.events == 0) p.fd = -1;
  int n = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  if (n > 0) return 0;
  if (n == 0) {
    LOG_ERROR("select timeout");
    return LIBSSH2_ERROR_EAGAIN;
  }
  LOG_ERROR("select error=" << n);
  return -1;
}

namespace {
// What the handshake's receive callback needs: the budget, and the receive
// function and abstract pointer it stands in for.
struct HandshakeReceive {
  const sshretry::Budget* budget;
  LIBSSH2_RECV_FUNC((*previous));
  void* previousAbstract;
};

// Reads like libssh2's own receive function until the budget is reached,
// then answers "would block" without reading, so libssh2 gives control back.
LIBSSH2_RECV_FUNC(receiveWithinBudget) {
  HandshakeReceive* receive = static_cast<HandshakeReceive*>(*abstract);
  if (receive->budget->reached()) return -EAGAIN;
  return receive->previous(socket, buffer, length, flags, &receive->previousAbstract);
}
}  // namespace

int timed_libssh2_session_handshake(LIBSSH2_SESSION* session, int socket, int budgetMs) {
  // libssh2 reads the greeting and the key exchange for as long as data is
  // there, and only returns when it would block: a peer that never stops
  // sending would hold it for ever. For the handshake, the session's
  // receive callback ends the reading at the deadline; the session's own
  // callback and abstract pointer are put back afterwards.
  sshretry::Budget budget(budgetMs);
  void** abstract = libssh2_session_abstract(session);
  HandshakeReceive receive = {&budget, nullptr, *abstract};
  *abstract = &receive;
  receive.previous = reinterpret_cast<LIBSSH2_RECV_FUNC((*))>(
      libssh2_session_callback_set(session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(receiveWithinBudget)));
  int rc = sleepPolled(budget, [&] { return libssh2_session_handshake(session, socket); });
  libssh2_session_callback_set(session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(receive.previous));
  *abstract = receive.previousAbstract;
  return rc;
}

int timed_libssh2_session_disconnect(LIBSSH2_SESSION* session, const std::string& description, int budgetMs) {
  return sleepPolled(budgetMs, [&] {
    return libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION, description.c_str(), "");
  });
}

int timed_libssh2_session_free(LIBSSH2_SESSION* session, int budgetMs) {
  return sleepPolled(budgetMs, [&] { return libssh2_session_free(session); });
}

int timed_libssh2_userauth_password(LIBSSH2_SESSION* session, const std::string& user, const std::string& password,
                                    int budgetMs) {
  return sleepPolled(budgetMs, [&] {
    return libssh2_userauth_password_ex(session, user.c_str(), static_cast<unsigned int>(user.size()),
                                        password.c_str(), static_cast<unsigned int>(password.size()), nullptr);
  });
}

int sshHostKeyMd5(LIBSSH2_SESSION* session, std::string& text) {
  text.clear();
  const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_MD5);
  if (!hash) return -1;
  char part[4];
  for (int i = 0; i < 16; ++i) {
    snprintf(part, sizeof(part), i ? ":%02x" : "%02x", static_cast<unsigned char>(hash[i]));
    text += part;
  }
  return 0;
}

AutoSshSession::AutoSshSession() : close_(false), context_(nullptr) {}

AutoSshSession::AutoSshSession(SshSessionContext& context) : close_(true), context_(&context) {}

AutoSshSession::~AutoSshSession() {
  // A context whose session was never created has nothing to close.
  if (!close_ || !context_->session) return;
  int rc = timed_libssh2_session_disconnect(context_->session, "bye", kSessionBudgetMs);
  if (rc != 0) LOG_ERROR("timed_libssh2_session_disconnect failure, res=" << rc);
  rc = timed_libssh2_session_free(context_->session, kSessionBudgetMs);
  if (rc != 0) LOG_ERROR("timed_libssh2_session_free failure, res=" << rc);
}

int AutoSshSession::userauthPassword(const std::string& user, const std::string& password) {
  if (!context_ || !context_->session) return -1;
  return timed_libssh2_userauth_password(context_->session, user, password, kSessionBudgetMs);
}

int sshSessionCreate(SshSessionContext& context, int socket) {
  context.socket = socket;
  context.session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (!context.session) return -1;
  libssh2_session_set_blocking(context.session, 0);
  return 0;
}

void sshSessionInit(AutoSshSession& holder, int socket, SshSessionContext& context, std::string& hostKeyMd5,
                    bool& ok) {
  holder.context_ = &context;
  hostKeyMd5.clear();
  holder.close_ = false;
  ok = false;
  if (sshSessionCreate(context, socket) != 0) {
    LOG_ERROR("libssh2_session_init failure");
    return;
  }
  int rc = timed_libssh2_session_handshake(context.session, socket, kSessionBudgetMs);
  if (rc != 0) {
    LOG_ERROR("timed_libssh2_session_handshake failure, res=" << rc);
    // Not handed to the holder, so the session is released here.
    timed_libssh2_session_free(context.session, kSessionBudgetMs);
    context.session = nullptr;
    return;
  }
  holder.close_ = true;
  ok = true;
  if (sshHostKeyMd5(context.session, hostKeyMd5) != 0) LOG_ERROR("libssh2_hostkey_hash failure");
}

int SshHandshakeJob::run() {
  *result_ = timed_libssh2_session_handshake(session_, socket_, budgetMs_);
  return *result_;
}

int timed_libssh2_session_handshake_many(LIBSSH2_SESSION* const* sessions, const int* sockets, int count,
                                         int budgetMs) {
  if (count < 1) return 0;
  std::vector<int> results(static_cast<size_t>(count), -1);
  std::vector<std::shared_ptr<SshHandshakeJob>> jobs;
  int rc = 0;
  {
    std::vector<std::unique_ptr<AutoThread>> threads;
    for (int i = 0; i < count; ++i) {
      jobs.push_back(std::make_shared<SshHandshakeJob>(sessions[i], sockets[i], budgetMs, &results[i]));
      std::unique_ptr<AutoThread> thread(new AutoThread(*jobs.back()));
      if (!thread->isStarted()) {
        LOG_ERROR("Failed to create worker thread for SSH handshake");
        rc = -1;
        break;
      }
      threads.push_back(std::move(thread));
    }
  }  // joins every started thread
  if (rc != 0) return rc;
  for (int r : results) {
    if (r != 0) return r;
  }
  return 0;
}
