// The camera timers. Each uuid gets one context the first time any
// operation names it: its cameraMutex and two persistent timers on the
// daemon's event base (priority 2). Contexts are never removed while the
// manager lives, so the timer callbacks' plain context pointer and the
// cameraMutex address handed out stay valid across a camera's removal and
// re-adding.
//
// A tick runs on the loop thread and only polls the future of the job its
// previous tick queued: while that job is pending the tick does nothing, so
// a camera that answers slowly has at most one ping and one motion job in
// WorkQueue1. The flags are changed by workers under the camera's mutex;
// the futures are touched only by the loop thread.
#include "nvr/core/camera_events_manager.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "nvr/core/nvr_api.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/common_event.h"
#include "nvr/runtime/common_pthread.h"
#include "nvr/runtime/workqueue.h"

namespace {

const int kTimerPriority = 2;
const int kPingPeriodMs = 200;
const int kMotionPeriodMs = 50;

// The periodic liveness check of one camera.
class JobCameraPing : public IJobRoutine {
 public:
  JobCameraPing(const std::string& uuid, NvrApi* nvrApi) : uuid_(uuid), nvrApi_(nvrApi) {}
  std::string getMeta() const override { return "ping " + uuid_; }
  int32_t run() override {
    bool alive = false;
    if (nvrApi_->pingCamera(uuid_, alive) != 0) {
      LOG_ERROR("Camera alive check failure, uuid=" << uuid_);
      return -1;
    }
    return 0;
  }

 private:
  std::string uuid_;
  NvrApi* nvrApi_;
};

// The periodic motion reading and analysis of one camera.
class JobCameraMotion : public IJobRoutine {
 public:
  JobCameraMotion(const std::string& uuid, NvrApi* nvrApi) : uuid_(uuid), nvrApi_(nvrApi) {}
  std::string getMeta() const override { return "analyzeMotion " + uuid_; }
  int32_t run() override {
    if (nvrApi_->analyzeMotion(uuid_) != 0) {
      LOG_ERROR("Camera motion analysis failure, uuid=" << uuid_);
      return -1;
    }
    return 0;
  }

 private:
  std::string uuid_;
  NvrApi* nvrApi_;
};

// One camera's timer context.
struct CbCtx {
  CbCtx(const std::string& id, NvrApi* api, WorkQueue* q) : uuid(id), nvrApi(api), queue(q) {}

  const std::string uuid;
  NvrApi* const nvrApi;
  WorkQueue* const queue;
  AutoMutex cameraMutex;
  std::shared_ptr<AutoEvent> pingEvent;
  std::shared_ptr<IJobFuture> pingFuture;  // loop thread only
  // Written under cameraMutex; atomic so that a reader without it (a
  // status query) sees a whole value.
  std::atomic<bool> pingEnabled{false};
  std::shared_ptr<AutoEvent> motionEvent;
  std::shared_ptr<IJobFuture> motionFuture;  // loop thread only
  std::atomic<bool> motionEnabled{false};  // as pingEnabled
};

// One tick of a timer: queue a new job unless the previous one is pending.
void tick(CbCtx& ctx, std::shared_ptr<IJobFuture>& future, const std::shared_ptr<IJobRoutine>& job,
          const char* refusal) {
  if (ctx.queue->enqueue(job, future) != 0) LOG_FATAL(refusal << ", uuid=" << ctx.uuid);
}

void onPingTimer(evutil_socket_t, short, void* arg) {
  CbCtx& ctx = *static_cast<CbCtx*>(arg);
  if (ctx.pingFuture && !ctx.pingFuture->isDone()) return;
  tick(ctx, ctx.pingFuture, std::make_shared<JobCameraPing>(ctx.uuid, ctx.nvrApi),
       "Failed to enqueue periodic camera ping");
}

void onMotionTimer(evutil_socket_t, short, void* arg) {
  CbCtx& ctx = *static_cast<CbCtx*>(arg);
  if (ctx.motionFuture && !ctx.motionFuture->isDone()) return;
  tick(ctx, ctx.motionFuture, std::make_shared<JobCameraMotion>(ctx.uuid, ctx.nvrApi),
       "Failed to enqueue camera motion analysis");
}

// Arms (period ms) or disarms one timer; switching to the current state
// changes nothing, so a running period is not restarted.
void switchTimer(AutoEvent& event, std::atomic<bool>& enabled, bool on, int periodMs) {
  if (on == enabled) return;
  if (on) {
    event.add(periodMs);
  } else {
    event.del();
  }
  enabled = on;
}

}  // namespace

class CameraEventsManager_impl {
 public:
  // Finds or (with create) creates the context of uuid; without create,
  // ctx stays empty when uuid has none. 0, or -1 (logged).
  int resolveCallbackContext(const std::string& uuid, std::shared_ptr<CbCtx>& ctx, bool create = true);
  // resolveCallbackContext with the per-operation failure message.
  int context(const std::string& uuid, std::shared_ptr<CbCtx>& ctx) {
    if (resolveCallbackContext(uuid, ctx) == 0) return 0;
    LOG_ERROR("Failed to resolve callback context, uuid=" << uuid);
    return -1;
  }

  bool initialised = false;
  struct event_base* base = nullptr;
  NvrApi* nvrApi = nullptr;
  WorkQueue* queue = nullptr;
  std::map<std::string, std::shared_ptr<CbCtx>> contexts;  // registryMutex
  AutoMutex registryMutex;
};

int CameraEventsManager_impl::resolveCallbackContext(const std::string& uuid, std::shared_ptr<CbCtx>& ctx,
                                                     bool create) {
  if (!initialised) {
    LOG_FATAL("CameraEventsManager not initialized");
    return -1;
  }
  AutoLock lock(registryMutex);
  auto found = contexts.find(uuid);
  if (found != contexts.end()) {
    ctx = found->second;
    return 0;
  }
  if (!create) return 0;
  std::shared_ptr<CbCtx> created = std::make_shared<CbCtx>(uuid, nvrApi, queue);
  bool ok = false;
  created->pingEvent.reset(new AutoEvent(base, -1, EV_PERSIST, onPingTimer, created.get(), kTimerPriority, &ok));
  if (!ok) {
    LOG_ERROR("AutoEvent (ping) creation failure");
    return -1;
  }
  created->motionEvent.reset(
      new AutoEvent(base, -1, EV_PERSIST, onMotionTimer, created.get(), kTimerPriority, &ok));
  if (!ok) {
    LOG_ERROR("AutoEvent (motion) creation failure");
    return -1;
  }
  contexts[uuid] = created;
  ctx = created;
  return 0;
}

CameraEventsManager::CameraEventsManager() : impl_(new CameraEventsManager_impl) {}

CameraEventsManager::~CameraEventsManager() { delete impl_; }

int CameraEventsManager::init(struct event_base* base, NvrApi* nvrApi, WorkQueue* queue) {
  impl_->base = base;
  impl_->nvrApi = nvrApi;
  impl_->queue = queue;
  impl_->initialised = true;
  return 0;
}

int CameraEventsManager::getCameraMutex(const std::string& uuid, AutoMutex** mutex) {
  std::shared_ptr<CbCtx> ctx;
  if (impl_->context(uuid, ctx) != 0) return -1;
  *mutex = &ctx->cameraMutex;
  return 0;
}

int CameraEventsManager::findCameraMutex(const std::string& uuid, AutoMutex** mutex) {
  std::shared_ptr<CbCtx> ctx;
  if (impl_->resolveCallbackContext(uuid, ctx, false) != 0) return -1;
  *mutex = ctx ? &ctx->cameraMutex : nullptr;
  return 0;
}

int CameraEventsManager::setPingEnabled(const std::string& uuid, bool on) {
  std::shared_ptr<CbCtx> ctx;
  if (impl_->context(uuid, ctx) != 0) return -1;
  switchTimer(*ctx->pingEvent, ctx->pingEnabled, on, kPingPeriodMs);
  return 0;
}

int CameraEventsManager::setMotionAnalysisEnabled(const std::string& uuid, bool on) {
  std::shared_ptr<CbCtx> ctx;
  if (impl_->context(uuid, ctx) != 0) return -1;
  switchTimer(*ctx->motionEvent, ctx->motionEnabled, on, kMotionPeriodMs);
  return 0;
}

int CameraEventsManager::isPingEnabled(const std::string& uuid, bool& on) {
  std::shared_ptr<CbCtx> ctx;
  if (impl_->context(uuid, ctx) != 0) return -1;
  on = ctx->pingEnabled;
  return 0;
}

int CameraEventsManager::isMotionAnalysisEnabled(const std::string& uuid, bool& on) {
  std::shared_ptr<CbCtx> ctx;
  if (impl_->context(uuid, ctx) != 0) return -1;
  on = ctx->motionEnabled;
  return 0;
}

int CameraEventsManager::stopAll() {
  if (!impl_->initialised) {
    LOG_FATAL("CameraEventsManager not initialized");
    return -1;
  }
  std::vector<std::shared_ptr<CbCtx>> all;
  {
    AutoLock lock(impl_->registryMutex);
    for (const auto& entry : impl_->contexts) all.push_back(entry.second);
  }
  // The flags keep their values: after "quit" nothing arms a timer again.
  for (const std::shared_ptr<CbCtx>& ctx : all) {
    AutoLock lock(ctx->cameraMutex);
    ctx->pingEvent->del();
    ctx->motionEvent->del();
  }
  return 0;
}
