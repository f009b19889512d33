// NvrApi's operations on one managed camera that do not change which
// cameras are managed.
//
// The transfers, statistics and settings only resolve the camera and
// forward; they take no camera mutex, so they run beside the camera's ping
// and motion jobs (the camera object serialises its own SSH work). The
// three operations that change the camera itself (configuration, firmware,
// reboot) hold the camera's mutex for their whole run and pause its motion
// timer meanwhile, so no motion read competes with the change; after a
// successful firmware update or reboot the timer stays off while the camera
// restarts.
#include <jansson.h>

#include "nvr/core/nvr_api_impl.h"
#include "nvr/runtime/auto_json.h"
#include "nvr/runtime/rpc_status.h"

int NvrApi::setFullTimeRec(const std::string& uuid, const FullTimeRecParams& params, std::string& status) {
  std::shared_ptr<CameraState> state;
  status = kStsErrorCameraNotManagedByThisNvr;
  if (impl_->resolveState(uuid, state) != 0) return -1;
  return state->setFullTimeRec(params, status);
}

int NvrApi::setZonesMap(const std::string& uuid, const ZoneMap& zones) {
  std::shared_ptr<CameraState> state;
  if (impl_->resolveState(uuid, state) != 0) return -1;
  return state->setZonesMap(zones);
}

int NvrApi::saveSupport(const std::string& uuid, const std::string& path, std::string& status) {
  std::shared_ptr<CameraApiSSH> camera;
  status = kStsErrorCameraNotManagedByThisNvr;
  if (impl_->resolveCamera(uuid, camera) != 0) return -1;
  return camera->getSupportInfo(path, status);
}

int NvrApi::saveJpegSnapshot(const std::string& uuid, int resolution, const std::string& path, std::string& status) {
  std::shared_ptr<CameraApiSSH> camera;
  status = kStsErrorCameraNotManagedByThisNvr;
  if (impl_->resolveCamera(uuid, camera) != 0) return -1;
  return camera->getSnapshot(resolution, path, status);
}

int NvrApi::getCameraStat(const std::string& uuid, CameraStat& stat) {
  std::shared_ptr<CameraApiSSH> camera;
  if (impl_->resolveCamera(uuid, camera) != 0) return -1;
  return camera->getStat(stat);
}

int NvrApi::listCameras(std::string& json) {
  std::map<std::string, std::string> hosts;
  if (impl_->cameraApis.list(hosts) != 0) {
    LOG_ERROR("Failed acquire a list of managed cameras");
    return -1;
  }
  AutoJson array(json_array());
  if (!array.get()) {
    LOG_FATAL("libjansson (JSON parser) failure");
    return -1;
  }
  for (const auto& entry : hosts) {
    json_t* object = json_pack("{ss ss}", "uuid", entry.first.c_str(), "host", entry.second.c_str());
    if (!object || json_array_append_new(array.get(), object) != 0) {
      LOG_FATAL("libjansson (JSON parser) failure");
      return -1;
    }
  }
  AutoJsonText text(json_dumps(array.get(), JSON_PRESERVE_ORDER));
  if (!text.get()) {
    LOG_ERROR("Failed to re-encode JSON list of cameras");
    return -1;
  }
  json = text.get();
  return 0;
}

namespace {

// The common frame of the change operations: the camera's mutex held and
// its motion timer paused around change(), which returns the camera's
// result. A configuration change always restores the timer; a firmware
// update or reboot only when it failed.
template <typename Change>
int changeCamera(NvrApi_impl& d, const std::string& uuid, std::string* status, bool restoreAfterSuccess,
                 const char* failure, Change change) {
  std::shared_ptr<CameraApiSSH> camera;
  if (status) *status = kStsErrorCameraNotManagedByThisNvr;
  if (d.resolveCamera(uuid, camera) != 0) return -1;
  if (status) *status = kStsErrorUnspecified;
  AutoMutex* cameraMutex = nullptr;
  if (d.eventsManager.getCameraMutex(uuid, &cameraMutex) != 0) {
    LOG_ERROR("Camera events manager error, uuid=" << uuid);
    return -1;
  }
  AutoLock lock(*cameraMutex);
  bool motionWasOn = false;
  if (d.eventsManager.isMotionAnalysisEnabled(uuid, motionWasOn) != 0 ||
      d.eventsManager.setMotionAnalysisEnabled(uuid, false) != 0) {
    LOG_ERROR("Camera events manager error, uuid=" << uuid);
    return -1;
  }
  const int result = change(*camera);
  if (result == 0 && !restoreAfterSuccess) return 0;
  if (d.eventsManager.setMotionAnalysisEnabled(uuid, motionWasOn) != 0) {
    LOG_ERROR("Camera events manager error, uuid=" << uuid);
    return -1;
  }
  if (result != 0) {
    LOG_ERROR(failure << ", uuid=" << uuid);
    return -1;
  }
  return 0;
}

}  // namespace

int NvrApi::updateConfigFile(const std::string& uuid, ConfigValueMap& values, bool writeToFlash,
                             std::string& ntpProbeStatus, std::string& status) {
  return changeCamera(*impl_, uuid, &status, true, "Failed to updateConfigFile", [&](CameraApiSSH& camera) {
    return camera.updateConfigFile(values, writeToFlash, ntpProbeStatus, status);
  });
}

int NvrApi::updateFirmware(const std::string& uuid, const std::string& file, std::string& status) {
  return changeCamera(*impl_, uuid, &status, false, "Failed to updateFirmware",
                      [&](CameraApiSSH& camera) { return camera.updateFirmware(file, status); });
}

int NvrApi::rebootCamera(const std::string& uuid) {
  return changeCamera(*impl_, uuid, nullptr, false, "Failed to reboot",
                      [](CameraApiSSH& camera) { return camera.reboot(); });
}
