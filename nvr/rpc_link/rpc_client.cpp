// Client side of the transport: rcall, a blocking call on a worker thread
// whose socket work runs in loop-thread callbacks.
//
// The worker makes the socket and starts the non-blocking connect itself, so
// a refusal that loopback reports at once is read from this thread's errno
// (libevent would report it later on the loop thread, where errno says
// nothing about it). It also makes the buffer event, with nothing enabled,
// which involves no other thread. Then it hands the call to the loop thread
// with one event: there, libevent is told that the socket is connecting
// (before the frame is queued, so nothing is written before the connect's
// outcome), the frame is queued and reading enabled. Done from the worker,
// each of these steps woke the loop thread and contended with it for
// libevent's locks; one hand-over wakes it once.
//
// The call's state lives on the heap; the callbacks take its mutex for every
// field they write, and the first outcome ends the call. The worker waits
// for done with a predicate, so it never holds the mutex while it needs
// libevent's buffer-event lock (the callbacks take the two the other way
// round). Who frees the buffer event is settled under the mutex:
// - the callback that ends the call takes the buffer event and frees it on
//   the loop thread before returning, which clears its callbacks; the worker
//   does not wait for a second trip through the loop;
// - otherwise (the worker's wait ran out, or the daemon stops) the worker
//   first deletes the hand-over event (waiting out its callback if it runs
//   at that moment, so the loop no longer sets the call up), then marks the
//   call done, so later callbacks touch nothing, clears the callbacks under
//   libevent's lock (waiting out one that runs at that moment) and lets
//   AutoBufferEvent free it on the loop thread. No callback reaches the
//   call's state after rcall returns, whether or not the loop frees the
//   buffer event within its 5000 ms.
//
// Delivery: an answer frame, or the call's own time-out after the frame was
// written in full (a controller that read it and closed without answering),
// return 0. A frame that never left in full (the connect never completed,
// the loop stalled) is not delivered, whatever the time-out: 1.
//
// The daemon's stop ends the wait at once (-1): the loop has returned then
// and nothing would ever end the call, and the buffer event is freed on the
// worker's thread. A call made after the stop is refused the same way.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "nvr/rpc_link/rpc_frame.h"
#include "nvr/rpc_link/rpc_mask.h"
#include "nvr/rpc_link/rpc_transport_impl.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/stop_signal.h"

namespace {

const RpcFrameTexts kResponseTexts = {"Error reading RPC response size header",
                                      "Failed to copy full response from evbuffer"};

// One client call.
struct RpcCallContext : public IStopListener {
  RpcCallContext(RPCTransport_impl* transport, bool endOnEof, int port, const std::string& request)
      : transport_(transport), endOnEof_(endOnEof), port_(port), request_(request) {}

  void onStop() override {
    AutoLock guard(mutex_);
    stopped_ = true;
    cond_.signal();
  }

  RPCTransport_impl* transport_;
  // Without a time-out nothing else would end a call whose peer closed.
  const bool endOnEof_;
  const int port_;
  // The worker's; it outlives the hand-over's callback (see above).
  const std::string& request_;
  int expectedSize_ = -1;  // loop thread only
  AutoMutex mutex_;
  AutoCondition cond_;
  std::string response_;   // Guarded by mutex_
  bool done_ = false;      // Guarded by mutex_
  int result_ = 0;         // Guarded by mutex_
  bool written_ = false;   // Guarded by mutex_: the whole frame left
  bool stopped_ = false;   // Guarded by mutex_: the daemon is stopping
  // Guarded by mutex_ once handed over; until the hand-over's callback has
  // run, only that callback uses it.
  std::unique_ptr<AutoBufferEvent> bev_;
};

// Ends the call with result and, for an answer, its payload. The first
// outcome stands: a socket that failed can report again, and a later report
// must not turn a refusal into a broken pipe, or an answer into a failure.
// Loop thread, inside a callback of the call's buffer event or of its
// hand-over.
void endCall(RpcCallContext* ctx, int result, std::string* payload = nullptr) {
  std::unique_ptr<AutoBufferEvent> bev;
  {
    AutoLock guard(ctx->mutex_);
    if (ctx->done_) return;
    ctx->result_ = result;
    if (payload) ctx->response_.swap(*payload);
    ctx->done_ = true;
    bev = std::move(ctx->bev_);
    ctx->cond_.signal();
  }
  // The worker may have gone with ctx by now. Freed here, on the loop
  // thread (inside one of its own callbacks libevent defers the release).
  bev.reset();
}

// The hand-over: starts the call's socket work on the loop thread.
void onClientStart(evutil_socket_t, short, void* arg) {
  RpcCallContext* ctx = static_cast<RpcCallContext*>(arg);
  struct bufferevent* bev = ctx->bev_->get();
  // The socket is connecting already: libevent is told so before anything
  // is queued, or the queued frame would be written (and a refusal meet a
  // write) before the connect's outcome was looked at.
  if (bufferevent_socket_connect(bev, nullptr, 0) != 0) {
    LOG_ERROR("bufferevent_socket_connect failed to connect to port " << ctx->port_);
    endCall(ctx, -1);
    return;
  }
  if (addRpcFrame(bufferevent_get_output(bev), ctx->request_) != 0) {
    LOG_ERROR("RPC request of " << ctx->request_.size() << " bytes could not be queued for port "
                                << ctx->port_);
    endCall(ctx, -1);
    return;
  }
  // Writing is on already (connecting needs it).
  bufferevent_enable(bev, EV_READ);
}

void onClientRead(struct bufferevent* bev, void* arg) {
  RpcCallContext* ctx = static_cast<RpcCallContext*>(arg);
  std::string payload;
  if (readRpcFrame(bufferevent_get_input(bev), ctx->expectedSize_, payload, kResponseTexts) !=
      RpcFrameRead::kComplete)
    return;
  endCall(ctx, 0, &payload);
}

// The output buffer drained: the whole frame is with the kernel.
void onClientWrite(struct bufferevent*, void* arg) {
  RpcCallContext* ctx = static_cast<RpcCallContext*>(arg);
  AutoLock guard(ctx->mutex_);
  ctx->written_ = true;
}

void onClientEvent(struct bufferevent* bev, short events, void* arg) {
  RpcCallContext* ctx = static_cast<RpcCallContext*>(arg);
  if (events & (BEV_EVENT_CONNECTED | BEV_EVENT_EOF)) {
    if ((events & BEV_EVENT_EOF) && ctx->endOnEof_) endCall(ctx, 0);
    return;
  }
  if (events & BEV_EVENT_TIMEOUT) {
    LOG_ERROR("RPC client timeout during " << timeoutOperation(events));
    endCall(ctx, 1);
  } else if (events & BEV_EVENT_ERROR) {
    int err = EVUTIL_SOCKET_ERROR();
    LOG_ERROR("RPC rcall :: Socket failure (" << evutil_socket_error_to_string(err) << ")");
    bufferevent_disable(bev, EV_READ | EV_WRITE);
    endCall(ctx, err > 0 ? err : EIO);  // 0 would read as a delivered message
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
  // Its callbacks could not run while it waits: the call would sit out its
  // whole time-out and then look delivered.
  if (pthread_equal(pthread_self(), impl_->loopThread_)) {
    LOG_ERROR("rcall refused on the event-loop thread, port=" << port);
    return -1;
  }
  // No loop runs any more to carry the frame.
  if (isStopSignaled()) {
    LOG_ERROR("rcall refused, the daemon is stopping, port=" << port);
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

  std::unique_ptr<RpcCallContext> ctx(new RpcCallContext(impl_, timeoutMs == 0, port, request));
  // Two thirds: a stalled peer ends the call through a socket time-out (1)
  // before the call's own wait runs out.
  const int socketTimeoutMs = static_cast<int>(2LL * timeoutMs / 3);
  ctx->bev_.reset(new AutoBufferEvent(impl_->loopThread_, impl_->base_, fd, socketTimeoutMs, onClientRead,
                                      onClientWrite, onClientEvent, ctx.get()));
  if (!ctx->bev_->isInitialized()) {
    close(fd);  // a buffer event that was not made leaves the socket to us
    LOG_FATAL("Failed to create AutoBufferEvent");
    return -1;
  }
  bool handOverMade = false;
  AutoEvent handOver(impl_->base_, -1, 0, onClientStart, ctx.get(), 0, &handOverMade);
  if (!handOverMade) {
    LOG_FATAL("AutoEvent creation failure");
    return -1;
  }

  bool waitFailed = false;
  bool stopped = false;
  bool written = false;
  bool ended = false;  // by an answer, a socket event or a failed start
  std::string answer;
  int result = 0;
  std::unique_ptr<AutoBufferEvent> leftToUs;
  {
    AutoStopListener stopListener(*ctx);
    handOver.activate();
    AutoLock guard(ctx->mutex_);
    Deadline deadline(timeoutMs);
    while (!ctx->done_ && !ctx->stopped_) {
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
  }
  // Unless the call has ended, the hand-over may not have run yet (a busy or
  // stalled loop): after this it never will, and it is not running.
  handOver.del();
  {
    AutoLock guard(ctx->mutex_);
    ended = ctx->done_;
    stopped = ctx->stopped_ && !ended;
    written = ctx->written_;
    ctx->done_ = true;  // later callbacks leave the call alone
    answer.swap(ctx->response_);
    result = ctx->result_;
    leftToUs = std::move(ctx->bev_);
  }
  if (leftToUs) detachCallbacks(*leftToUs);
  leftToUs.reset();  // a free on the loop thread, awaited for at most 5000 ms
  if (stopped) {
    LOG_ERROR("rcall abandoned, the daemon is stopping, port=" << port);
    return -1;
  }
  if (!waitFailed && !ended && !written) {
    LOG_ERROR("RPC request to port " << port << " not sent in full within " << timeoutMs << " ms");
    response.clear();
    return 1;
  }
  if (waitFailed) return -1;
  response = answer;
  if (verbose && !answer.empty()) {
    logWrite("<<< " + localTimeString() + " " + uptimeString(processStartStamp) + " " +
                 maskRpcSecrets(answer) + "\n",
             kLogError);
  }
  return result;
}
