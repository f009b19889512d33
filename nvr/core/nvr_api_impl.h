// NvrApi's fields, shared by its units: nvr_api.cpp (creation, registry:
// add, remove, ping, remove all), nvr_api_operations.cpp (operations on one
// camera) and nvr_api_motion.cpp (motion pipeline).
#ifndef QRVN_NVR_CORE_NVR_API_IMPL_H
#define QRVN_NVR_CORE_NVR_API_IMPL_H

#include <time.h>

#include <atomic>
#include <memory>
#include <string>

#include "nvr/camera/camera_api_resolver.h"
#include "nvr/core/camera_events_manager.h"
#include "nvr/core/camera_state.h"
#include "nvr/core/nvr_api.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/common_pthread.h"

class EvoCameraEntry;

// The steps of an add's registration that follow the camera object's own,
// in their order.
enum class AddStep { kPoolGrowth, kMediaServer, kStateRegistry, kCameraMutex, kPingTimer };

// Called before each of those steps, under addRemoveMutex. The daemon sets
// none; tests hold an add at a step, or fail the step (any result but 0) as
// if its call had failed.
class AddStepHook {
 public:
  virtual ~AddStepHook() = default;
  virtual int beforeStep(AddStep step) = 0;
};

// What leaves the registries with one camera. Its holder drops it after
// addRemoveMutex is released, so the camera object's SSH teardown and the
// pipelines' media server removals run outside every NvrApi lock.
struct TakenCamera {
  std::shared_ptr<CameraState> state;
  std::shared_ptr<EvoCameraEntry> media;
  std::shared_ptr<CameraApiSSH> camera;
};

class NvrApi_impl {
 public:
  NvrApi_impl(EvostreamManager* evo, RPCTransport* t, WorkQueue* q, int port, const std::string* name, bool v,
              int maxCams)
      : evoMgr(evo), transport(t), queue(q), controllerPort(port), nameFrom(name), verbose(v), maxManagedCams(maxCams), monotonicClock(monotonicNow) {}

  // The camera's object or state, shared for the caller's use: 0, or -1
  // after "Failed to resolve CameraApi" / "Failed to resolve CameraState".
  int resolveCamera(const std::string& uuid, std::shared_ptr<CameraApiSSH>& camera);
  int resolveState(const std::string& uuid, std::shared_ptr<CameraState>& state);

  // True (logged, status set) when an add of uuid is refused: the limit
  // reached or the uuid managed already.
  bool refuseAdd(const std::string& uuid, std::string& status);
  // Registers a connected camera in the four registries and arms its ping
  // timer. REQUIRES: addRemoveMutex held. On a failure every registration
  // made is taken back into undone, for the caller to drop after the lock.
  int registerCamera(const CameraAddParams& params, const CameraInfo& info,
                     const std::shared_ptr<CameraApiSSH>& camera, std::string& status, TakenCamera& undone);
  // Takes uuid out of the state, media server and camera registries, into
  // taken; the number of registries that knew it. REQUIRES: addRemoveMutex
  // held.
  int takeOut(const std::string& uuid, TakenCamera& taken);
  // Disarms both timers of uuid under its camera mutex (nothing when the
  // uuid never had a context); with keepIfManaged, not when the camera is
  // registered (again) by then; with pinged, not when uuid names another
  // camera object (kReplaced). 0, kReplaced, or -1.
  int stopTimers(const std::string& uuid, bool keepIfManaged, const CameraApiSSH* pinged);
  // Stops the timers of uuid and takes it out of every registry. With
  // pinged (the lost-camera road), only while uuid still names that very
  // camera object: a camera removed and added again since is another one,
  // and stays (kReplaced, nothing done). 0, kReplaced, or -1 with status.
  static const int kReplaced = 1;
  int removeCamera(const std::string& uuid, const CameraApiSSH* pinged, std::string& status);

  // Turns the motion records the camera's state queued into "motion"
  // notifications, sent in queue order by the camera's one sender job.
  int sendMotionEvents(const std::string& uuid, const std::shared_ptr<CameraState>& state);

  EvostreamManager* const evoMgr;
  RPCTransport* const transport;
  WorkQueue* const queue;  // WorkQueue1
  const int controllerPort;
  const std::string* const nameFrom;
  const bool verbose;
  const int maxManagedCams;  // 0: no limit
  // Makes an add's registration and a removal's taking out one step each,
  // so a camera is either fully managed or not known at all.
  AutoMutex addRemoveMutex;
  CameraApiResolver cameraApis;
  CameraStateResolver cameraStates;
  CameraEventsManager eventsManager;
  // The clock the motion frame cache ages against; tests replace it.
  int (*monotonicClock)(struct timespec&);
  // Null in the daemon.
  std::atomic<AddStepHook*> addStepHook{nullptr};

 private:
  // True when the hook fails step.
  bool hookFails(AddStep step);
  // Arms the ping timer of a registered camera under its mutex.
  int armPing(const std::string& uuid);
  // Takes back what registerCamera registered before failedStep failed.
  int undoAdd(const std::string& uuid, AddStep failedStep, TakenCamera& undone);
};

#endif  // QRVN_NVR_CORE_NVR_API_IMPL_H
