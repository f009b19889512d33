// The checking and decoding of a "setRecordingParams" payload, apart from
// its application, so that a request is refused whole before anything of it
// reaches the camera.
//
// Each of the three members counts only in its own JSON form: "recFullTime"
// as an object, "notifyMotion" as an integer, "zones" as a non-empty array;
// in any other form (or absent) it is skipped without a word.
#ifndef QRVN_NVR_RPC_REC_PARAMS_H
#define QRVN_NVR_RPC_REC_PARAMS_H

#include <jansson.h>

#include "nvr/camera/mv_data.h"
#include "nvr/core/camera_state.h"

// What a checked payload asks for; a use* flag false means the member is
// not applied.
struct RecParamsRequest {
  bool useRecFullTime = false;
  FullTimeRecParams recFullTime;
  bool useNotifyMotion = false;
  bool notifyMotion = false;
  bool useZones = false;
  ZoneMap zones;  // masks set for zones other than 0, divisors left 0
};

// Checks and decodes the three members (each may be null). 0, or -1 after
// its error line when the payload is malformed: a "recFullTime" member
// missing or of the wrong type, a zone breaking its rules, or an integer
// beyond 32 bits (which would otherwise be cut to its low bits and applied).
int unpackRecParams(json_t* recFullTime, json_t* notifyMotion, json_t* zones, RecParamsRequest& request);

#endif  // QRVN_NVR_RPC_REC_PARAMS_H
