// The camera-management facade: the only way RPC jobs and the periodic
// camera jobs reach the cameras. A managed camera is known to four
// registries keyed by its uuid: the camera objects (CameraApiResolver), the
// media server pipelines (EvostreamManager), the camera states
// (CameraStateResolver) and the timer contexts (CameraEventsManager).
//
// Lock order for the whole daemon: addRemoveMutex, a camera's cameraMutex,
// the events manager's registry mutex, a resolver's mutex or the media
// server manager's registry mutex. An add's registration and a removal's
// taking out run under addRemoveMutex, never SSH or media server work: the
// connect comes before it, and a removed camera's teardown after it. Only
// removing every camera after "quit" tears the cameras down under it.
//
// Results are 0 or -1; a status out-parameter ("rpc.sts.*") means
// something only when the result is -1.
#ifndef QRVN_NVR_CORE_NVR_API_H
#define QRVN_NVR_CORE_NVR_API_H

#include <stdint.h>

#include <map>
#include <string>

#include "nvr/camconfig/camera_config_value.h"
#include "nvr/camera/camera_api.h"
#include "nvr/camera/mv_data.h"
#include "nvr/core/camera_state.h"

struct event_base;
class EvostreamManager;
class RPCTransport;
class WorkQueue;
class NvrApi_impl;

class NvrApi {
 public:
  // Binds the timers to base and WorkQueue1 (queue1), which also takes the
  // notification jobs sent to controllerPort as nvrId. maxManagedCams 0:
  // no limit. nvrId must outlive the object.
  NvrApi(struct event_base* base, EvostreamManager* evoManager, RPCTransport* transport, WorkQueue* queue1,
         int controllerPort, const std::string& nvrId, bool verbose, int maxManagedCams);
  // After both work queues have stopped.
  ~NvrApi();
  NvrApi(const NvrApi&) = delete;
  NvrApi& operator=(const NvrApi&) = delete;

  // Camera registry. An add and a removal of one uuid never interleave: a
  // removal that comes while the add registers waits for it, one that
  // comes during the add's connect finds the camera not managed.
  int addCamera(const CameraAddParams& params, CameraInfo& info, std::string& status);
  int removeCamera(const std::string& uuid, std::string& status);
  // The ping job's body; a lost camera is removed and "lostCamera" queued.
  int pingCamera(const std::string& uuid, bool& alive);
  // After "quit": every timer stopped, every registry emptied.
  int removeAllCameras();

  // Operations on one managed camera.
  int setFullTimeRec(const std::string& uuid, const FullTimeRecParams& params, std::string& status);
  int setZonesMap(const std::string& uuid, const ZoneMap& zones);
  int saveSupport(const std::string& uuid, const std::string& path, std::string& status);
  int saveJpegSnapshot(const std::string& uuid, int resolution, const std::string& path, std::string& status);
  int getCameraStat(const std::string& uuid, CameraStat& stat);
  // JSON array of {"uuid", "host"} objects in uuid order.
  int listCameras(std::string& json);
  // Motion analysis paused around each of the three.
  int updateConfigFile(const std::string& uuid, ConfigValueMap& values, bool writeToFlash,
                       std::string& ntpProbeStatus, std::string& status);
  int updateFirmware(const std::string& uuid, const std::string& file, std::string& status);
  int rebootCamera(const std::string& uuid);

  // Motion pipeline.
  int getMotionData(const std::string& uuid, MvFrame& frame);
  int analyzeMotion(const std::string& uuid);
  int setMotionNotify(const std::string& uuid, bool enabled);

 private:
  // Tests reach the registries and the timers through it.
  friend class NvrApiTestAccess;
  NvrApi_impl* impl_;
};

#endif  // QRVN_NVR_CORE_NVR_API_H
