// NvrApi's creation and deletion and the operations that change which
// cameras are managed: add, remove, the periodic ping with its lost-camera
// road, and removing every camera after "quit".
//
// Adding a camera refuses the cheap cases (limit, duplicate) before the SSH
// connect, connects outside every lock, and then registers the camera in
// the four registries one after the other: the camera objects, the media
// server pipelines, the states and the timers. A failure in any of those
// later steps takes back every registration made so far, in reverse order,
// so the camera is either fully managed or not known at all; its camera
// object then closes its SSH sessions when the add drops the last
// reference, and the same camera can be added again.
//
// Removing a camera goes through every registry, so a camera that only
// some registries know still leaves all of them; it is reported unknown
// only when none knew it.
#include <memory>
#include <string>

#include "nvr/core/nvr_api_impl.h"
#include "nvr/media/evostream_manager.h"
#include "nvr/rpc_link/rpc_notify_jobs.h"
#include "nvr/runtime/rpc_status.h"
#include "nvr/runtime/workqueue.h"

std::atomic<int> NvrApi_impl::failAddAtStep{0};

namespace {

const int kWorkersPerCamera = 4;

// True when the test-only injection asks addCamera to fail at step.
bool injected(int step) { return NvrApi_impl::failAddAtStep.load() == step; }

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

int NvrApi::addCamera(const CameraAddParams& params, CameraInfo& info, std::string& status) {
  NvrApi_impl& d = *impl_;
  const std::string& uuid = params.uuid;
  // The cheap refusals: before the connect, and again authoritatively
  // under addRemoveMutex.
  auto refused = [&] {
    status = kStsErrorManagedCamerasLimitReached;
    if (d.maxManagedCams != 0 && d.cameraApis.count() >= d.maxManagedCams) {
      LOG_ERROR("Maximum allowed amount of managed cameras reached, cannot add uuid=" << uuid);
      return true;
    }
    status = kStsErrorCameraAlreadyManagedByThisNvr;
    if (d.cameraApis.contains(uuid)) {
      LOG_ERROR("Camera already managed, uuid=" << uuid);
      return true;
    }
    return false;
  };
  if (refused()) return -1;

  // The connect: seconds of SSH work, outside every lock.
  bool ok = false;
  std::shared_ptr<CameraApiSSH> camera(new CameraApiSSH(params, info, ok, status));
  if (!ok) {
    LOG_ERROR("Connection to camera failed, uuid=" << uuid);
    return -1;
  }

  {
    AutoLock lock(d.addRemoveMutex);
    if (refused()) return -1;
    status = kStsErrorUnspecified;
    if (d.cameraApis.add(uuid, camera) != 0) {
      LOG_ERROR("Camera already managed, uuid=" << uuid);
      return -1;
    }
    const int target = d.queue->getInitialThreadCount() + kWorkersPerCamera * d.cameraApis.count();
    if (injected(8) || d.queue->growThreadsPool(target) != 0) {
      LOG_ERROR("Failed to grow threads pool to " << target << " threads, uuid=" << uuid);
      d.cameraApis.remove(uuid);
      return -1;
    }
  }

  const int rtspPort = params.rtspPortOverride != 0 ? params.rtspPortOverride : info.rtspPort;
  if (injected(9) ||
      d.evoMgr->addCamera(uuid, params.host, rtspPort, info.rtspAuth, info.rtspUser, info.rtspPass) != 0) {
    LOG_FATAL("Failed to add camera to Evostream, uuid=" << uuid);
    d.cameraApis.remove(uuid);
    return -1;
  }

  std::shared_ptr<CameraState> state(new CameraState(uuid, info.mvWidth, info.mvHeight, d.evoMgr));
  if (injected(10) || d.cameraStates.add(uuid, state) != 0) {
    LOG_ERROR("Camera already managed, uuid=" << uuid);
    d.evoMgr->removeCamera(uuid);
    d.cameraApis.remove(uuid);
    return -1;
  }

  AutoMutex* cameraMutex = nullptr;
  int armed = -1;
  if (!injected(11) && d.eventsManager.getCameraMutex(uuid, &cameraMutex) == 0) {
    AutoLock lock(*cameraMutex);
    armed = injected(12) ? -1 : d.eventsManager.setPingEnabled(uuid, true);
  }
  if (armed != 0) {
    LOG_ERROR("Camera events manager error, uuid=" << uuid);
    d.cameraStates.remove(uuid);
    d.evoMgr->removeCamera(uuid);
    d.cameraApis.remove(uuid);
    return -1;
  }
  status = kStsOk;
  return 0;
}

int NvrApi::removeCamera(const std::string& uuid, std::string& status) {
  NvrApi_impl& d = *impl_;
  status = kStsErrorUnspecified;
  AutoMutex* cameraMutex = nullptr;
  if (d.eventsManager.getCameraMutex(uuid, &cameraMutex) != 0) {
    LOG_ERROR("Camera events manager error, uuid=" << uuid);
    return -1;
  }
  {
    AutoLock lock(*cameraMutex);
    if (d.eventsManager.setPingEnabled(uuid, false) != 0 ||
        d.eventsManager.setMotionAnalysisEnabled(uuid, false) != 0) {
      LOG_ERROR("Camera events manager error, uuid=" << uuid);
      return -1;
    }
  }

  // Every registry is asked, also after one did not know the camera: a
  // camera half registered still leaves all of them.
  int known = 0;
  if (d.cameraStates.remove(uuid) == 0) {
    ++known;
  } else {
    LOG_ERROR("Failed to remove camera from CameraStateResolver, uuid=" << uuid);
  }
  if (d.evoMgr->removeCamera(uuid) == 0) {
    ++known;
  } else {
    LOG_ERROR("Failed to remove camera from EvostreamManager, uuid=" << uuid);
  }
  if (d.cameraApis.remove(uuid) == 0) {
    ++known;
  } else {
    LOG_ERROR("Failed to remove camera from CameraApiResolver, uuid=" << uuid);
  }
  if (known == 0) {
    status = kStsErrorCameraNotManagedByThisNvr;
    return -1;
  }
  status = kStsOk;
  return 0;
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

  LOG_WARN("Lost connection to camera, bAlive=" << (alive ? 1 : 0) << ", res=" << r << ", uuid=" << uuid);
  std::string reason;
  if (removeCamera(uuid, reason) != 0) {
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
