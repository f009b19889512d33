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

class NvrApi_impl {
 public:
  NvrApi_impl(EvostreamManager* evo, RPCTransport* t, WorkQueue* q, int port, const std::string* name, bool v,
              int maxCams)
      : evoMgr(evo), transport(t), queue(q), controllerPort(port), nameFrom(name), verbose(v), maxManagedCams(maxCams), monotonicClock(monotonicNow) {}

  // The camera's object or state, shared for the caller's use: 0, or -1
  // after "Failed to resolve CameraApi" / "Failed to resolve CameraState".
  int resolveCamera(const std::string& uuid, std::shared_ptr<CameraApiSSH>& camera);
  int resolveState(const std::string& uuid, std::shared_ptr<CameraState>& state);

  // Turns the motion records the camera's state queued into "motion"
  // notification jobs on queue, in queue order.
  int sendMotionEvents(const std::string& uuid, const std::shared_ptr<CameraState>& state);

  EvostreamManager* const evoMgr;
  RPCTransport* const transport;
  WorkQueue* const queue;  // WorkQueue1
  const int controllerPort;
  const std::string* const nameFrom;
  const bool verbose;
  const int maxManagedCams;  // 0: no limit
  AutoMutex addRemoveMutex;
  CameraApiResolver cameraApis;
  CameraStateResolver cameraStates;
  CameraEventsManager eventsManager;
  // The clock the motion frame cache ages against; tests replace it.
  int (*monotonicClock)(struct timespec&);

  // Test-only fault injection: addCamera fails at this step (8 to 12: pool
  // growth, media server, state registry, camera mutex, ping timer) as if
  // that call had failed. 0 in the daemon.
  static std::atomic<int> failAddAtStep;
};

#endif  // QRVN_NVR_CORE_NVR_API_IMPL_H
