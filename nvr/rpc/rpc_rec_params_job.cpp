#include "nvr/rpc/rpc_rec_params_job.h"

#include "nvr/core/nvr_api.h"
#include "nvr/rpc/rpc_rec_params.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"

int RpcJsonActionSetRecParams::applyRecParams(std::string& status) {
  status = kStsErrorJsonRpcFmt;
  RecParamsRequest request;
  if (unpackRecParams(recFullTime_.get(), notifyMotion_.get(), zones_.get(), request) != 0) return -1;

  status = kStsErrorUnspecified;
  if (request.useRecFullTime && nvrApi_->setFullTimeRec(uuid_, request.recFullTime, status) != 0) {
    LOG_ERROR("CameraManager::setFullTimeRec failure");
    return -1;
  }
  status = kStsErrorUnspecified;
  if (request.useNotifyMotion && nvrApi_->setMotionNotify(uuid_, request.notifyMotion) != 0) {
    LOG_ERROR("NvrApi::setMotionNotify failure");
    return -1;
  }
  if (request.useZones && nvrApi_->setZonesMap(uuid_, request.zones) != 0) {
    LOG_ERROR("CameraManager::setZonesMap failure");
    return -1;
  }
  status = kStsOk;
  return 0;
}

int32_t RpcJsonActionSetRecParams::run() {
  std::string status;
  if (applyRecParams(status) == 0) status = kStsOk;
  AutoJson payload(json_pack("{s:s, s:s}", "uuid", uuid_.c_str(), "status", status.c_str()));
  return sendRpcReply(to_, "setRecordingParams", payload.get());
}
