// The motion pipeline: a camera's motion-vector grid goes from the camera
// through its CameraState (last frame, zone analytics, motion events) to the
// controller as "motion" notifications.
//
// getMotionData downloads only when the stored frame is kCacheAgeMs old or
// older, so the periodic job and a controller's request close together cost
// one SSH read. The camera object refuses a second concurrent read of its
// motion file (result 1); the reader retries every kRetryPauseMs within one
// kDownloadBudgetMs deadline. No NvrApi lock is held while downloading, and
// notifications go out as separate jobs on WorkQueue1, so a motion job never
// waits for the controller.
#include <memory>
#include <vector>

#include "nvr/core/nvr_api_impl.h"
#include "nvr/rpc_link/rpc_notify_jobs.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/stop_signal.h"
#include "nvr/runtime/workqueue.h"

namespace {

const double kCacheAgeMs = 60.0;    // a stored frame younger than this is reused
const int kDownloadBudgetMs = 5000;  // every attempt and wait of one download
const int kRetryPauseMs = 1;         // between attempts while another read runs

}  // namespace

int NvrApi::getMotionData(const std::string& uuid, MvFrame& frame) {
  std::shared_ptr<CameraState> state;
  if (impl_->resolveState(uuid, state) != 0) return -1;
  struct timespec stamp;
  if (state->getLastMvDataTime(stamp) != 0) {
    LOG_ERROR("Failed to get cached motion data timestamp, uuid=" << uuid);
    return -1;
  }
  struct timespec now;
  impl_->monotonicClock(now);
  const double ageMs = elapsedMs(stamp, now);
  if (ageMs < 0 || ageMs >= kCacheAgeMs) {
    Deadline budget(kDownloadBudgetMs);
    std::shared_ptr<CameraApiSSH> camera;
    if (impl_->resolveCamera(uuid, camera) != 0) return -1;
    MvData grid;
    for (;;) {
      int rc = camera->getMotion(grid);
      // A reading that comes back after the budget is dropped, whatever
      // it holds: the caller has been told about a time-out.
      if (budget.expired()) {
        LOG_ERROR("Timeout waiting for getMotionData to unblock, uuid=" << uuid);
        return -1;
      }
      if (rc == 1) {
        // The other read ends at the stop as well; no new one is started.
        if (isStopSignaled()) {
          LOG_ERROR("Motion data read abandoned, the daemon is stopping, uuid=" << uuid);
          return -1;
        }
        sleepMs(kRetryPauseMs);
        continue;
      }
      if (rc != 0) {
        LOG_ERROR("Failed to download motion data, uuid=" << uuid);
        return -1;
      }
      break;
    }
    if (state->accumulateMvData(grid) != 0) {
      LOG_ERROR("Failed to update camera state with motion data, uuid=" << uuid);
      return -1;
    }
  }
  if (state->getLastMvData(frame) != 0) {
    LOG_ERROR("Failed to get cached motion data, uuid=" << uuid);
    return -1;
  }
  return 0;
}

int NvrApi::analyzeMotion(const std::string& uuid) {
  std::shared_ptr<CameraState> state;
  if (impl_->resolveState(uuid, state) != 0) return -1;
  MvFrame frame;
  if (getMotionData(uuid, frame) != 0) {
    LOG_ERROR("Failed to get motion data, uuid=" << uuid);
    return -1;
  }
  if (impl_->sendMotionEvents(uuid, state) != 0) {
    LOG_ERROR("Failed to send out motion events via RPC, uuid=" << uuid);
    return -1;
  }
  return 0;
}

int NvrApi::setMotionNotify(const std::string& uuid, bool enabled) {
  std::shared_ptr<CameraState> state;
  if (impl_->resolveState(uuid, state) != 0) return -1;
  AutoMutex* cameraMutex = nullptr;
  if (impl_->eventsManager.getCameraMutex(uuid, &cameraMutex) != 0) {
    LOG_ERROR("Camera events manager error, uuid=" << uuid);
    return -1;
  }
  {
    AutoLock cameraLock(*cameraMutex);
    if (impl_->eventsManager.setMotionAnalysisEnabled(uuid, enabled) != 0) {
      LOG_ERROR("Camera events manager error, uuid=" << uuid);
      return -1;
    }
  }
  if (state->setMotionNotify(enabled) != 0) {
    LOG_ERROR("Failed to set motion notification, uuid=" << uuid);
    return -1;
  }
  // Switching off during a motion queued its end: it goes out now.
  if (impl_->sendMotionEvents(uuid, state) != 0) {
    LOG_ERROR("Failed to send out motion events via RPC, uuid=" << uuid);
    return -1;
  }
  return 0;
}

int NvrApi_impl::sendMotionEvents(const std::string& uuid, const std::shared_ptr<CameraState>& state) {
  std::vector<MvFrame> events;
  std::vector<int32_t> eventFrontiers;
  if (state->acquireMotionEvents(events, eventFrontiers) != 0) {
    LOG_ERROR("Failed to acquire motion events");
    return -1;
  }
  if (events.size() != eventFrontiers.size()) {
    LOG_FATAL("Motion events array corrupt");
    return -1;
  }
  const RpcNotifyTarget to{transport, controllerPort, nameFrom, verbose};
  for (size_t i = 0; i < events.size(); ++i) {
    const MvFrame& event = events[i];
    auto job = std::make_shared<RpcJsonActionNotifyCamMotion>(to, uuid, eventFrontiers[i], event.wallTime, event.levels,
                                                              event.cols, event.rows, event.cells);
    // The records behind a refused one are dropped: the daemon is stopping.
    if (queue->enqueueWithoutFuture(job) != 0) {
      LOG_FATAL("Failed to notify Veyra about camera motion uuid=" << uuid);
      return -1;
    }
  }
  return 0;
}
