// CameraState outside the motion analytics: the continuous recording
// settings, the motion zones, the motion notification switch, the event
// queue and its getters, and the uuid registry of states.
//
// Recording settings are applied under the recording mutex across the media
// server calls, so two requests for one camera never interleave their stop
// and start. What is stored always describes what the media server records:
// a start that fails after a successful stop leaves the camera recording
// nothing, and the stored settings say so (enabled false), so the next
// request starts the recording again instead of trying to stop one that no
// longer exists.
#include <sys/time.h>

#include "nvr/core/camera_state_impl.h"
#include "nvr/media/evostream_manager.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"
#include "nvr/runtime/uuid_registry_impl.h"

namespace {

bool sameRecording(const FullTimeRecParams& a, const FullTimeRecParams& b) {
  return a.path == b.path && a.resolution == b.resolution && a.chunkLenSec == b.chunkLenSec &&
         a.playlistType == b.playlistType && a.playlistLength == b.playlistLength &&
         a.playlistRetention == b.playlistRetention;
}

// The checks of enabled settings; -1 (logged) at the first bad field.
int checkRecording(const FullTimeRecParams& p) {
  if (static_cast<uint32_t>(p.resolution) > 3) {
    LOG_ERROR("Invalid fulltime recording resolution value");
    return -1;
  }
  // Unsigned throughout: 5..3600 in one comparison, with no signed overflow
  // for the lowest values a request can carry.
  if (static_cast<uint32_t>(p.chunkLenSec) - 5u > 3595u) {
    LOG_ERROR("Invalid fulltime recording chunk length value");
    return -1;
  }
  if (p.playlistType != "rolling" && p.playlistType != "appending") {
    LOG_ERROR("Invalid fulltime recording playlist type value");
    return -1;
  }
  return 0;
}

bool sameZones(const ZoneMap& a, const ZoneMap& b) {
  if (a.size() != b.size()) return false;
  for (ZoneMap::const_iterator i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.sensitivity != j->second.sensitivity) return false;
    if (i->first != 0 && i->second.mask != j->second.mask) return false;
  }
  return true;
}

}  // namespace

CameraState::CameraState(const std::string& uuid, int32_t cols, int32_t rows, EvostreamManager* evoManager)
    : impl_(new CameraState_impl(uuid, cols, rows, evoManager)) {}

CameraState::~CameraState() { delete impl_; }

int CameraState::setFullTimeRec(const FullTimeRecParams& params, std::string& status) {
  status = kStsErrorUnspecified;
  if (params.enabled && checkRecording(params) != 0) return -1;

  AutoLock lock(impl_->recordingMutex);
  FullTimeRecParams& stored = impl_->recording;
  const bool changed = !sameRecording(stored, params);
  const bool stop = stored.enabled && (!params.enabled || changed);
  const bool start = params.enabled && (!stored.enabled || changed);
  if (stop || start) status = kStsErrorEvostream;
  if (stop) {
    if (impl_->evoManager->closeRecordChunked(impl_->uuid, stored.resolution, stored.path) != 0) {
      LOG_ERROR("Failed to stop full time recording with Evostream, uuid=" << impl_->uuid);
      return -1;
    }
    // Nothing records from here on until a start succeeds.
    stored.enabled = false;
  }
  if (start && impl_->evoManager->openRecordChunked(impl_->uuid, params.resolution, params.path, params.chunkLenSec,
                                                    params.playlistType, params.playlistLength,
                                                    params.playlistRetention) != 0) {
    LOG_ERROR("Failed to start full time recording with Evostream, uuid=" << impl_->uuid);
    return -1;
  }
  stored = params;
  status = kStsOk;
  return 0;
}

int CameraState::setZonesMap(const ZoneMap& zones) {
  ZoneMap checked(zones);
  const uint32_t cells = static_cast<uint32_t>(impl_->cols) * static_cast<uint32_t>(impl_->rows);
  for (ZoneMap::value_type& entry : checked) {
    MotionZone& zone = entry.second;
    bool good = zone.sensitivity >= 0 && zone.sensitivity <= 100;
    if (good && entry.first != 0) {
      good = zone.mask.size() == cells;
      zone.divisor = 0;
      for (uint8_t cell : zone.mask) zone.divisor += cell;
    } else if (good) {
      good = zone.mask.empty();
      zone.divisor = static_cast<int32_t>(cells);
    }
    if (!good) {
      LOG_ERROR("Invalid zone format");
      return -1;
    }
  }
  AutoLock lock(impl_->stateMutex);
  if (!sameZones(impl_->zones, checked)) {
    impl_->zones.swap(checked);
    impl_->zonesChanged = true;
  }
  return 0;
}

int CameraState::setMotionNotify(bool on) {
  AutoLock lock(impl_->stateMutex);
  impl_->motionNotify = on;
  if (impl_->inMotion && !on) {
    impl_->inMotion = false;
    MvFrame closing;
    closing.cols = impl_->accumulated.cols;
    closing.rows = impl_->accumulated.rows;
    closing.cells = impl_->accumulated.cells;
    gettimeofday(&closing.wallTime, nullptr);
    monotonicNow(closing.monoTime);
    closing.levels = impl_->motionTriggers;
    impl_->queueMotionEvent(closing, 1);
  }
  return 0;
}

void CameraState_impl::queueMotionEvent(const MvFrame& event, int32_t frontier) {
  AutoLock lock(eventsMutex);
  motionEvents.push_back(event);
  frontiers.push_back(frontier);
}

void CameraState_impl::takeMotionEvents(std::vector<MvFrame>& events, std::vector<int32_t>& taken) {
  events.clear();
  taken.clear();
  events.swap(motionEvents);
  taken.swap(frontiers);
}

int CameraState::acquireMotionEvents(std::vector<MvFrame>& events, std::vector<int32_t>& frontiers) {
  AutoLock lock(impl_->eventsMutex);
  impl_->takeMotionEvents(events, frontiers);
  return 0;
}

bool CameraState::claimMotionSender() {
  AutoLock lock(impl_->eventsMutex);
  if (impl_->motionSenderClaimed || (impl_->motionEvents.empty() && impl_->frontiers.empty())) return false;
  impl_->motionSenderClaimed = true;
  return true;
}

int CameraState::acquireMotionEventsToSend(std::vector<MvFrame>& events, std::vector<int32_t>& frontiers) {
  AutoLock lock(impl_->eventsMutex);
  impl_->takeMotionEvents(events, frontiers);
  if (events.empty() && frontiers.empty()) impl_->motionSenderClaimed = false;
  return 0;
}

void CameraState::releaseMotionSender() {
  AutoLock lock(impl_->eventsMutex);
  impl_->motionSenderClaimed = false;
}

int CameraState::getLastMvData(MvFrame& frame) {
  AutoLock lock(impl_->lastFrameMutex);
  frame = impl_->lastFrame;
  return 0;
}

int CameraState::getLastMvDataTime(struct timespec& stamp) {
  AutoLock lock(impl_->lastFrameMutex);
  stamp = impl_->lastFrame.monoTime;
  return 0;
}

template class UuidRegistry<CameraState>;

int CameraStateResolver::list(std::set<std::string>& uuids) {
  uuids.clear();
  forEach([&](const std::string& uuid, CameraState&) { uuids.insert(uuid); });
  return 0;
}
