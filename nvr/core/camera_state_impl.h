// CameraState's fields, shared by its units: camera_state.cpp (settings,
// zones, switch, event queue, resolver) and camera_state_motion.cpp (the
// motion analytics run on every reading).
#ifndef QRVN_NVR_CORE_CAMERA_STATE_IMPL_H
#define QRVN_NVR_CORE_CAMERA_STATE_IMPL_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "nvr/camera/mv_data.h"
#include "nvr/core/camera_state.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/common_pthread.h"

class EvostreamManager;

class CameraState_impl {
 public:
  CameraState_impl(const std::string& id, int32_t c, int32_t r, EvostreamManager* evo)
      : uuid(id), cols(c), rows(r), evoManager(evo) {}

  // Appends one event and its frontier (0 start, 1 end) under the events
  // mutex; the two vectors always have the same length.
  void queueMotionEvent(const MvFrame& event, int32_t frontier);
  // Moves the queued events and frontiers into the two vectors, emptying
  // the queue. REQUIRES: eventsMutex held.
  void takeMotionEvents(std::vector<MvFrame>& events, std::vector<int32_t>& taken);

  const std::string uuid;
  const int32_t cols;
  const int32_t rows;
  EvostreamManager* const evoManager;

  AutoMutex recordingMutex;
  FullTimeRecParams recording;  // recordingMutex

  AutoMutex stateMutex;
  bool motionNotify = false;  // stateMutex
  ZoneMap zones;              // stateMutex
  bool zonesChanged = false;  // stateMutex

  AutoMutex lastFrameMutex;
  MvFrame lastFrame;  // lastFrameMutex

  // The motion tracker; stateMutex.
  bool inMotion = false;
  ZoneLevels motionTriggers;  // zone id -> highest level in this motion
  MvData accumulated;         // cell-wise maximum of this motion's masked grids
  struct timespec lastTriggerTime = {0, 0};

  // The clock that stamps readings and times the quiet limit; tests
  // replace it before the first reading.
  int (*monotonicClock)(struct timespec&) = monotonicNow;

  AutoMutex eventsMutex;
  std::vector<MvFrame> motionEvents;  // eventsMutex
  std::vector<int32_t> frontiers;     // eventsMutex
  bool motionSenderClaimed = false;   // eventsMutex
};

#endif  // QRVN_NVR_CORE_CAMERA_STATE_IMPL_H
