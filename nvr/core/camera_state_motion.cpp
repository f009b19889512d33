// The motion analytics run on every reading of a camera: the reading becomes
// the camera's last frame and, while motion notification is on, its zone
// levels say which zones fired; the tracker turns the stream of readings
// into motion events, a start (frontier 0) when zones fire after a quiet
// spell and an end (frontier 1) after more than kQuietLimitMs without a
// fired zone or when the zones were replaced during a motion.
//
// Everything happens under the state mutex, so two readings of one camera
// (the periodic job and a controller's request) are taken one after the
// other. Lock order: the state mutex, then the last-frame mutex or the
// events mutex (each taken alone inside it).
#include <sys/time.h>

#include "nvr/core/camera_state_impl.h"
#include "nvr/runtime/common.h"

namespace {

// A motion ends after more than this without a fired zone.
const double kQuietLimitMs = 1000.0;

// The reading as a frame of this moment: with motion notification on, its
// fired zones' levels and, when any fired, its grid under the zones' mask.
int analyseReading(const CameraState_impl& s, const MvData& reading, MvFrame& frame) {
  frame.cols = reading.cols;
  frame.rows = reading.rows;
  gettimeofday(&frame.wallTime, nullptr);
  s.monotonicClock(frame.monoTime);
  if (!s.motionNotify) return 0;
  if (reading.computeZoneLevels(s.zones, frame.levels) != 0) {
    LOG_ERROR("Motion analytics failure");
    return -1;
  }
  // Only a fired reading's grid goes further (event, merge); a quiet one
  // would come out of the mask unchanged and unused.
  if (frame.levels.empty()) return 0;
  frame.cells = reading.cells;
  if (frame.applyZoneMask(s.zones, frame.levels) != 0) {
    LOG_ERROR("Motion analytics failure");
    return -1;
  }
  return 0;
}

// Makes the reading the camera's last frame; the milliseconds since the last
// fired reading.
double storeLastFrame(CameraState_impl& s, const MvData& reading, const MvFrame& frame) {
  AutoLock lastLock(s.lastFrameMutex);
  s.lastFrame.cols = reading.cols;
  s.lastFrame.rows = reading.rows;
  s.lastFrame.cells = reading.cells;
  s.lastFrame.wallTime = frame.wallTime;
  s.lastFrame.monoTime = frame.monoTime;
  s.lastFrame.levels = frame.levels;
  return elapsedMs(s.lastTriggerTime, frame.monoTime);
}

// Ends the current motion; the end event carries the time of the reading
// that ended it.
void endMotion(CameraState_impl& s, const MvFrame& frame) {
  s.inMotion = false;
  MvFrame end;
  end.cols = s.accumulated.cols;
  end.rows = s.accumulated.rows;
  end.cells = s.accumulated.cells;
  end.wallTime = frame.wallTime;
  end.monoTime = frame.monoTime;
  end.levels = s.motionTriggers;
  s.queueMotionEvent(end, 1);
}

// Adds a fired reading to the current motion, starting one when none runs
// or the zones were replaced.
int addToMotion(CameraState_impl& s, const MvFrame& frame) {
  if (!s.inMotion || s.zonesChanged) {
    s.inMotion = true;
    s.motionTriggers.clear();
    s.accumulated.cells.clear();
    s.queueMotionEvent(frame, 0);
  }
  for (const auto& level : frame.levels) {
    auto trigger = s.motionTriggers.find(level.first);
    if (trigger == s.motionTriggers.end()) {
      s.motionTriggers[level.first] = level.second;
    } else if (level.second > trigger->second) {
      trigger->second = level.second;
    }
  }
  // Readings of one motion always have the camera's grid size; a merge that
  // fails means the analytics' own state is broken.
  if (s.accumulated.mergeMax(frame) != 0) {
    LOG_FATAL("accumulateMvData failure uuid=" << s.uuid);
    return -1;
  }
  s.lastTriggerTime = frame.monoTime;
  return 0;
}

}  // namespace

void CameraState::setMonotonicClock(int (*clock)(struct timespec&)) { impl_->monotonicClock = clock; }

int CameraState::accumulateMvData(const MvData& reading) {
  CameraState_impl& s = *impl_;
  AutoLock stateLock(s.stateMutex);

  MvFrame frame;
  if (analyseReading(s, reading, frame) != 0) return -1;
  const double quietMs = storeLastFrame(s, reading, frame);
  if (!s.motionNotify) {
    s.zonesChanged = false;
    return 0;
  }
  const bool fired = !frame.levels.empty();
  if (s.inMotion && ((!fired && quietMs > kQuietLimitMs) || s.zonesChanged)) endMotion(s, frame);
  const int rc = fired ? addToMotion(s, frame) : 0;
  if (rc == 0) s.zonesChanged = false;
  return rc;
}
