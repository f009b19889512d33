// The payloads of the camera request replies, built from what the camera
// operations give back. Every text that comes from a camera (model,
// firmware, MAC, host key, configuration values) is made valid UTF-8 first:
// jansson refuses anything else, and a refused text would be the fatal
// packing failure that stops the daemon.
#ifndef QRVN_NVR_RPC_CAMERA_REPLIES_H
#define QRVN_NVR_RPC_CAMERA_REPLIES_H

#include <string>

#include "nvr/camconfig/camera_config_value.h"
#include "nvr/camera/camera_api.h"
#include "nvr/camera/mv_data.h"
#include "nvr/runtime/auto_json.h"

// The "status" member of a reply: "rpc.sts.ok" when the operation returned
// 0, else the text it wrote ("rpc.sts.ErrorUnspecified" when it wrote none,
// so a failure never goes out with an empty status), made valid UTF-8.
std::string replyStatus(int result, const std::string& status);

// {"uuid", "status"}; null when jansson fails.
json_t* uuidStatusPayload(const std::string& uuid, const std::string& status);

// "addCamera": the request's uuid and the connect's findings as they stand
// (empty texts and -1 for what was not learned). Null when jansson fails.
json_t* addCameraPayload(const std::string& uuid, const CameraInfo& info, const std::string& status);

// "camStat": the uuid and the six figures. Null when jansson fails.
json_t* cameraStatPayload(const std::string& uuid, const CameraStat& stat);

// "getCameraMotion": the uuid, the packed grid, the frame's wall-clock time
// and its zone levels. 0; -1 after the error "Could not base64-encode camera
// motion, uuid=..." or the fatal jansson failure.
int cameraMotionPayload(const std::string& uuid, const MvFrame& frame, AutoJson& payload);

// "cameraConfigFile", key by key: "uuid", "status", "ntpProbeStatus" when a
// probe ran, then on success one member per parameter in name order.
// 0; -1 after the fatal jansson failure or an entry of an unknown type.
int configFilePayload(const std::string& uuid, bool succeeded, const std::string& status,
                      const std::string& ntpProbeStatus, const ConfigValueMap& parameters, AutoJson& payload);

#endif  // QRVN_NVR_RPC_CAMERA_REPLIES_H
