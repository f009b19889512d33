// The payload is unpacked with jansson's json_unpack_ex (non-strict: further
// members are allowed) and its integers read at full width, then checked to
// fit 32 bits: jansson's "i" would keep only the low bits, so 4294967346
// seconds would become 50.
//
// A zone's "bits" are the Base64 text of its mask packed one bit per cell;
// they are decoded here but not compared with the camera's grid, which
// only the camera state knows.
#include "nvr/rpc/rpc_rec_params.h"

#include <stdint.h>

#include <limits>
#include <string>

#include "nvr/runtime/base64.h"
#include "nvr/runtime/common.h"

namespace {

const char kInvalidZones[] = "Invalid zones definition in JSON RPC";

bool fitsInt32(json_int_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

int unpackRecFullTime(json_t* value, FullTimeRecParams& params) {
  json_error_t error;
  int enabled = 0;
  const char* path = nullptr;
  const char* playlistType = nullptr;
  json_int_t resolution = 0, chunkLenSec = 0, playlistLength = 0, playlistRetention = 0;
  if (json_unpack_ex(value, &error, 0, "{s:b, s:s, s:I, s:I, s:s, s:I, s:I}", "enabled", &enabled, "path", &path,
                     "resolution", &resolution, "chunkLenSec", &chunkLenSec, "playlistType", &playlistType,
                     "playlistLength", &playlistLength, "playlistRetention", &playlistRetention) != 0) {
    LOG_ERROR("json_unpack_ex failure: " << error.text);
    return -1;
  }
  const struct {
    const char* name;
    json_int_t value;
    int32_t* field;
  } integers[] = {{"resolution", resolution, &params.resolution},
                  {"chunkLenSec", chunkLenSec, &params.chunkLenSec},
                  {"playlistLength", playlistLength, &params.playlistLength},
                  {"playlistRetention", playlistRetention, &params.playlistRetention}};
  for (const auto& integer : integers) {
    if (!fitsInt32(integer.value)) {
      LOG_ERROR("JSON RPC setRecordingParams::recFullTime::" << integer.name << " invalid");
      return -1;
    }
    *integer.field = static_cast<int32_t>(integer.value);
  }
  params.enabled = enabled != 0;
  params.path = path;
  params.playlistType = playlistType;
  return 0;
}

int unpackZone(json_t* element, ZoneMap& zones) {
  if (!json_is_object(element)) {
    LOG_ERROR(kInvalidZones);
    return -1;
  }
  json_error_t error;
  json_int_t zid = 0, sensitivity = 0;
  const char* bits = nullptr;
  if (json_unpack_ex(element, &error, 0, "{s:I, s:I, s?s}", "zid", &zid, "sensitivity", &sensitivity, "bits",
                     &bits) != 0) {
    LOG_ERROR("json_unpack_ex failure: " << error.text);
    return -1;
  }
  // Zone 0 is the whole picture and has no mask; every other zone needs one.
  if ((zid == 0) != (bits == nullptr) || !fitsInt32(zid) || zones.count(static_cast<int32_t>(zid)) != 0 ||
      zid < 0 || sensitivity < 0 || sensitivity > 100) {
    LOG_ERROR(kInvalidZones);
    return -1;
  }
  MotionZone zone;
  zone.sensitivity = static_cast<int32_t>(sensitivity);
  if (zid != 0) {
    std::vector<uint8_t> packed;
    if (base64Codec.decode(bits, packed) != 0) {
      LOG_ERROR(kInvalidZones);
      return -1;
    }
    unpackBits(packed, static_cast<int>(8 * packed.size()), zone.mask);
  }
  zones[static_cast<int32_t>(zid)] = zone;
  return 0;
}

}  // namespace

int unpackRecParams(json_t* recFullTime, json_t* notifyMotion, json_t* zones, RecParamsRequest& request) {
  request = RecParamsRequest();
  request.useRecFullTime = json_is_object(recFullTime);
  request.useNotifyMotion = json_is_integer(notifyMotion);
  request.useZones = json_is_array(zones) && json_array_size(zones) > 0;
  if (request.useRecFullTime && unpackRecFullTime(recFullTime, request.recFullTime) != 0) return -1;
  if (request.useNotifyMotion) request.notifyMotion = json_integer_value(notifyMotion) != 0;
  if (request.useZones) {
    size_t index;
    json_t* element;
    json_array_foreach(zones, index, element) {
      if (unpackZone(element, request.zones) != 0) return -1;
    }
  }
  return 0;
}
