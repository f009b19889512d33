// Set-up and teardown of the transport and its listener.
//
// The listener takes the first free port from 10012 upward; the search ends
// at 65535 with a clear failure instead of running past the port range. Its
// socket is close-on-exec so that child programs (the media server) never
// keep the port bound after the daemon has gone.
#include "nvr/rpc_link/rpc_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "nvr/rpc_link/rpc_transport_impl.h"
#include "nvr/runtime/common.h"

namespace {
const int kLastPort = 65535;
const int kListenBacklog = 128;
}  // namespace

RPCTransport_impl::~RPCTransport_impl() {
  listener_.reset();
  while (!connections_.empty()) release(*connections_.begin());
}

int RPCTransport_impl::openListener(int firstPort) {
  for (int port = firstPort; port <= kLastPort; ++port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    struct evconnlistener* listener = evconnlistener_new_bind(
        base_, onAccept, this,
        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_THREADSAFE | LEV_OPT_CLOSE_ON_EXEC,
        kListenBacklog, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    if (!listener) continue;
    listener_.reset(listener);
    port_ = port;
    evconnlistener_set_error_cb(listener, onListenerError);
    return 0;
  }
  LOG_ERROR("RPC server could not listen: no free port on 127.0.0.1 from " << firstPort << " to "
                                                                              << kLastPort);
  return -1;
}

void RPCTransport_impl::release(RpcConnection* connection) {
  connections_.erase(connection);
  delete connection;  // the last reference to its buffer event: freed here, socket closed
}

const char* timeoutOperation(short events) {
  if (events & BEV_EVENT_READING) return "reading";
  if (events & BEV_EVENT_WRITING) return "writing";
  return "unspecified operation";
}

RPCTransport::RPCTransport() : impl_(new RPCTransport_impl) {}

RPCTransport::~RPCTransport() { delete impl_; }

int RPCTransport::init(pthread_t loopThread, struct event_base* base, IRPCRequestHandler* handler,
                       bool verbose) {
  return initFromPort(loopThread, base, handler, verbose, kFirstPort);
}

int RPCTransport::initFromPort(pthread_t loopThread, struct event_base* base,
                               IRPCRequestHandler* handler, bool verbose, int firstPort) {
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
  if (handler) {
    if (impl_->openListener(firstPort) != 0) return -1;
    impl_->serverEnabled_ = true;
    if (verbose) LOG_INFO("[RPC] started on localhost:" << impl_->port_);
  }
  impl_->initialised_ = true;
  return 0;
}

int RPCTransport::getPort(int& port) const {
  port = impl_->port_;
  return impl_->serverEnabled_ ? 0 : -1;
}
