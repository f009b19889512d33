// The runs of the camera jobs: call the operation with a fresh status text,
// build the payload from what it gave back, send. The payloads themselves
// are built in rpc_camera_replies.cpp.
#include "nvr/rpc/rpc_camera_jobs.h"

#include "nvr/core/nvr_api.h"
#include "nvr/media/evostream_manager.h"
#include "nvr/rpc/rpc_camera_replies.h"
#include "nvr/runtime/auto_json.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"

namespace {

int32_t replyUuidStatus(const RpcReplyTo& to, const char* target, const std::string& uuid, int result,
                        const std::string& status) {
  AutoJson payload(uuidStatusPayload(uuid, replyStatus(result, status)));
  return sendRpcReply(to, target, payload.get());
}

}  // namespace

int32_t RpcJsonActionListCameras::run() {
  std::string list;
  if (nvrApi_->listCameras(list) != 0) {
    LOG_ERROR("listCameras failed");
    return -1;
  }
  json_error_t error;
  AutoJson payload(json_loads(list.c_str(), 0, &error));
  if (!payload.get()) {
    LOG_ERROR("Failed to parse JSON RPC request");
    return -1;
  }
  return sendRpcReply(to_, "listCameras", payload.get());
}

int32_t RpcJsonActionAddCamera::run() {
  CameraAddParams params = request_;
  params.nameFrom = *to_.nameFrom;
  params.tag = tag_;
  params.webPort = webPort_;
  CameraInfo info;
  std::string status;
  int result = nvrApi_->addCamera(params, info, status);
  AutoJson payload(addCameraPayload(request_.uuid, info, replyStatus(result, status)));
  return sendRpcReply(to_, "addCamera", payload.get());
}

int32_t RpcJsonActionRemoveCamera::run() {
  std::string status;
  int result = nvrApi_->removeCamera(uuid_, status);
  return replyUuidStatus(to_, "removeCamera", uuid_, result, status);
}

int32_t RpcJsonActionUpdateCameraFw::run() {
  std::string status;
  int result = nvrApi_->updateFirmware(uuid_, file_, status);
  return replyUuidStatus(to_, "updateFw", uuid_, result, status);
}

int32_t RpcJsonActionSaveJpegSnapshot::run() {
  std::string status;
  int result = nvrApi_->saveJpegSnapshot(uuid_, resolution_, saveTo_, status);
  return replyUuidStatus(to_, "jpeg", uuid_, result, status);
}

int32_t RpcJsonActionSaveSupport::run() {
  std::string status;
  int result = nvrApi_->saveSupport(uuid_, saveTo_, status);
  return replyUuidStatus(to_, "supp", uuid_, result, status);
}

int32_t RpcJsonActionGetCameraStat::run() {
  CameraStat stat;
  if (nvrApi_->getCameraStat(uuid_, stat) != 0) {
    LOG_ERROR("Could not get camera stats, uuid=" << uuid_);
    return -1;
  }
  AutoJson payload(cameraStatPayload(uuid_, stat));
  return sendRpcReply(to_, "camStat", payload.get());
}

int32_t RpcJsonActionGetCameraMotion::run() {
  MvFrame frame;
  if (nvrApi_->getMotionData(uuid_, frame) != 0) {
    LOG_ERROR("Could not read camera motion, uuid=" << uuid_);
    return -1;
  }
  AutoJson payload;
  if (cameraMotionPayload(uuid_, frame, payload) != 0) return -1;
  return sendRpcReply(to_, "getCameraMotion", payload.get());
}

int32_t RpcJsonActionLiveFeed::run() {
  std::string feedName;
  int result;
  if (cmd_ == "open") {
    result = hlsNeeded_ ? evoManager_->openLiveHLS(uuid_, resolution_, feedName)
                        : evoManager_->openRTMP(uuid_, resolution_, feedName);
  } else {
    result = hlsNeeded_ ? evoManager_->closeLiveHLS(uuid_, resolution_) : evoManager_->closeRTMP(uuid_, resolution_);
  }
  const char* status = result == 0 ? kStsOk : kStsErrorEvostream;
  AutoJson payload(json_pack("{s:s, s:s}", "feedName", feedName.c_str(), "status", status));
  return sendRpcReply(to_, "liveFeed", payload.get());
}

int32_t RpcJsonActionUpdateCameraConfigFile::run() {
  std::string ntpProbeStatus;
  std::string status;
  int result = nvrApi_->updateConfigFile(uuid_, parameters_, writeToFlash_, ntpProbeStatus, status);
  AutoJson payload;
  if (configFilePayload(uuid_, result == 0, replyStatus(result, status), ntpProbeStatus, parameters_, payload) != 0)
    return -1;
  return sendRpcReply(to_, "cameraConfigFile", payload.get());
}

int32_t RpcJsonActionRemoveAllCameras::run() {
  if (nvrApi_->removeAllCameras() != 0) {
    LOG_ERROR("Failed to remove all cameras from managed list");
    return -1;
  }
  return 0;
}

int32_t RpcJsonActionRebootCamera::run() {
  if (nvrApi_->rebootCamera(uuid_) != 0) {
    LOG_ERROR("Could not reboot camera, uuid=" << uuid_);
    return -1;
  }
  return 0;
}
