// libevent wrappers.
//
// Deferred free of a buffer event (owner destroyed off the loop thread): the
// destructor locks a private mutex, arms a one-shot event at priority 0 and
// waits on a private condition; the loop runs onDeferredBufferEventFree,
// which needs that mutex, so it cannot finish before the destructor waits.
// done is read and written only under the mutex. After the wait the one-shot
// event is deleted first (waiting for a callback that runs at that moment),
// and only then is done read for the last time, so the buffer event is never
// touched after the loop freed it. The daemon's stop ends the wait too: the
// loop has returned by then and runs no callback any more, so the owner's
// thread frees the buffer event itself.
#include "nvr/runtime/common_event.h"

#include "nvr/runtime/common.h"
#include "nvr/runtime/common_pthread.h"
#include "nvr/runtime/stop_signal.h"

namespace {
const int kDeferredFreeBudgetMs = 5000;
}  // namespace

AutoEvent::AutoEvent(struct event_base* base, evutil_socket_t fd, short flags,
                     event_callback_fn callback, void* arg, int priority, bool* ok)
    : event_(event_new(base, fd, flags, callback, arg)) {
  if (event_) event_priority_set(event_, priority);
  if (ok) *ok = event_ != nullptr;
}

AutoEvent::~AutoEvent() {
  if (!event_) return;
  event_del(event_);
  event_free(event_);
}

int AutoEvent::add(int timeoutMs) {
  if (!event_ || timeoutMs < 0) return -1;
  // A local: threads may arm one event at the same time, and libevent copies
  // the time-out before event_add returns.
  struct timeval timeout = msToTimeval(static_cast<uint32_t>(timeoutMs));
  return event_add(event_, &timeout);
}

int AutoEvent::add() {
  if (!event_) return -1;
  return event_add(event_, nullptr);
}

void AutoEvent::activate() {
  if (event_) event_active(event_, EV_TIMEOUT, 0);
}

int AutoEvent::del() {
  if (!event_) return -1;
  return event_del(event_);
}

struct DeferredFreeContext : public IStopListener {
  DeferredFreeContext(struct bufferevent* b, AutoMutex* m, AutoCondition* c)
      : bev(b), mutex(m), condition(c) {}
  // The loop no longer runs once the stop is signaled: end the wait.
  void onStop() override {
    AutoLock guard(*mutex);
    stopped = true;
    condition->signal();
  }

  struct bufferevent* bev;
  AutoMutex* mutex;
  AutoCondition* condition;
  bool done = false;     // Guarded by *mutex
  bool stopped = false;  // Guarded by *mutex
};

void onDeferredBufferEventFree(evutil_socket_t, short, void* arg) {
  DeferredFreeContext* ctx = static_cast<DeferredFreeContext*>(arg);
  AutoLock guard(*ctx->mutex);
  bufferevent_free(ctx->bev);
  ctx->done = true;
  ctx->condition->signal();
}

AutoBufferEvent::AutoBufferEvent(pthread_t loopThread, struct event_base* base, evutil_socket_t fd,
                                 int timeoutMs, bufferevent_data_cb readCallback,
                                 bufferevent_data_cb writeCallback,
                                 bufferevent_event_cb eventCallback, void* arg)
    : loopThread_(loopThread),
      base_(base),
      bev_(nullptr),
      initialized_(false),
      timeout_(msToTimeval(timeoutMs < 0 ? 0u : static_cast<uint32_t>(timeoutMs))) {
  bev_ = bufferevent_socket_new(base_, fd, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE);
  if (!bev_) {
    LOG_ERROR("Failed to create bufferevent");
    return;
  }
  const char* failure = nullptr;
  if (bufferevent_set_timeouts(bev_, &timeout_, &timeout_) != 0) {
    failure = "Failed to set bufferevent timeouts";
  } else if (bufferevent_priority_set(bev_, 0) != 0) {
    failure = "Failed to set bufferevent priority";
  }
  if (failure) {
    LOG_ERROR(failure);
    // Neither enabled nor given callbacks yet, so it may go on this thread;
    // the socket is detached first and stays the caller's, as after a
    // failed creation.
    bufferevent_setfd(bev_, -1);
    bufferevent_free(bev_);
    bev_ = nullptr;
    return;
  }
  bufferevent_setcb(bev_, readCallback, writeCallback, eventCallback, arg);
  initialized_ = true;
}

AutoBufferEvent::~AutoBufferEvent() {
  if (!initialized_) return;
  if (pthread_equal(pthread_self(), loopThread_)) {
    bufferevent_free(bev_);
    return;
  }
  deferredFree();
}

void AutoBufferEvent::enable(short flags) {
  if (initialized_) bufferevent_enable(bev_, flags);
}

void AutoBufferEvent::deferredFree() {
  // After the stop no loop callback runs any more (the stop is signaled only
  // once the loop has returned): the free is safe on this thread.
  if (isStopSignaled()) {
    bufferevent_free(bev_);
    return;
  }
  AutoMutex mutex;
  AutoCondition condition;
  DeferredFreeContext ctx(bev_, &mutex, &condition);
  bool failureLogged = false;
  {
    AutoStopListener stopListener(ctx);
    bool ok = false;
    AutoEvent event(base_, -1, 0, onDeferredBufferEventFree, &ctx, 0, &ok);
    if (!ok) {
      LOG_FATAL("AutoEvent creation failure");
      return;
    }
    AutoLock guard(mutex);
    if (event.add(0) != 0) {
      // The loop will never run the free: waiting would only stall the
      // owner for the whole budget and then blame a time-out.
      LOG_ERROR("Failed to schedule bufferevent deletion on the loop thread");
      failureLogged = true;
    }
    Deadline deadline(kDeferredFreeBudgetMs);
    while (!ctx.done && !ctx.stopped && !failureLogged) {
      int remaining = deadline.remainingMs();
      if (remaining == 0) break;
      int elapsed = 0;
      if (condition.wait(mutex, remaining, elapsed) != 0) {
        LOG_ERROR("AutoCondition timed wait failed");
        failureLogged = true;
        break;
      }
    }
  }  // unlocked, then the one-shot event deleted: no callback runs from here on
  bool done = false;
  bool stopped = false;
  {
    AutoLock guard(mutex);
    done = ctx.done;
    stopped = ctx.stopped;
  }
  if (done) return;
  if (stopped) {
    bufferevent_free(bev_);
    return;
  }
  // The loop did not free it: it stays with libevent, but must never call
  // back into an owner that is going away.
  bufferevent_setcb(bev_, nullptr, nullptr, nullptr, nullptr);
  bufferevent_disable(bev_, EV_READ | EV_WRITE);
  if (!failureLogged) LOG_ERROR("Timeout in waiting for bufferevent deletion");
}
