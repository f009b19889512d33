// The motion members that the "motion" notification and the
// "getCameraMotion" reply share: the grid as "motionData" (one bit per cell,
// first cell in the most significant bit, then standard Base64) and the zone
// levels as the parallel arrays "triggers" (zone ids, ascending) and
// "triggerVals" (their levels).
#ifndef QRVN_NVR_RPC_MOTION_PAYLOAD_H
#define QRVN_NVR_RPC_MOTION_PAYLOAD_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "nvr/runtime/auto_json.h"

// The "motionData" text of cells; no cells give "". 0, or -1 when encoding
// fails.
int encodeMotionData(const std::vector<uint8_t>& cells, std::string& motionData);

// Replaces triggers and triggerVals with the two arrays of levels, walked in
// ascending zone id. 0, or -1 when jansson fails (the caller's fatal error).
int zoneLevelArrays(const std::map<int32_t, int32_t>& levels, AutoJson& triggers, AutoJson& triggerVals);

#endif  // QRVN_NVR_RPC_MOTION_PAYLOAD_H
