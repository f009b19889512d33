// "setRecordingParams": up to three settings of one managed camera in one
// request (continuous recording, the motion notification switch, the motion
// zones), checked whole first and then applied in that order, with one reply
// of the camera's uuid and a status.
#ifndef QRVN_NVR_RPC_REC_PARAMS_JOB_H
#define QRVN_NVR_RPC_REC_PARAMS_JOB_H

#include <stdint.h>

#include <string>

#include "nvr/rpc_link/rpc_message.h"
#include "nvr/runtime/auto_json.h"
#include "nvr/runtime/workqueue_job.h"

class NvrApi;

class RpcJsonActionSetRecParams : public IJobRoutine {
 public:
  // The three values are deep copies of the request's members, null when
  // absent; the job owns them. nvrApi outlives the job.
  RpcJsonActionSetRecParams(const RpcReplyTo& to, NvrApi* nvrApi, const std::string& uuid, AutoJson recFullTime,
                            AutoJson notifyMotion, AutoJson zones)
      : to_(to),
        nvrApi_(nvrApi),
        uuid_(uuid),
        recFullTime_(std::move(recFullTime)),
        notifyMotion_(std::move(notifyMotion)),
        zones_(std::move(zones)) {}
  std::string getMeta() const override { return "setRecParams " + uuid_; }
  // Applies and replies; 0 when the reply was delivered, -1 when it was not
  // (fatal). The settings' outcome travels only in the reply's status.
  int32_t run() override;
  // 0 when everything asked for was applied. -1 otherwise with status set:
  // "rpc.sts.ErrorJsonRpcFmt" for a malformed payload (nothing applied), or
  // the failing step's status (the steps before it stay applied).
  int applyRecParams(std::string& status);

 private:
  RpcReplyTo to_;
  NvrApi* nvrApi_;
  std::string uuid_;
  AutoJson recFullTime_;
  AutoJson notifyMotion_;
  AutoJson zones_;
};

#endif  // QRVN_NVR_RPC_REC_PARAMS_JOB_H
