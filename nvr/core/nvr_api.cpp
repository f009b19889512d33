// NvrApi's creation and deletion and the operations that change which
// cameras are managed: add, remove, the periodic ping with its lost-camera
// road, and removing every camera after "quit".
//
// Adding a camera refuses the cheap cases (limit, duplicate) before the SSH
// connect and connects outside every lock. Then, under addRemoveMutex, it
// registers the camera in the four registries one after the other (the
// camera objects, the media server pipelines, the states, the timers) and
// arms its ping timer; a failure in any of those steps takes back every
// registration made so far. Removing a camera takes it out of the
// registries under the same mutex, so an add and a removal of one uuid
// never interleave: a camera is either fully managed or not known at all.
// Neither holds the mutex for SSH or media server work: the connect runs
// before it, and what leaves the registries (the camera object with its
// SSH sessions, the pipelines with their media server removals) is dropped
// after it.
//
// A removal stops the camera's timers first (waiting for a change that
// holds the camera's mutex), takes it out of every registry (also one that
// only some registries know), and stops the timers once more unless the
// uuid was added again meanwhile: an add that finished between the two
// steps armed the ping timer of the camera just taken out. The camera is
// reported unknown only when no registry knew it. A ping pings outside
// every lock, so its lost-camera road removes the camera only while the
// uuid still names the very object it pinged: one removed and added again
// meanwhile is another camera, which stays and is not reported lost.
//
// Lock order: addRemoveMutex, a camera's cameraMutex, the events manager's
// registry mutex, a resolver's mutex (or the media server manager's).
#include <memory>
#include <string>

#include "nvr/core/nvr_api_impl.h"
#include "nvr/media/evostream_manager.h"
#include "nvr/rpc_link/rpc_notify_jobs.h"
#include "nvr/runtime/rpc_status.h"
#include "nvr/runtime/stop_signal.h"
#include "nvr/runtime/workqueue.h"

namespace {

const int kWorkersPerCamera = 4;

}  // namespace

NvrApi::NvrApi(struct event_base* base, EvostreamManager* evoManager, RPCTransport* transport, WorkQueue* queue1,
               int controllerPort, const std::string& nvrId, bool verbose, int maxManagedCams)
    : impl_(new NvrApi_impl(evoManager, transport, queue1, controllerPort, &nvrId, verbose, maxManagedCams)) {
  impl_->eventsManager.init(base, this, queue1);
}

NvrApi::~NvrApi() {
  delete impl_;
  impl_ = nullptr;
}

int NvrApi_impl::resolveCamera(const std::string& uuid, std::shared_ptr<CameraApiSSH>& camera) {
  if (cameraApis.resolve(uuid, camera) == 0) return 0;
  LOG_ERROR("Failed to resolve CameraApi, uuid=" << uuid);
  return -1;
}

int NvrApi_impl::resolveState(const std::string& uuid, std::shared_ptr<CameraState>& state) {
  if (cameraStates.resolve(uuid, state) == 0) return 0;
  LOG_ERROR("Failed to resolve CameraState, uuid=" << uuid);
  return -1;
}

bool NvrApi_impl::refuseAdd(const std::string& uuid, std::string& status) {
  status = kStsErrorManagedCamerasLimitReached;
  if (maxManagedCams != 0 && cameraApis.count() >= maxManagedCams) {
    LOG_ERROR("Maximum allowed amount of managed cameras reached, cannot add uuid=" << uuid);
    return true;
  }
  status = kStsErrorCameraAlreadyManagedByThisNvr;
  if (cameraApis.contains(uuid)) {
    LOG_ERROR("Camera already managed, uuid=" << uuid);
    return true;
  }
  return false;
}

bool NvrApi_impl::hookFails(AddStep step) {
  AddStepHook* hook = addStepHook.load();
  return hook != nullptr && hook->beforeStep(step) != 0;
}

int NvrApi_impl::registerCamera(const CameraAddParams& params, const CameraInfo& info,
                                const std::shared_ptr<CameraApiSSH>& camera, std::string& status,
                                TakenCamera& undone) {
  const std::string& uuid = params.uuid;
  status = kStsErrorUnspecified;
  if (cameraApis.add(uuid, camera) != 0) {
    LOG_ERROR("Camera already managed, uuid=" << uuid);
    return -1;
  }
  const int target = queue->getInitialThreadCount() + kWorkersPerCamera * cameraApis.count();
  if (hookFails(AddStep::kPoolGrowth) || queue->growThreadsPool(target) != 0) {
    LOG_ERROR("Failed to grow threads pool to " << target << " threads, uuid=" << uuid);
    return undoAdd(uuid, AddStep::kPoolGrowth, undone);
  }
  const int rtspPort = params.rtspPortOverride != 0 ? params.rtspPortOverride : info.rtspPort;
  if (hookFails(AddStep::kMediaServer) ||
      evoMgr->addCamera(uuid, params.host, rtspPort, info.rtspAuth, info.rtspUser, info.rtspPass) != 0) {
    LOG_FATAL("Failed to add camera to Evostream, uuid=" << uuid);
    return undoAdd(uuid, AddStep::kMediaServer, undone);
  }
  if (hookFails(AddStep::kStateRegistry) ||
      cameraStates.add(uuid, std::make_shared<CameraState>(uuid, info.mvWidth, info.mvHeight, evoMgr)) != 0) {
    LOG_ERROR("Camera already managed, uuid=" << uuid);
    return undoAdd(uuid, AddStep::kStateRegistry, undone);
  }
  if (armPing(uuid) != 0) {
    LOG_ERROR("Camera events manager error, uuid=" << uuid);
    return undoAdd(uuid, AddStep::kPingTimer, undone);
  }
  status = kStsOk;
  return 0;
}

int NvrApi_impl::armPing(const std::string& uuid) {
  AutoMutex* cameraMutex = nullptr;
  if (hookFails(AddStep::kCameraMutex) || eventsManager.getCameraMutex(uuid, &cameraMutex) != 0) return -1;
  AutoLock lock(*cameraMutex);
  if (hookFails(AddStep::kPingTimer)) return -1;
  return eventsManager.setPingEnabled(uuid, true);
}

int NvrApi_impl::undoAdd(const std::string& uuid, AddStep failedStep, TakenCamera& undone) {
  // Each registry up to the failed step holds the camera: nothing else
  // changes them while addRemoveMutex is held.
  if (failedStep > AddStep::kStateRegistry) cameraStates.take(uuid, undone.state);
  if (failedStep > AddStep::kMediaServer) evoMgr->takeCamera(uuid, undone.media);
  cameraApis.take(uuid, undone.camera);
  return -1;
}

int NvrApi_impl::takeOut(const std::string& uuid, TakenCamera& taken) {
  int known = 0;
  if (cameraStates.take(uuid, taken.state) == 0) {
    ++known;
  } else {
    LOG_ERROR("Failed to remove camera from CameraStateResolver, uuid=" << uuid);
  }
  if (evoMgr->takeCamera(uuid, taken.media) == 0) {
    ++known;
  } else {
    LOG_ERROR("Failed to remove camera from EvostreamManager, uuid=" << uuid);
  }
  if (cameraApis.take(uuid, taken.camera) == 0) {
    ++known;
  } else {
    LOG_ERROR("Failed to remove camera from CameraApiResolver, uuid=" << uuid);
  }
  return known;
}

int NvrApi_impl::stopTimers(const std::string& uuid, bool keepIfManaged, const CameraApiSSH* pinged) {
  AutoMutex* cameraMutex = nullptr;
  if (eventsManager.findCameraMutex(uuid, &cameraMutex) != 0) return -1;
  if (cameraMutex == nullptr) return 0;
  AutoLock lock(*cameraMutex);
  if (keepIfManaged && cameraApis.contains(uuid)) return 0;
  // An add arms the ping timer under this mutex after its registration: a
  // camera registered by now keeps the timers it has or will get.
  if (cameraApis.holdsAnother(uuid, pinged)) return kReplaced;
  if (eventsManager.setPingEnabled(uuid, false) != 0 || eventsManager.setMotionAnalysisEnabled(uuid, false) != 0) {
    return -1;
  }
  return 0;
}

int NvrApi_impl::removeCamera(const std::string& uuid, const CameraApiSSH* pinged, std::string& status) {
  status = kStsErrorUnspecified;
  const int stopped = stopTimers(uuid, false, pinged);
  if (stopped == kReplaced) return kReplaced;
  if (stopped != 0) {
    LOG_ERROR("Camera events manager error, uuid=" << uuid);
    return -1;
  }
  TakenCamera taken;  // dropped after every lock
  int known = 0;
  {
    AutoLock lock(addRemoveMutex);
    // Tested again where it decides: an add registers under this mutex.
    if (cameraApis.holdsAnother(uuid, pinged)) return kReplaced;
    known = takeOut(uuid, taken);
  }
  if (stopTimers(uuid, true, nullptr) != 0) {
    LOG_ERROR("Camera events manager error, uuid=" << uuid);
    return -1;
  }
  if (known == 0) {
    status = kStsErrorCameraNotManagedByThisNvr;
    return -1;
  }
  status = kStsOk;
  return 0;
}

int NvrApi::addCamera(const CameraAddParams& params, CameraInfo& info, std::string& status) {
  NvrApi_impl& d = *impl_;
  const std::string& uuid = params.uuid;
  if (d.refuseAdd(uuid, status)) return -1;
  // The connect: seconds of SSH work, outside every lock.
  bool ok = false;
  std::shared_ptr<CameraApiSSH> camera(new CameraApiSSH(params, info, ok, status));
  if (!ok) {
    LOG_ERROR("Connection to camera failed, uuid=" << uuid);
    return -1;
  }
  // Both declared before the lock, so dropped after it: a refused or taken
  // back camera closes its SSH sessions outside addRemoveMutex.
  TakenCamera undone;
  AutoLock lock(d.addRemoveMutex);
  if (d.refuseAdd(uuid, status)) return -1;
  return d.registerCamera(params, info, camera, status, undone);
}

int NvrApi::removeCamera(const std::string& uuid, std::string& status) {
  return impl_->removeCamera(uuid, nullptr, status) == 0 ? 0 : -1;
}

int NvrApi::pingCamera(const std::string& uuid, bool& alive) {
  NvrApi_impl& d = *impl_;
  std::shared_ptr<CameraApiSSH> camera;
  if (d.resolveCamera(uuid, camera) != 0) return -1;
  alive = false;
  const int r = camera->ping(alive);
  if (r == 1) {
    alive = true;
    return 0;
  }
  if (r == 0 && alive) return 0;
  // The stop shuts every camera socket down: a ping it cut short says
  // nothing about the camera, which the stop takes down anyway.
  if (isStopSignaled()) {
    LOG_WARN("Camera ping abandoned, the daemon is stopping, uuid=" << uuid);
    return 0;
  }

  LOG_WARN("Lost connection to camera, bAlive=" << (alive ? 1 : 0) << ", res=" << r << ", uuid=" << uuid);
  std::string reason;
  const int removed = d.removeCamera(uuid, camera.get(), reason);
  if (removed == NvrApi_impl::kReplaced) {
    // The controller removed this camera and added the uuid again while it
    // was being pinged: the new camera is not the one that was lost.
    LOG_WARN("Lost camera was removed and added again meanwhile, the new one stays, uuid=" << uuid);
    return 0;
  }
  if (removed != 0) {
    LOG_ERROR("Failed to remove disconnected camera, reason=" << reason << ", uuid=" << uuid);
  }
  const RpcNotifyTarget to = {d.transport, d.controllerPort, d.nameFrom, d.verbose};
  if (d.queue->enqueueWithoutFuture(std::make_shared<RpcJsonActionNotifyCamLost>(to, uuid)) != 0) {
    LOG_FATAL("Failed to notify Veyra about camera loss, uuid=" << uuid);
    return -1;
  }
  return 0;
}

int NvrApi::removeAllCameras() {
  NvrApi_impl& d = *impl_;
  AutoLock lock(d.addRemoveMutex);
  if (d.eventsManager.stopAll() != 0) {
    LOG_ERROR("Failed to suspend CameraEventsManager");
    return -1;
  }
  if (d.cameraStates.clear() != 0) {
    LOG_ERROR("Failed to remove all cameras from CameraStateResolver");
    return -1;
  }
  if (d.evoMgr->removeAllCameras() != 0) {
    LOG_ERROR("Failed to remove all cameras from EvostreamManager");
    return -1;
  }
  if (d.cameraApis.clear() != 0) {
    LOG_ERROR("Failed to remove all cameras from CameraApiResolver");
    return -1;
  }
  return 0;
}
