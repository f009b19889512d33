// Client side of the transport: rcall, a blocking call on a worker thread.
// The loop thread sends the frame; the worker reads the answer itself.
//
// The worker makes the socket and starts the non-blocking connect itself, so
// a refusal that loopback reports at once is read from this thread's errno
// (libevent would report it later on the loop thread, where errno says
// nothing about it). It waits for the connect to complete (within the
// socket time-out) and then asks the transport whether the listener that
// took the connection may be written to (its owner: root or the
// controller's user); one that may not gets nothing, as if nothing listened
// there (ECONNREFUSED). Then it makes the buffer event, with nothing enabled,
// which involves no other thread, and hands the call to the loop thread with
// one event, where the frame is written. Once the frame has left in full, the loop frees
// the buffer event without closing the socket and leaves the socket to the
// worker (the hand-back). A stalled loop therefore sends nothing.
//
// Meanwhile the worker polls the socket for the answer and reads it, so the
// answer wakes the worker directly instead of the loop thread, which would
// then have to wake the worker; the closing of the socket is the worker's
// too. The read time-out (two thirds of the call's) counts from the start of
// the wait and from every read that brought bytes, but only ends the call
// once the loop has started it: a loop that never ran it leaves the call to
// its own time-out. After the end of the stream nothing more is read (and no
// read time-out runs); without a time-out the end of the stream ends the
// call.
//
// An answer is read up to kMaxAnswerSize: a longer length ends the call at
// once as not delivered (EMSGSIZE), before its payload is read. After a
// negative length no more bytes are read either: the worker only watches the
// socket for the end of the stream or a failure, the peer's further bytes
// wait in the kernel's socket buffer, and the read time-out ends the call.
//
// Who reports what: until the hand-back the loop owns the socket's failures
// (a reset, a write time-out); a worker that sees the socket fail then
// waits for the loop's report without touching the socket's error. After
// the hand-back the worker reports them. The first outcome stands, settled
// under the call's mutex. A loop-side outcome shuts the socket down under
// that mutex, which wakes a worker polling it.
//
// The socket is closed exactly once: by the worker when the loop handed it
// back (or ended the call, which detaches it from the buffer event as
// well), else by the buffer event that the worker takes over at the end and
// lets AutoBufferEvent free on the loop thread. The worker never closes a
// socket that a buffer event still holds: one of its callbacks, already
// dequeued by the loop, could then write into a reused descriptor.
//
// The worker waits for the loop with a predicate, so it never holds the
// call's mutex while it needs libevent's buffer-event lock (the callbacks
// take the two the other way round). At the end it deletes the hand-over
// event (waiting out its callback if it runs at that moment), marks the call
// done, so later callbacks touch nothing, and clears the callbacks of a
// buffer event it takes over under libevent's lock. No callback reaches the
// call's state after rcall returns, whether or not the loop frees such a
// buffer event within its 5000 ms.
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
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "nvr/rpc_link/rpc_frame.h"
#include "nvr/rpc_link/rpc_mask.h"
#include "nvr/rpc_link/rpc_transport_impl.h"
#include "nvr/runtime/loopback.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/stop_signal.h"

namespace {

const RpcFrameTexts kResponseTexts = {"Error reading RPC response size header",
                                      "Failed to copy full response from evbuffer"};

// One client call.
struct RpcCallContext : public IStopListener {
  RpcCallContext(bool endOnEof, int port, int fd, const std::string& request)
      : endOnEof_(endOnEof), port_(port), fd_(fd), request_(request) {}

  // Wakes the worker in its poll as well as in a condition wait.
  void onStop() override {
    AutoLock guard(mutex_);
    stopped_ = true;
    shutdown(fd_, SHUT_RDWR);
    cond_.signal();
  }

  // Without a time-out nothing else would end a call whose peer closed.
  const bool endOnEof_;
  const int port_;
  const int fd_;
  // The worker's; it outlives the hand-over's callback (see above).
  const std::string& request_;
  AutoMutex mutex_;
  AutoCondition cond_;
  std::string response_;    // Guarded by mutex_
  bool done_ = false;       // Guarded by mutex_
  int result_ = 0;          // Guarded by mutex_
  bool started_ = false;    // Guarded by mutex_: the hand-over ran
  bool written_ = false;    // Guarded by mutex_: the whole frame left
  bool handedBack_ = false; // Guarded by mutex_: the socket is the worker's
  bool stopped_ = false;    // Guarded by mutex_: the daemon is stopping
  // Guarded by mutex_ once handed over; until the hand-over's callback has
  // run, only that callback uses it.
  std::unique_ptr<AutoBufferEvent> bev_;
};

// Takes the buffer event out of the call, detached from the socket (which
// stays open for the worker). Loop thread, under the call's mutex.
std::unique_ptr<AutoBufferEvent> detachBufferEvent(RpcCallContext* ctx) {
  std::unique_ptr<AutoBufferEvent> bev = std::move(ctx->bev_);
  if (bev) bufferevent_setfd(bev->get(), -1);
  return bev;
}

// Ends the call from the loop thread with result. The first outcome stands:
// a socket that failed can report again, and a later report must not turn a
// reset into a broken pipe. Inside a callback of the call's buffer event
// or of its hand-over.
void endCall(RpcCallContext* ctx, int result) {
  std::unique_ptr<AutoBufferEvent> bev;
  {
    AutoLock guard(ctx->mutex_);
    if (ctx->done_) return;
    ctx->result_ = result;
    ctx->done_ = true;
    bev = detachBufferEvent(ctx);
    ctx->handedBack_ = true;
    shutdown(ctx->fd_, SHUT_RDWR);  // wakes the worker's poll
    ctx->cond_.signal();
  }
  // The worker may have gone with ctx by now. Freed here, on the loop
  // thread (inside one of its own callbacks libevent defers the release).
  bev.reset();
}

// The whole frame is with the kernel: the socket goes back to the worker.
// Loop thread.
void handBack(RpcCallContext* ctx) {
  std::unique_ptr<AutoBufferEvent> bev;
  {
    AutoLock guard(ctx->mutex_);
    ctx->written_ = true;
    if (ctx->done_) return;  // the worker takes the buffer event over
    bev = detachBufferEvent(ctx);
    ctx->handedBack_ = true;
    ctx->cond_.signal();
  }
  bev.reset();
}

struct EvbufferFree {
  void operator()(struct evbuffer* b) const { evbuffer_free(b); }
};
using AutoEvbuffer = std::unique_ptr<struct evbuffer, EvbufferFree>;

// The hand-over: starts the call's socket work on the loop thread. The
// connect has completed (the worker waited for it), so the frame is written
// at once, without a pass of the loop and the buffer event's machinery; the
// buffer event carries the rest of a frame that the kernel took in part.
void onClientStart(evutil_socket_t, short, void* arg) {
  RpcCallContext* ctx = static_cast<RpcCallContext*>(arg);
  struct bufferevent* bev = ctx->bev_->get();
  {
    AutoLock guard(ctx->mutex_);
    ctx->started_ = true;
  }
  AutoEvbuffer frame(evbuffer_new());
  if (!frame || addRpcFrame(frame.get(), ctx->request_) != 0) {
    LOG_ERROR("RPC request of " << ctx->request_.size() << " bytes could not be queued for port "
                                << ctx->port_);
    endCall(ctx, -1);
    return;
  }
  if (evbuffer_write(frame.get(), ctx->fd_) < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
      errno != EINTR) {
    int err = errno;
    LOG_ERROR("RPC rcall :: Socket failure (" << evutil_socket_error_to_string(err) << ")");
    endCall(ctx, err);
    return;
  }
  if (evbuffer_get_length(frame.get()) == 0) {
    handBack(ctx);
    return;
  }
  if (evbuffer_add_buffer(bufferevent_get_output(bev), frame.get()) != 0 || bufferevent_enable(bev, EV_WRITE) != 0) {
    LOG_ERROR("RPC request of " << ctx->request_.size() << " bytes could not be queued for port "
                                << ctx->port_);
    endCall(ctx, -1);
  }
}

// The output buffer drained.
void onClientWrite(struct bufferevent*, void* arg) { handBack(static_cast<RpcCallContext*>(arg)); }

void onClientEvent(struct bufferevent* bev, short events, void* arg) {
  RpcCallContext* ctx = static_cast<RpcCallContext*>(arg);
  if (events & (BEV_EVENT_CONNECTED | BEV_EVENT_EOF)) return;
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

// Detaches the call from a buffer event that the worker took over; see the
// design note above.
void detachCallbacks(AutoBufferEvent& bev) {
  bufferevent_setcb(bev.get(), nullptr, nullptr, nullptr, nullptr);
  bufferevent_disable(bev.get(), EV_READ | EV_WRITE);
}

// Ends the call from the worker, unless the loop ended it first.
void endCallHere(RpcCallContext* ctx, int result, std::string* payload = nullptr) {
  AutoLock guard(ctx->mutex_);
  if (ctx->done_ || ctx->stopped_) return;  // a stop's shut-down socket is no end of stream
  ctx->result_ = result;
  if (payload) ctx->response_.swap(*payload);
  ctx->done_ = true;
}

// How the worker waits for the call's end, on the worker's thread.
class AnswerWait {
 public:
  AnswerWait(RpcCallContext* ctx, int timeoutMs, int socketTimeoutMs, const Deadline& deadline)
      : ctx_(ctx), timeoutMs_(timeoutMs), socketTimeoutMs_(socketTimeoutMs), deadline_(deadline),
        input_(evbuffer_new()) {
    monotonicNow(lastRead_);
  }

  // Runs until the call has ended (by either side), the daemon stops, or the
  // call's time-out has passed. -1 when a wait failed (logged).
  int run() {
    if (!input_) {
      LOG_ERROR("rcall could not make its answer buffer, port=" << ctx_->port_);
      return -1;
    }
    for (;;) {
      bool handedBack;
      {
        AutoLock guard(ctx_->mutex_);
        if (ctx_->done_ || ctx_->stopped_) return 0;
        handedBack = ctx_->handedBack_;
        if (state_ == kLoopsTurn && handedBack) state_ = kWatching;
        if (state_ != kWatching) {
          // Only the loop, the stop or the time-out can end the call now.
          int ms = remainingMs();
          if (ms < 0) return 0;
          int elapsed = 0;
          if (ctx_->cond_.wait(ctx_->mutex_, ms, elapsed) != 0) {
            LOG_ERROR("AutoCondition timed wait failed");
            return -1;
          }
          continue;
        }
      }
      int ms = remainingMs();
      if (ms < 0) return 0;
      int readMs = readTimeoutRemainingMs();
      if (readMs >= 0 && (ms == 0 || readMs < ms)) ms = readMs;
      struct pollfd p = {ctx_->fd_, static_cast<short>(refused_ ? POLLRDHUP : POLLIN), 0};
      int n = poll(&p, 1, ms == 0 && timeoutMs_ == 0 ? -1 : ms);
      if (n < 0 && errno != EINTR) {
        LOG_ERROR("rcall poll failed, port=" << ctx_->port_ << ": " << strerror(errno));
        return -1;
      }
      if (n <= 0) {
        if (readTimeoutRemainingMs() == 0) onReadTimeout();
        continue;
      }
      if ((p.revents & POLLERR) && !handedBack) {
        state_ = kLoopsTurn;  // the loop's pending write reports it
        continue;
      }
      if (refused_) {
        onRefusedSocketEvent(p.revents);
      } else {
        readSome(handedBack);
      }
    }
  }

 private:
  enum State {
    kWatching,   // polling the socket for the answer
    kLoopsTurn,  // the socket failed before the hand-back: the loop reports
    kQuiet,      // the stream ended: nothing more to read
  };

  // Milliseconds until the call's time-out: -1 once it has passed, 0 for an
  // untimed call.
  int remainingMs() const {
    if (timeoutMs_ == 0) return 0;
    int ms = deadline_.remainingMs();
    return ms == 0 ? -1 : ms;
  }

  // Milliseconds until the read time-out: -1 when none runs.
  int readTimeoutRemainingMs() const {
    if (socketTimeoutMs_ <= 0) return -1;
    struct timespec now;
    monotonicNow(now);
    double left = socketTimeoutMs_ - elapsedMs(lastRead_, now);
    return left <= 0 ? 0 : static_cast<int>(left + 0.999);
  }

  void onReadTimeout() {
    bool started;
    {
      AutoLock guard(ctx_->mutex_);
      started = ctx_->started_;
    }
    if (!started) {
      monotonicNow(lastRead_);  // the loop has not sent anything yet
      return;
    }
    LOG_ERROR("RPC client timeout during reading");
    endCallHere(ctx_, 1);
  }

  void readSome(bool handedBack) {
    char bytes[4096];
    ssize_t n = recv(ctx_->fd_, bytes, sizeof bytes, 0);
    if (n > 0) {
      monotonicNow(lastRead_);
      if (evbuffer_add(input_.get(), bytes, static_cast<size_t>(n)) != 0) {
        LOG_ERROR("rcall could not keep the answer's bytes, port=" << ctx_->port_);
        endCallHere(ctx_, -1);
        return;
      }
      takeFrame();
      return;
    }
    if (n == 0) {
      onEndOfStream();
      return;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
    if (!handedBack) {
      state_ = kLoopsTurn;
      return;
    }
    onSocketFailure(err);
  }

  void takeFrame() {
    std::string payload;
    switch (readRpcFrame(input_.get(), expectedSize_, payload, kResponseTexts, RPCTransport::kMaxAnswerSize)) {
      case RpcFrameRead::kComplete:
        endCallHere(ctx_, 0, &payload);
        break;
      case RpcFrameRead::kTooLong:
        LOG_ERROR("RPC answer of " << expectedSize_ << " bytes is over the limit of " << RPCTransport::kMaxAnswerSize
                                   << ", call to port=" << ctx_->port_ << " failed");
        endCallHere(ctx_, EMSGSIZE);
        break;
      case RpcFrameRead::kRejected:
        refused_ = true;
        evbuffer_drain(input_.get(), evbuffer_get_length(input_.get()));
        break;
      case RpcFrameRead::kWaiting:
        break;
    }
  }

  // Only the end of the stream or a failure of the socket counts once the
  // answer's length was refused. Called after the hand-back.
  void onRefusedSocketEvent(short revents) {
    if (revents & (POLLERR | POLLNVAL)) {
      int err = 0;
      socklen_t length = sizeof err;
      getsockopt(ctx_->fd_, SOL_SOCKET, SO_ERROR, &err, &length);
      onSocketFailure(err > 0 ? err : EIO);
    } else if (revents & (POLLRDHUP | POLLHUP)) {
      onEndOfStream();
    }
  }

  void onEndOfStream() {
    if (ctx_->endOnEof_) {
      endCallHere(ctx_, 0);
    } else {
      state_ = kQuiet;
      socketTimeoutMs_ = 0;  // reading has ended
    }
  }

  void onSocketFailure(int err) {
    LOG_ERROR("RPC rcall :: Socket failure (" << evutil_socket_error_to_string(err) << ")");
    endCallHere(ctx_, err);
  }

  RpcCallContext* ctx_;
  const int timeoutMs_;
  int socketTimeoutMs_;  // 0: no read time-out
  Deadline deadline_;
  AutoEvbuffer input_;
  struct timespec lastRead_;
  int expectedSize_ = -1;
  bool refused_ = false;  // the answer's length was refused: nothing more is read
  State state_ = kWatching;
};

// Logs why a call cannot be made now and returns -1; 0 when it can.
int refuseCall(const RPCTransport_impl& impl, int port, int timeoutMs) {
  if (port < 1 || port > 65535) {
    LOG_ERROR("rcall portThat is not a valid port number");
    return -1;
  }
  if (timeoutMs < 0) {
    LOG_ERROR("rcall timeout argument value must be non-negative");
    return -1;
  }
  if (!impl.initialised_) {
    LOG_ERROR("rcall on an RPC transport that is not initialised");
    return -1;
  }
  // Its callbacks could not run while it waits: the call would sit out its
  // whole time-out and then look delivered.
  if (pthread_equal(pthread_self(), impl.loopThread_)) {
    LOG_ERROR("rcall refused on the event-loop thread, port=" << port);
    return -1;
  }
  // No loop runs any more to carry the frame.
  if (isStopSignaled()) {
    LOG_ERROR("rcall refused, the daemon is stopping, port=" << port);
    return -1;
  }
  return 0;
}

// Starts a non-blocking connect to 127.0.0.1:port; fd receives the socket.
// 0 when the connect completed or is under way; -1 when no socket could be
// made, the connect's errno when it failed at once (both logged).
int connectLoopback(int port, int& fd) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERROR("bufferevent_socket_connect failed to connect to port " << port);
    return -1;
  }
  struct sockaddr_in address = loopbackAddress(port);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    int err = errno;
    close(fd);
    fd = -1;
    LOG_ERROR("RPC rcall :: Socket failure (" << evutil_socket_error_to_string(err) << ")");
    return err;
  }
  return 0;
}

// Waits for the call's connect to complete: 0, 1 when the socket time-out
// (or the call's own) passed first, the connect's errno when it failed, -1
// at the daemon's stop or when the wait failed (all logged). An untimed call
// waits until the connect's outcome or the stop.
int awaitConnect(RpcCallContext& ctx, int timeoutMs, int socketTimeoutMs, const Deadline& callDeadline) {
  const Deadline connectDeadline(socketTimeoutMs);
  for (;;) {
    int ms = -1;
    if (timeoutMs > 0) {
      ms = callDeadline.remainingMs();
      if (socketTimeoutMs > 0) ms = std::min(ms, connectDeadline.remainingMs());
      if (ms == 0) {
        LOG_ERROR("RPC client timeout during writing");
        return 1;
      }
    }
    struct pollfd p = {ctx.fd_, POLLOUT, 0};
    int n = poll(&p, 1, ms);
    {
      AutoLock guard(ctx.mutex_);
      if (ctx.stopped_) {
        LOG_ERROR("rcall abandoned, the daemon is stopping, port=" << ctx.port_);
        return -1;
      }
    }
    if (n < 0 && errno != EINTR) {
      LOG_ERROR("rcall poll failed, port=" << ctx.port_ << ": " << strerror(errno));
      return -1;
    }
    if (n <= 0) continue;
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(ctx.fd_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err == 0 && !(p.revents & (POLLERR | POLLHUP))) return 0;
    if (err == 0) err = ECONNRESET;
    LOG_ERROR("RPC rcall :: Socket failure (" << evutil_socket_error_to_string(err) << ")");
    return err;
  }
}

// What a call came to once its wait is over.
struct CallOutcome {
  bool ended = false;    // the loop finished the call
  bool stopped = false;  // the daemon's stop ended it first
  bool written = false;  // the frame left whole
  std::string answer;
  int result = 0;
};

// Takes the call's outcome and closes the call: later callbacks leave it
// alone, and the socket is closed, with the buffer event when one still
// holds it.
CallOutcome takeOutcome(RpcCallContext& ctx, int fd) {
  CallOutcome outcome;
  std::unique_ptr<AutoBufferEvent> leftToUs;
  {
    AutoLock guard(ctx.mutex_);
    outcome.ended = ctx.done_;
    outcome.stopped = ctx.stopped_ && !ctx.done_;
    outcome.written = ctx.written_;
    ctx.done_ = true;
    outcome.answer.swap(ctx.response_);
    outcome.result = ctx.result_;
    leftToUs = std::move(ctx.bev_);
  }
  if (leftToUs) {
    // The socket stays with the buffer event, which closes it when freed.
    detachCallbacks(*leftToUs);
    leftToUs.reset();  // a free on the loop thread, awaited for at most 5000 ms
  } else {
    close(fd);
  }
  return outcome;
}

}  // namespace

int RPCTransport::rcall(int port, const std::string& request, std::string& response, int timeoutMs,
                        bool verbose) {
  if (refuseCall(*impl_, port, timeoutMs) != 0) return -1;
  if (verbose) {
    logWrite(">>> " + localTimeString() + " " + uptimeString(processStartStamp) + " " +
                 maskRpcSecrets(request) + "\n",
             kLogCall);
  }

  int fd = -1;
  const int connected = connectLoopback(port, fd);
  if (connected != 0) {
    if (connected > 0) response.clear();
    return connected;
  }

  std::unique_ptr<RpcCallContext> ctx(new RpcCallContext(timeoutMs == 0, port, fd, request));
  // Two thirds: a stalled peer ends the call through a socket time-out (1)
  // before the call's own wait runs out.
  const int socketTimeoutMs = static_cast<int>(2LL * timeoutMs / 3);
  const Deadline callDeadline(timeoutMs);
  int ready;
  {
    AutoStopListener stopListener(*ctx);
    ready = awaitConnect(*ctx, timeoutMs, socketTimeoutMs, callDeadline);
  }
  if (ready == 0) ready = impl_->trustListener(port);
  if (ready != 0) {
    close(fd);
    if (ready > 0) response.clear();
    return ready;
  }
  ctx->bev_.reset(new AutoBufferEvent(impl_->loopThread_, impl_->base_, fd, socketTimeoutMs, nullptr,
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
    return -1;  // the buffer event, never enabled, closes the socket
  }

  int waitResult;
  {
    AutoStopListener stopListener(*ctx);
    handOver.activate();
    AnswerWait wait(ctx.get(), timeoutMs, socketTimeoutMs, callDeadline);
    waitResult = wait.run();
  }
  // Unless the loop has run it, the hand-over may still be due (a busy or
  // stalled loop): after this it never runs, and it is not running.
  handOver.del();
  const CallOutcome outcome = takeOutcome(*ctx, fd);
  const bool waitFailed = waitResult != 0;
  if (outcome.stopped) {
    LOG_ERROR("rcall abandoned, the daemon is stopping, port=" << port);
    return -1;
  }
  if (!waitFailed && !outcome.ended && !outcome.written) {
    LOG_ERROR("RPC request to port " << port << " not sent in full within " << timeoutMs << " ms");
    response.clear();
    return 1;
  }
  if (waitFailed) return -1;
  response = outcome.answer;
  if (verbose && !outcome.answer.empty()) {
    logWrite("<<< " + localTimeString() + " " + uptimeString(processStartStamp) + " " +
                 maskRpcSecrets(outcome.answer) + "\n",
             kLogError);
  }
  return outcome.result;
}
