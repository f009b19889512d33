// The two periodic tasks of every managed camera: a ping timer (200 ms) and
// a motion-analysis timer (50 ms), persistent libevent timers at the least
// urgent priority. Each tick, on the loop thread, queues one job on
// WorkQueue1 unless the job of the timer's previous tick is still pending,
// so a slow camera never piles up jobs.
//
// A camera's context (its two timers and its cameraMutex) is made on first
// use of its uuid by an add or an operation on a managed camera, and kept
// until the manager goes: removing a camera only disarms its timers, so a
// mutex handed out stays valid. A removal only looks the context up
// (findCameraMutex), so uuids that were never added leave nothing behind.
// Lock order: a camera's mutex before the registry mutex; ticks take
// neither.
#ifndef QRVN_NVR_CORE_CAMERA_EVENTS_MANAGER_H
#define QRVN_NVR_CORE_CAMERA_EVENTS_MANAGER_H

#include <string>

struct event_base;
class AutoMutex;
class NvrApi;
class WorkQueue;
class CameraEventsManager_impl;

class CameraEventsManager {
 public:
  CameraEventsManager();
  // Deletes and frees every context's timers. Main thread, loop ended.
  ~CameraEventsManager();
  CameraEventsManager(const CameraEventsManager&) = delete;
  CameraEventsManager& operator=(const CameraEventsManager&) = delete;

  // Binds the event base, the facade the jobs call and WorkQueue1. 0.
  int init(struct event_base* base, NvrApi* nvrApi, WorkQueue* queue);
  // The camera's mutex (not locked); valid until the manager is destroyed.
  int getCameraMutex(const std::string& uuid, AutoMutex** mutex);
  // As getCameraMutex, but null when uuid has no context, and none is made:
  // a uuid that was never added leaves nothing behind.
  int findCameraMutex(const std::string& uuid, AutoMutex** mutex);
  // Arm or disarm; the caller holds the camera's mutex. Switching to the
  // current state changes nothing (a running period is not restarted).
  int setPingEnabled(const std::string& uuid, bool on);
  int setMotionAnalysisEnabled(const std::string& uuid, bool on);
  int isPingEnabled(const std::string& uuid, bool& on);
  int isMotionAnalysisEnabled(const std::string& uuid, bool& on);
  // Disarms both timers of every context (flags kept), each under its
  // camera's mutex.
  int stopAll();

 private:
  CameraEventsManager_impl* impl_;
};

#endif  // QRVN_NVR_CORE_CAMERA_EVENTS_MANAGER_H
