#include "nvr/rpc/rpc_camera_replies.h"

#include <limits>

#include "nvr/rpc_link/rpc_motion_payload.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"
#include "nvr/runtime/utf8_text.h"

namespace {

int packingFailure() {
  LOG_FATAL("libjansson (JSON parser) failure");
  return -1;
}

// Camera counters are unsigned 64-bit; a JSON integer is signed.
json_int_t jsonCount(uint64_t value) {
  const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<json_int_t>::max());
  return static_cast<json_int_t>(value < largest ? value : largest);
}

}  // namespace

std::string replyStatus(int result, const std::string& status) {
  if (result == 0) return kStsOk;
  // A connect refused by another NVR names it with the three values of the
  // camera's management slot: camera text that may be no UTF-8.
  return status.empty() ? kStsErrorUnspecified : validUtf8(status);
}

json_t* uuidStatusPayload(const std::string& uuid, const std::string& status) {
  return json_pack("{s:s, s:s}", "uuid", uuid.c_str(), "status", status.c_str());
}

json_t* addCameraPayload(const std::string& uuid, const CameraInfo& info, const std::string& status) {
  return json_pack("{s:s, s:s, s:s, s:s, s:i, s:s, s:i, s:i, s:s, s:s, s:s}", "uuid", uuid.c_str(), "publicKey",
                   validUtf8(info.publicKey).c_str(), "model", validUtf8(info.model).c_str(), "firmware",
                   validUtf8(info.firmware).c_str(), "build", info.build, "mac", validUtf8(info.mac).c_str(),
                   "mvWidth", info.mvWidth, "mvHeight", info.mvHeight, "nvrIpSeenByCam",
                   validUtf8(info.nvrIpSeenByCam).c_str(), "ntpProbeStatus", info.ntpProbeStatus.c_str(), "status",
                   status.c_str());
}

json_t* cameraStatPayload(const std::string& uuid, const CameraStat& stat) {
  return json_pack("{s:s, s:i, s:i, s:I, s:I, s:I, s:I}", "uuid", uuid.c_str(), "cpuUsage", stat.cpuUsage,
                   "memUsage", stat.memUsage, "rxBytes", jsonCount(stat.rxBytes), "txBytes", jsonCount(stat.txBytes),
                   "downBps", jsonCount(stat.downBps), "upBps", jsonCount(stat.upBps));
}

int cameraMotionPayload(const std::string& uuid, const MvFrame& frame, AutoJson& payload) {
  std::string motionData;
  if (encodeMotionData(frame.cells, motionData) != 0) {
    LOG_ERROR("Could not base64-encode camera motion, uuid=" << uuid);
    return -1;
  }
  AutoJson triggers;
  AutoJson triggerVals;
  if (zoneLevelArrays(frame.levels, triggers, triggerVals) != 0) return packingFailure();
  payload.reset(json_pack("{s:s, s:s, s:I, s:i, s:O, s:O}", "uuid", uuid.c_str(), "motionData", motionData.c_str(),
                          "stampTvSec", static_cast<json_int_t>(frame.wallTime.tv_sec), "stampTvUsec",
                          static_cast<int32_t>(frame.wallTime.tv_usec), "triggers", triggers.get(), "triggerVals",
                          triggerVals.get()));
  return payload.get() ? 0 : packingFailure();
}

int configFilePayload(const std::string& uuid, bool succeeded, const std::string& status,
                      const std::string& ntpProbeStatus, const ConfigValueMap& parameters, AutoJson& payload) {
  payload.reset(json_object());
  json_t* object = payload.get();
  if (!object || json_object_set_new(object, "uuid", json_string(uuid.c_str())) != 0 ||
      json_object_set_new(object, "status", json_string(status.c_str())) != 0)
    return packingFailure();
  if (!ntpProbeStatus.empty() &&
      json_object_set_new(object, "ntpProbeStatus", json_string(ntpProbeStatus.c_str())) != 0)
    return packingFailure();
  if (!succeeded) return 0;
  for (const auto& entry : parameters) {
    json_t* value;
    if (entry.second.type == ConfigValue::Int) {
      value = json_integer(entry.second.iVal);
    } else if (entry.second.type == ConfigValue::String) {
      value = json_string(validUtf8(entry.second.sVal).c_str());
    } else {
      LOG_FATAL("updateConfigFile returned invalid field type");
      return -1;
    }
    if (json_object_set_new(object, validUtf8(entry.first).c_str(), value) != 0) return packingFailure();
  }
  return 0;
}
