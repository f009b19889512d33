// A managed camera's bookkeeping beside its SSH connection: the continuous
// recording settings last applied, the motion notification switch, the
// motion zones, the latest motion reading and the queue of motion events
// waiting to go to the controller. CameraStateResolver maps uuids to states.
//
// Four mutexes, taken in a fixed order: the state mutex before the
// last-frame and events mutexes; the recording mutex (held across media
// server calls) is never held together with the other three.
#ifndef QRVN_NVR_CORE_CAMERA_STATE_H
#define QRVN_NVR_CORE_CAMERA_STATE_H

#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nvr/camera/mv_data.h"
#include "nvr/runtime/uuid_registry.h"

class EvostreamManager;

// Continuous ("full time") recording settings; the field names are the
// request's keys.
struct FullTimeRecParams {
  bool enabled = false;
  std::string path;
  int32_t resolution = 0;   // stream channel, 0..3
  int32_t chunkLenSec = 0;  // 5..3600
  std::string playlistType;  // "rolling" or "appending"
  int32_t playlistLength = 0;
  int32_t playlistRetention = 0;
};

class CameraState_impl;

class CameraState {
 public:
  // cols x rows: the camera's motion grid size from the connect.
  CameraState(const std::string& uuid, int32_t cols, int32_t rows, EvostreamManager* evoManager);
  // Makes no media server call.
  ~CameraState();
  CameraState(const CameraState&) = delete;
  CameraState& operator=(const CameraState&) = delete;

  // Checks enabled settings, then stops and/or starts the chunked recording
  // at the media server as the change needs. status: an "rpc.sts.*" text.
  int setFullTimeRec(const FullTimeRecParams& params, std::string& status);
  // Checks the zones, gives each its divisor and stores a copy when it
  // differs from the stored map (setting the zones-changed flag).
  int setZonesMap(const ZoneMap& zones);
  // Switching off while in motion queues the closing event. Always 0.
  int setMotionNotify(bool on);
  // Stores a new reading as the last frame and, with motion notification
  // on, runs the zone analytics and the motion tracker (may queue events).
  int accumulateMvData(const MvData& reading);
  // Hands out the queued events and their frontiers (0 start, 1 end) and
  // empties the queue. Always 0.
  int acquireMotionEvents(std::vector<MvFrame>& events, std::vector<int32_t>& frontiers);
  // The camera's one motion sender, so the controller gets the events in
  // queue order. True when events wait and no sender runs: the caller then
  // runs one, which calls acquireMotionEventsToSend until it hands out
  // nothing.
  bool claimMotionSender();
  // acquireMotionEvents for the claimed sender. Handing out nothing ends the
  // claim in the same step, so an event queued afterwards finds no sender
  // and claims one. Always 0.
  int acquireMotionEventsToSend(std::vector<MvFrame>& events, std::vector<int32_t>& frontiers);
  // Ends the claim of a sender that could not be started; the events stay
  // queued.
  void releaseMotionSender();
  // Copy of the last frame. Always 0.
  int getLastMvData(MvFrame& frame);
  // The last frame's monotonic stamp ({0, 0} before the first). Always 0.
  int getLastMvDataTime(struct timespec& stamp);
  // Replaces the monotonic clock that stamps readings (tests: the quiet
  // limit without sleeping). Call before the first reading.
  void setMonotonicClock(int (*clock)(struct timespec&));

 private:
  CameraState_impl* impl_;
};

// uuid -> shared CameraState (see UuidRegistry).
class CameraStateResolver : public UuidRegistry<CameraState> {
 public:
  CameraStateResolver() : UuidRegistry("CameraStateResolver") {}

  // Replaces uuids with every registered uuid; always 0.
  int list(std::set<std::string>& uuids);
};

#endif  // QRVN_NVR_CORE_CAMERA_STATE_H
