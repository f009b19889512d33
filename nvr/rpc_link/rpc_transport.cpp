// Set-up and teardown of the transport and its listener, and what holds the
// listener back.
//
// The listener takes the first free port from 10012 upward; the search ends
// at 65535 with a clear failure instead of running past the port range. Its
// socket is close-on-exec so that child programs (the media server) never
// keep the port bound after the daemon has gone.
//
// Accepting stops at the connection cap and resumes with the first release
// below it; connections meanwhile wait in the listen backlog, and requests
// have a total budget, so a slot frees within kRequestBudgetMs. An accept that
// finds no free descriptor stops accepting for kAcceptRetryMs: the listening
// socket stays readable while the backlog holds connections, so without the
// pause the loop would spin on the failing accept.
//
// Whom the daemon trusts: root, and the controller's user. The controller's
// requests name files that the daemon, as root, reads and writes, and its
// messages carry camera settings, so both directions are guarded.
//
// The controller's user is learnt on first use, from the owner of the socket
// listening at 127.0.0.1:-portJava, at whichever comes first: the daemon's
// first connection to that port that is made (the launch message, or any
// message after it when the controller was not there at the launch), looked
// up before a byte is written, whatever the controller then answers; or the
// first connection to the RPC server of a user other than root who owns that
// listener at that moment (a controller that starts after the daemon and
// asks before anything was sent to it). Nothing waits for a delivery: a
// controller that asks something while it holds the launch message unanswered
// is served at once. From then on the user is fixed for the run. A later
// owner of the controller's port (the controller restarting as another user,
// or anyone who bound the port while it was free) is not trusted.
//
// Every message the daemon sends goes only to a listener of root or of the
// controller's user, looked up once its connection is made and before a byte
// is written: any other owner is a failed delivery, as if nothing listened
// there. The owner is that of the listener, not of the accepted socket at
// the far end: until the listening program accepts it, that socket has no
// owner at all.
#include "nvr/rpc_link/rpc_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "nvr/rpc_link/rpc_transport_impl.h"
#include "nvr/runtime/loopback.h"
#include "nvr/runtime/common.h"

namespace {
const int kLastPort = 65535;
const int kListenBacklog = 128;
// How often the owner of the controller's port is looked up again.
const int kPortOwnerCheckMs = 1000;
// A flood of refused connections must not flood the log.
const int kRefusalLinesPerSecond = 10;

// The start of a refusal line.
std::string refusalOf(int peerPort) {
  return "RPC connection from port=" + std::to_string(peerPort) + " refused: ";
}

std::string notSentTo(int port) {
  return "RPC message to port " + std::to_string(port) + " not sent: ";
}
}  // namespace

RPCTransport_impl::~RPCTransport_impl() {
  acceptRetry_.reset();
  listener_.reset();
  while (!connections_.empty()) release(*connections_.begin());
}

int RPCTransport_impl::openListener(int firstPort) {
  for (int port = firstPort; port <= kLastPort; ++port) {
    struct sockaddr_in address = loopbackAddress(port);
    struct evconnlistener* listener = evconnlistener_new_bind(
        base_, onAccept, this,
        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_THREADSAFE | LEV_OPT_CLOSE_ON_EXEC,
        kListenBacklog, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    if (!listener) continue;
    listener_.reset(listener);
    port_ = port;
    evconnlistener_set_error_cb(listener, onListenerError);
    sockDiag_.reset(new AutoSockDiag());
    if (!sockDiag_->isInitialized()) {
      int err = errno;
      LOG_ERROR("RPC server could not open the kernel's socket diagnostics (" << strerror(err) << ")");
      listener_.reset();
      return -1;
    }
    return 0;
  }
  LOG_ERROR("RPC server could not listen: no free port on 127.0.0.1 from " << firstPort << " to "
                                                                              << kLastPort);
  return -1;
}

void RPCTransport_impl::release(RpcConnection* connection) {
  connections_.erase(connection);
  delete connection;  // the last reference to its buffer event: freed here, socket closed
  if (atConnectionCap_ && connections_.size() < static_cast<size_t>(RPCTransport::kMaxServerConnections)) {
    atConnectionCap_ = false;
    updateListener();
  }
}

void RPCTransport_impl::track(RpcConnection* connection) {
  connections_.insert(connection);
  descriptorWarningDue_ = true;
  if (connections_.size() >= static_cast<size_t>(RPCTransport::kMaxServerConnections)) {
    atConnectionCap_ = true;
    updateListener();
  }
}

namespace {
void onAcceptRetry(evutil_socket_t, short, void* arg) {
  RPCTransport_impl* transport = static_cast<RPCTransport_impl*>(arg);
  transport->outOfDescriptors_ = false;
  transport->updateListener();
}
}  // namespace

void RPCTransport_impl::pauseForDescriptors(int err) {
  if (descriptorWarningDue_) {
    LOG_WARN("libevent error " << err << " (" << evutil_socket_error_to_string(err)
                               << ") on the listener, accepting paused for " << RPCTransport::kAcceptRetryMs
                               << " ms");
    descriptorWarningDue_ = false;
  }
  if (!acceptRetry_) acceptRetry_.reset(new AutoEvent(base_, -1, 0, onAcceptRetry, this, 0));
  outOfDescriptors_ = true;
  updateListener();
  if (acceptRetry_->add(RPCTransport::kAcceptRetryMs) != 0) {
    // Without the timer nothing would resume accepting: retry at once.
    outOfDescriptors_ = false;
    updateListener();
  }
}

void RPCTransport_impl::updateListener() {
  if (!listener_.get()) return;
  if (atConnectionCap_ || outOfDescriptors_) {
    evconnlistener_disable(listener_.get());
  } else {
    evconnlistener_enable(listener_.get());
  }
}

bool RPCTransport_impl::admits(evutil_socket_t fd, const struct sockaddr* address, int socklen) {
  struct sockaddr_in self;
  socklen_t selfLength = sizeof self;
  if (!address || address->sa_family != AF_INET || socklen < static_cast<int>(sizeof(struct sockaddr_in)) ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&self), &selfLength) != 0) {
    LOG_WARN("RPC connection refused: its addresses cannot be read");
    return false;
  }
  const struct sockaddr_in& peer = *reinterpret_cast<const struct sockaddr_in*>(address);
  const int peerPort = ntohs(peer.sin_port);
  uid_t uid = 0;
  if (!sockDiag_ || sockDiag_->connectionOwner(peer, self, uid) != 0) {
    logRefusal(refusalOf(peerPort) + "the owner of its socket is unknown (" + strerror(errno) + ")");
    return false;
  }
  int64_t controller = controllerUid_.load();
  if (controller >= 0) watchControllerPort(controller);
  if (uid == 0 || static_cast<int64_t>(uid) == controller) return true;
  uid_t portOwner = 0;
  if (controller < 0 && controllerPort_ > 0 && sockDiag_->loopbackListenerOwner(controllerPort_, portOwner) == 0 &&
      portOwner == uid) {
    controller = pinControllerUser(uid);
    if (static_cast<int64_t>(uid) == controller) return true;
  }
  logRefusal(refusalOf(peerPort) + "uid " + std::to_string(uid) + " is neither root nor the controller's user");
  return false;
}

void RPCTransport_impl::watchControllerPort(int64_t controllerUid) {
  if (!portOwnerFresh_.expired()) return;
  portOwnerFresh_ = Deadline(kPortOwnerCheckMs);
  uid_t owner = 0;
  const int64_t seen = sockDiag_->loopbackListenerOwner(controllerPort_, owner) == 0 ? owner : -1;
  if (seen == portOwnerSeen_) return;
  portOwnerSeen_ = seen;
  if (seen >= 0 && seen != controllerUid) {
    LOG_WARN("RPC server: the listener at 127.0.0.1:" << controllerPort_ << " belongs to uid " << seen
                                                      << " now, not to the controller's user (uid "
                                                      << controllerUid << ")");
  }
}

void RPCTransport_impl::logRefusal(const std::string& why) {
  if (refusalSecond_.expired()) {
    refusalSecond_ = Deadline(1000);
    refusalLines_ = 0;
    if (refusalsUnlogged_ > 0) {
      LOG_WARN("RPC server refused " << refusalsUnlogged_ << " more connections without a line each");
      refusalsUnlogged_ = 0;
    }
  }
  if (refusalLines_ >= kRefusalLinesPerSecond) {
    ++refusalsUnlogged_;
    return;
  }
  ++refusalLines_;
  LOG_WARN(why);
}

const char* timeoutOperation(short events) {
  if (events & BEV_EVENT_READING) return "reading";
  if (events & BEV_EVENT_WRITING) return "writing";
  return "unspecified operation";
}

RPCTransport::RPCTransport() : impl_(new RPCTransport_impl) {}

RPCTransport::~RPCTransport() { delete impl_; }

int RPCTransport::init(pthread_t loopThread, struct event_base* base, IRPCRequestHandler* handler,
                       bool verbose, int controllerPort) {
  return initFromPort(loopThread, base, handler, verbose, controllerPort, kFirstPort);
}

int RPCTransport::initFromPort(pthread_t loopThread, struct event_base* base,
                               IRPCRequestHandler* handler, bool verbose, int controllerPort, int firstPort) {
  if (impl_->initialised_) {
    LOG_FATAL("RPC already initialized");
    return -1;
  }
  if (!base) {
    LOG_ERROR("RPC initialization failure: evbase is NULL");
    return -1;
  }
  impl_->loopThread_ = loopThread;
  impl_->base_ = base;
  impl_->handler_ = handler;
  impl_->verbose_ = verbose;
  impl_->controllerPort_ = controllerPort;
  if (handler) {
    if (impl_->openListener(firstPort) != 0) return -1;
    impl_->serverEnabled_ = true;
    if (verbose) LOG_INFO("[RPC] started on localhost:" << impl_->port_);
  }
  impl_->initialised_ = true;
  return 0;
}

int64_t RPCTransport_impl::pinControllerUser(uid_t uid) {
  int64_t pinned = -1;
  if (controllerUid_.compare_exchange_strong(pinned, uid)) {
    LOG_INFO("RPC server: the controller's user is uid " << uid << ", the owner of its listener at 127.0.0.1:"
                                                         << controllerPort_);
    return uid;
  }
  return pinned;  // pinned before
}

int RPCTransport_impl::trustListener(int port) {
  uid_t owner = 0;
  if (sharedLoopbackListenerOwner(port, owner) != 0) {
    LOG_ERROR(notSentTo(port) << "the owner of the listener at 127.0.0.1:" << port << " is unknown ("
                              << strerror(errno) << ")");
    return ECONNREFUSED;
  }
  int64_t controller = controllerUid_.load();
  if (controller < 0 && port == controllerPort_) controller = pinControllerUser(owner);
  if (owner == 0 || static_cast<int64_t>(owner) == controller) return 0;
  LOG_ERROR(notSentTo(port) << "the listener at 127.0.0.1:" << port << " belongs to uid " << owner
                            << ", neither root nor the controller's user");
  return ECONNREFUSED;
}

int RPCTransport::getPort(int& port) const {
  port = impl_->port_;
  return impl_->serverEnabled_ ? 0 : -1;
}
