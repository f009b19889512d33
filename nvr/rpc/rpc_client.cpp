// Client side of the transport: rcall, a blocking call on a worker thread
// whose socket work runs in loop-thread callbacks.
//
// The worker makes the socket and starts the non-blocking connect itself, so
// a refusal that loopback reports at once is read from this thread's errno
// (libevent would report it later on the loop thread, where errno says
// nothing about it). The call's state lives on the heap and the callbacks
// take its mutex for every field they write; the worker waits for done with
// a predicate, so it need not hold the mutex across the connect request (and
// never holds it while libevent's buffer-event lock is wanted). Before the
// buffer event is let go, its callbacks are cleared under libevent's lock:
// that waits out a callback running at that moment, and none can run later,
// whether or not the loop frees the buffer event within its 5000 ms.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "nvr/rpc/rpc_frame.h"
#include "nvr/rpc/rpc_mask.h"
#include "nvr/rpc/rpc_transport_impl.h"
#include "nvr/runtime/common.h"

namespace {

const RpcFrameTexts kResponseTexts = {"Error reading RPC response size header",
                                      "Failed to copy full response from evbuffer"};

// One client call.
struct RpcCallContext {
  RpcCallContext(RPCTransport_impl* transport, bool endOnEof)
      : transport_(transport), endOnEof_(endOnEof) {}

  RPCTransport_impl* transport_;
  // Without a time-out nothing else would end a call whose peer closed.
  const bool endOnEof_;
  int expectedSize_ = -1;  // loop thread only
  AutoMutex mutex_;
  AutoCondition cond_;
  std::string response_;   // Guarded by mutex_
  bool done_ = false;      // Guarded by mutex_
  int result_ = 0;         // Guarded by mutex_
  std::unique_ptr<AutoBufferEvent> bev_;
};

// REQUIRES: ctx->mutex_ held.
void endCallLocked(RpcCallContext* ctx) {
  ctx->done_ = true;
  ctx->cond_.signal();
}

void onClientRead(struct bufferevent* bev, void* arg) {
  RpcCallContext* ctx = static_cast<RpcCallContext*>(arg);
  std::string payload;
  if (readRpcFrame(bufferevent_get_input(bev), ctx->expectedSize_, payload, kResponseTexts) !=
      RpcFrameRead::kComplete)
    return;
  AutoLock guard(ctx->mutex_);
  ctx->response_.swap(payload);
  endCallLocked(ctx);
}

void onClientEvent(struct bufferevent*, short events, void* arg) {
  RpcCallContext* ctx = static_cast<RpcCallContext*>(arg);
  if (events & (BEV_EVENT_CONNECTED | BEV_EVENT_EOF)) {
    if ((events & BEV_EVENT_EOF) && ctx->endOnEof_) {
      AutoLock guard(ctx->mutex_);
      endCallLocked(ctx);
    }
    return;
  }
  if (events & BEV_EVENT_TIMEOUT) {
    LOG_ERROR("RPC client timeout during " << timeoutOperation(events));
    AutoLock guard(ctx->mutex_);
    ctx->result_ = 1;
    endCallLocked(ctx);
  } else if (events & BEV_EVENT_ERROR) {
    int err = EVUTIL_SOCKET_ERROR();
    LOG_ERROR("RPC rcall :: Socket failure (" << evutil_socket_error_to_string(err) << ")");
    AutoLock guard(ctx->mutex_);
    // 0 would read as a delivered message.
    ctx->result_ = err > 0 ? err : EIO;
    endCallLocked(ctx);
  } else {
    LOG_WARN("Unhandled RPC client event, events=" << events);
  }
}

// Detaches the call from its buffer event; see the design note above.
void detachCallbacks(AutoBufferEvent& bev) {
  bufferevent_setcb(bev.get(), nullptr, nullptr, nullptr, nullptr);
  bufferevent_disable(bev.get(), EV_READ | EV_WRITE);
}

}  // namespace

int RPCTransport::rcall(int port, const std::string& request, std::string& response, int timeoutMs,
                        bool verbose) {
  if (port < 1 || port > 65535) {
    LOG_ERROR("rcall portThat is not a valid port number");
    return -1;
  }
  if (timeoutMs < 0) {
    LOG_ERROR("rcall timeout argument value must be non-negative");
    return -1;
  }
  if (!impl_->initialised_) {
    LOG_ERROR("rcall on an RPC transport that is not initialised");
    return -1;
  }
  if (verbose) {
    logWrite(">>> " + localTimeString() + " " + uptimeString(processStartStamp) + " " +
                 maskRpcSecrets(request) + "\n",
             kLogCall);
  }

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERROR("bufferevent_socket_connect failed to connect to port " << port);
    return -1;
  }
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    int err = errno;
    close(fd);
    LOG_ERROR("RPC rcall :: Socket failure (" << evutil_socket_error_to_string(err) << ")");
    response.clear();
    return err;
  }

  std::unique_ptr<RpcCallContext> ctx(new RpcCallContext(impl_, timeoutMs == 0));
  ctx->bev_.reset(new AutoBufferEvent(impl_->loopThread_, impl_->base_, fd, 2 * timeoutMs / 3,
                                      onClientRead, nullptr, onClientEvent, ctx.get()));
  if (!ctx->bev_->isInitialized()) {
    close(fd);  // a buffer event that was not made leaves the socket to us
    LOG_FATAL("Failed to create AutoBufferEvent");
    return -1;
  }
  if (addRpcFrame(bufferevent_get_output(ctx->bev_->get()), request) != 0) {
    LOG_ERROR("RPC request of " << request.size() << " bytes could not be queued for port " << port);
    return -1;
  }
  // The socket is connecting already: libevent reports the outcome.
  if (bufferevent_socket_connect(ctx->bev_->get(), nullptr, 0) != 0) {
    detachCallbacks(*ctx->bev_);
    LOG_ERROR("bufferevent_socket_connect failed to connect to port " << port);
    return -1;
  }
  ctx->bev_->enable(EV_READ | EV_WRITE);

  bool waitFailed = false;
  std::string answer;
  int result = 0;
  {
    AutoLock guard(ctx->mutex_);
    Deadline deadline(timeoutMs);
    while (!ctx->done_) {
      int ms = 0;  // untimed
      if (timeoutMs > 0) {
        ms = deadline.remainingMs();
        if (ms == 0) break;
      }
      int elapsed = 0;
      if (ctx->cond_.wait(ctx->mutex_, ms, elapsed) != 0) {
        LOG_ERROR("AutoCondition timed wait failed");
        waitFailed = true;
        break;
      }
    }
    answer.swap(ctx->response_);
    result = ctx->result_;
  }
  detachCallbacks(*ctx->bev_);
  if (waitFailed) return -1;
  response = answer;
  if (verbose && !answer.empty()) {
    logWrite("<<< " + localTimeString() + " " + uptimeString(processStartStamp) + " " +
                 maskRpcSecrets(answer) + "\n",
             kLogError);
  }
  return result;  // ctx goes here: the buffer event is freed on the loop thread
}
