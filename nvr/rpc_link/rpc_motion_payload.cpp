#include "nvr/rpc_link/rpc_motion_payload.h"

#include "nvr/runtime/base64.h"

int encodeMotionData(const std::vector<uint8_t>& cells, std::string& motionData) {
  std::vector<uint8_t> packed;
  packBits(cells, packed);
  return base64Codec.encode(packed.data(), static_cast<int>(packed.size()), motionData);
}

int zoneLevelArrays(const std::map<int32_t, int32_t>& levels, AutoJson& triggers, AutoJson& triggerVals) {
  triggers.reset(json_array());
  triggerVals.reset(json_array());
  if (!triggers.get() || !triggerVals.get()) return -1;
  for (const auto& level : levels) {
    if (json_array_append_new(triggers.get(), json_integer(level.first)) != 0 ||
        json_array_append_new(triggerVals.get(), json_integer(level.second)) != 0)
      return -1;
  }
  return 0;
}
