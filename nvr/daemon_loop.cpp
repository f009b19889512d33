// The loop's callbacks. The watchdog is the one place where the process-wide
// terminate flag, the controller's "quit" and a silent controller become the
// end of the loop: a fatal error leaves at once, "quit" and a ping time-out
// first let queued work drain, for at most 2500 ms.
#include "nvr/daemon_loop.h"

#include <memory>

#include "nvr/rpc_link/rpc_notify_jobs.h"
#include "nvr/rpc/rpc_request_handler.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/crash_handler.h"
#include "nvr/runtime/workqueue.h"

namespace {

const int kDrainBudgetMs = 2500;

void leaveLoop(struct event_base* base) { event_base_loopexit(base, nullptr); }

}  // namespace

AutoEventBase::AutoEventBase() : base_(nullptr) {
  struct event_config* config = event_config_new();
  if (!config) return;
  event_config_avoid_method(config, "epoll");
  // Time-outs of buffer events that workers create while the loop thread is
  // busy in a callback must count from now, not from a cached time.
  event_config_set_flag(config, EVENT_BASE_FLAG_NO_CACHE_TIME);
  // Time-outs on the fine monotonic clock: on the coarse one (4 ms steps) a
  // 10 ms timer is often found not yet due after its poll and costs a second,
  // short poll, a third more wake-ups of the idle daemon.
  event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
  base_ = event_base_new_with_config(config);
  event_config_free(config);
  if (base_ && event_base_priority_init(base_, 3) != 0) {
    event_base_free(base_);
    base_ = nullptr;
  }
}

AutoEventBase::~AutoEventBase() {
  if (base_) event_base_free(base_);
}

void onExitSignal(evutil_socket_t, short, void* arg) {
  LOG_INFO("Got EXIT signal - quitting");
  leaveLoop(static_cast<struct event_base*>(arg));
}

void onLibeventLog(int severity, const char* message) {
  LOG_INFO("[LIBEVENT] severity=" << severity << ", " << message);
}

void onLibeventFatal(int error) { LOG_FATAL("[LIBEVENT] crashed, err=" << error); }

bool onCrashReport(const MinidumpDescriptor& descriptor, void*, bool succeeded) {
  // The crashed thread may hold the logger's locks: the logger's lock-free
  // path, with async-signal-safe calls only.
  const char* const parts[] = {"[CRASH] A critical error intercepted, report saved in ", descriptor.path(), "\n"};
  logWriteSignalSafe(parts, 3);
  return succeeded;
}

void onLaunchTimer(evutil_socket_t, short, void* arg) {
  LaunchCtx* ctx = static_cast<LaunchCtx*>(arg);
  LOG_INFO("[LIBEVENT] event loop started");
  RpcNotifyTarget to{ctx->transport, ctx->controllerPort, ctx->nameFrom, ctx->verbose};
  if (ctx->queue->enqueueWithoutFuture(std::make_shared<RpcJsonActionNotifyPort>(to)) != 0) {
    LOG_FATAL("Failed to notify Veyra about NVR launch, please check Veyra is running on localhost port "
              << ctx->controllerPort);
  }
}

void onWatchdogTimer(evutil_socket_t, short, void* arg) {
  WatchdogCtx* ctx = static_cast<WatchdogCtx*>(arg);
  if (isTerminateSignaled()) {
    leaveLoop(ctx->base);
    LOG_ERROR("Some thread requested the process to terminate");
    return;
  }
  if (!ctx->draining) {
    struct timespec now;
    if (ctx->handler->isQuitRequested()) {
      ctx->draining = true;
    } else if (ctx->pingsTimeoutMs > 0 && ctx->handler->isPingReceived() && monotonicNow(now) == 0 &&
               elapsedMs(ctx->handler->getLastPingTime(), now) > ctx->pingsTimeoutMs) {
      LOG_ERROR("NVR did not receive Veyra pings for " << ctx->pingsTimeoutMs << " ms, terminating");
      ctx->draining = true;
    } else {
      return;
    }
    monotonicNow(ctx->drainingSince);
  }

  int32_t pending1 = 0;
  int32_t pending2 = 0;
  bool idle1 = ctx->queue1->checkState(&pending1);
  bool idle2 = ctx->queue2->checkState(&pending2);
  if (idle1 && idle2) {
    leaveLoop(ctx->base);
    return;
  }
  struct timespec now;
  if (monotonicNow(now) == 0 && elapsedMs(ctx->drainingSince, now) > kDrainBudgetMs) {
    leaveLoop(ctx->base);
    return;
  }
  if (!ctx->drainReported || pending1 != ctx->lastPending1 || pending2 != ctx->lastPending2) {
    LOG_INFO("Waiting for workqueues to drain, " << (pending1 + pending2) << " jobs left");
    ctx->drainReported = true;
    ctx->lastPending1 = pending1;
    ctx->lastPending2 = pending2;
  }
}
