// The motion pipeline: a camera's motion-vector grid goes from the camera
// through its CameraState (last frame, zone analytics, motion events) to the
// controller as "motion" notifications.
//
// getMotionData downloads only when the stored frame is kCacheAgeMs old or
// older, so the periodic job and a controller's request close together cost
// one SSH read. The camera object refuses a second concurrent read of its
// motion file (result 1); the reader retries every kRetryPauseMs within one
// kDownloadBudgetMs deadline. No NvrApi lock is held while downloading.
//
// Notifications go out from a sender job on WorkQueue1, so a motion job
// never waits for the controller. Each camera has at most one sender at a
// time (claimed in its CameraState), which sends the camera's events one
// after the other and takes the events queued meanwhile before it ends: the
// controller gets one camera's events in the order the state queued them,
// also when two readings, or a reading and the controller's switch, queue
// events close together. Cameras have senders of their own, on other
// workers.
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

// The camera's motion sender: sends what the state queued, batch after
// batch, until the queue is empty.
class JobSendMotionEvents : public IJobRoutine {
 public:
  JobSendMotionEvents(const RpcNotifyTarget& to, const std::string& uuid, const std::shared_ptr<CameraState>& state)
      : to_(to), uuid_(uuid), state_(state) {}
  std::string getMeta() const override { return "motion " + uuid_; }
  int32_t run() override {
    int32_t result = 0;
    for (;;) {
      std::vector<MvFrame> events;
      std::vector<int32_t> frontiers;
      if (state_->acquireMotionEventsToSend(events, frontiers) != 0) {
        LOG_ERROR("Failed to acquire motion events");
        state_->releaseMotionSender();
        return -1;
      }
      if (events.empty() && frontiers.empty()) return result;
      if (events.size() != frontiers.size()) {
        LOG_FATAL("Motion events array corrupt");
        return -1;
      }
      for (size_t i = 0; i < events.size(); ++i) {
        const MvFrame& event = events[i];
        RpcJsonActionNotifyCamMotion notify(to_, uuid_, frontiers[i], event.wallTime, event.levels, event.cells);
        if (notify.run() == 0) continue;
        result = -1;
        // An undelivered event stops the daemon; the events behind it are
        // dropped.
        if (isTerminateSignaled()) return -1;
      }
    }
  }

 private:
  RpcNotifyTarget to_;
  std::string uuid_;
  std::shared_ptr<CameraState> state_;
};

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
    // A removal that finished since the state was resolved has stopped the
    // timers for good: the camera's timer is not armed again.
    if (enabled && !impl_->cameraStates.contains(uuid)) {
      LOG_ERROR("Failed to resolve CameraState, uuid=" << uuid);
      return -1;
    }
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
  // Nothing queued, or the camera's sender runs and takes these too.
  if (!state->claimMotionSender()) return 0;
  const RpcNotifyTarget to{transport, controllerPort, nameFrom, verbose};
  if (queue->enqueueWithoutFuture(std::make_shared<JobSendMotionEvents>(to, uuid, state)) != 0) {
    state->releaseMotionSender();
    LOG_FATAL("Failed to notify Veyra about camera motion uuid=" << uuid);
    return -1;
  }
  return 0;
}
