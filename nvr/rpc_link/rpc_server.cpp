// Server side of the transport: one request frame per accepted connection,
// handed to the request handler on the loop thread, one answer frame back.
//
// A connection is first checked for its peer's user and closed unread when
// that is neither root nor the controller's. An admitted one ends in one of
// five ways, each releasing it (buffer event freed, socket closed,
// RpcConnection deleted) on the loop thread: its answer has been flushed, the
// request has not come whole within 3000 ms of the accept (the
// read time-out is re-armed to the rest of that budget on every read, so a
// peer that trickles bytes cannot hold the connection), a write time-out of
// 3000 ms, a socket error (a peer reset), or the peer's end of stream before
// a whole request; a length above the limit ends it at once, before the
// payload is buffered. A negative length stops reading at once: what the peer
// sends after it stays in the kernel's socket buffer, whose size bounds it,
// and the connection ends when its budget does, through a timer (the read
// time-out stops with reading). Only the listener's own failure stops the
// daemon, except for running out of descriptors; one connection's trouble is
// that connection's alone. Once a request is complete reading stops, so bytes
// a peer sends after its frame are never read.
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include "nvr/rpc_link/rpc_frame.h"
#include "nvr/rpc_link/rpc_mask.h"
#include "nvr/rpc_link/rpc_transport_impl.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"

namespace {
const int kServerTimeoutMs = RPCTransport::kRequestBudgetMs;
const RpcFrameTexts kRequestTexts = {"Error reading RPC message size header",
                                     "Failed to copy full request from evbuffer"};

int peerPortOf(const struct sockaddr* address, int socklen) {
  if (!address || address->sa_family != AF_INET || socklen < static_cast<int>(sizeof(sockaddr_in)))
    return 0;
  return ntohs(reinterpret_cast<const struct sockaddr_in*>(address)->sin_port);
}
}  // namespace

void onAccept(struct evconnlistener*, evutil_socket_t fd, struct sockaddr* address, int socklen,
              void* arg) {
  RPCTransport_impl* transport = static_cast<RPCTransport_impl*>(arg);
  if (!transport->admits(fd, address, socklen)) {
    evutil_closesocket(fd);
    return;
  }
  RpcConnection* connection = new RpcConnection{
      transport, false, peerPortOf(address, socklen), -1, nullptr, Deadline(kServerTimeoutMs), nullptr};
  connection->bev_ = std::make_shared<AutoBufferEvent>(transport->loopThread_, transport->base_, fd,
                                                       kServerTimeoutMs, onServerRead, onServerWriteDone,
                                                       onServerEvent, connection);
  if (!connection->bev_->isInitialized()) {
    LOG_FATAL("Failed to create AutoBufferEvent");
    evutil_closesocket(fd);  // a buffer event that was not made leaves the socket to us
    delete connection;
    return;
  }
  transport->track(connection);
  connection->bev_->enable(EV_READ | EV_WRITE);
}

void onListenerError(struct evconnlistener* listener, void* arg) {
  int err = EVUTIL_SOCKET_ERROR();
  if (err == EMFILE || err == ENFILE) {
    static_cast<RPCTransport_impl*>(arg)->pauseForDescriptors(err);
    return;
  }
  event_base_loopbreak(evconnlistener_get_base(listener));
  LOG_FATAL("libevent error " << err << " (" << evutil_socket_error_to_string(err) << ") on the listener");
}

namespace {
// Gives the read time-out only what is left of the request's budget. False
// when nothing is left: the connection has been released.
bool keepRequestBudget(struct bufferevent* bev, RpcConnection* connection) {
  const int leftMs = connection->requestDeadline_.remainingMs();
  if (leftMs == 0) {
    LOG_ERROR("RPC server timeout during reading");
    connection->transport_->release(connection);
    return false;
  }
  const struct timeval read = msToTimeval(static_cast<uint32_t>(leftMs));
  const struct timeval write = msToTimeval(kServerTimeoutMs);
  bufferevent_set_timeouts(bev, &read, &write);
  return true;
}

void onRequestBudgetEnd(evutil_socket_t, short, void* arg) {
  RpcConnection* connection = static_cast<RpcConnection*>(arg);
  LOG_ERROR("RPC server timeout during reading");
  connection->transport_->release(connection);
}

// After a refused length nothing more is read; the connection waits out its
// request budget, as one whose request never came whole.
void stopReading(struct bufferevent* bev, RpcConnection* connection) {
  bufferevent_disable(bev, EV_READ);
  struct evbuffer* input = bufferevent_get_input(bev);
  evbuffer_drain(input, evbuffer_get_length(input));
  bool made = false;
  connection->budgetEnd_.reset(new AutoEvent(connection->transport_->base_, -1, 0, onRequestBudgetEnd, connection,
                                             0, &made));
  // Without the timer nothing would end the connection: end it now.
  if (!made || connection->budgetEnd_->add(connection->requestDeadline_.remainingMs()) != 0)
    connection->transport_->release(connection);
}
}  // namespace

void onServerRead(struct bufferevent* bev, void* arg) {
  RpcConnection* connection = static_cast<RpcConnection*>(arg);
  if (connection->complete_ || connection->budgetEnd_) return;
  std::string request;
  const RpcFrameRead read = readRpcFrame(bufferevent_get_input(bev), connection->expectedSize_, request,
                                         kRequestTexts, RPCTransport::kMaxRequestSize);
  if (read == RpcFrameRead::kTooLong) {
    LOG_WARN("RPC request of " << connection->expectedSize_ << " bytes is over the limit of "
                               << RPCTransport::kMaxRequestSize << ", connection from port="
                               << connection->peerPort_ << " closed");
    connection->transport_->release(connection);
    return;
  }
  if (read == RpcFrameRead::kRejected) {
    stopReading(bev, connection);
    return;
  }
  if (read != RpcFrameRead::kComplete) {
    keepRequestBudget(bev, connection);
    return;
  }
  connection->complete_ = true;
  bufferevent_disable(bev, EV_READ);
  std::string response = kRpcAnswerErr;
  int rc = connection->transport_->handler_->handleRequest(request, response);
  if (rc != 0) {
    LOG_ERROR("RPC request handler returned " << rc << " msg=" << rpcLogText(request)
                                              << "\n\tresponse to be sent=" << rpcLogText(response)
                                              << " to port=" << connection->peerPort_);
  }
  if (addRpcFrame(bufferevent_get_output(bev), response) != 0) {
    LOG_ERROR("RPC answer could not be queued, port=" << connection->peerPort_);
    connection->transport_->release(connection);
  }
}

void onServerWriteDone(struct bufferevent*, void* arg) {
  RpcConnection* connection = static_cast<RpcConnection*>(arg);
  if (connection->complete_) connection->transport_->release(connection);
}

void onServerEvent(struct bufferevent*, short events, void* arg) {
  RpcConnection* connection = static_cast<RpcConnection*>(arg);
  RPCTransport_impl* transport = connection->transport_;
  if (events & BEV_EVENT_TIMEOUT) {
    LOG_ERROR("RPC server timeout during " << timeoutOperation(events));
    transport->release(connection);
  } else if (events & BEV_EVENT_ERROR) {
    int err = EVUTIL_SOCKET_ERROR();
    LOG_ERROR("RPC server socket error " << err << " (" << evutil_socket_error_to_string(err)
                                         << "), connection from port=" << connection->peerPort_
                                         << " closed");
    transport->release(connection);
  } else if ((events & BEV_EVENT_EOF) && !connection->complete_) {
    LOG_WARN("RPC peer closed the connection before a whole request, port=" << connection->peerPort_);
    transport->release(connection);
  } else {
    LOG_WARN("Unhandled RPC server event, events=" << events);
  }
}
