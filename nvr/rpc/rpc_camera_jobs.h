// The controller's camera requests, each a job on WorkQueue1 that calls one
// operation of NvrApi (or, for "liveFeed", of EvostreamManager) and sends
// its outcome as a reply of its own: "listCameras", "addCamera",
// "removeCamera", "camStat", "getCameraMotion", "updateFw", "liveFeed",
// "cameraConfigFile", "jpeg" and "supp". "quit" (remove every camera) and
// "rebootCamera" send nothing.
//
// Every job holds copies of the request's values; the pointers (transport,
// NvrApi, EvostreamManager) and the nvrId and tag texts belong to the
// start-up routine and outlive every job. run() gives 0 when the reply was
// delivered (or, for the two silent jobs, the operation succeeded) and -1
// otherwise; an undelivered reply is fatal for the daemon. A failed camera
// operation reaches the controller through the reply's "status", except
// where a job says it sends no reply.
#ifndef QRVN_NVR_RPC_CAMERA_JOBS_H
#define QRVN_NVR_RPC_CAMERA_JOBS_H

#include <stdint.h>

#include <string>

#include "nvr/camconfig/camera_config_value.h"
#include "nvr/camera/camera_api.h"
#include "nvr/rpc_link/rpc_message.h"
#include "nvr/runtime/workqueue_job.h"

class EvostreamManager;
class NvrApi;

// What every job on one managed camera holds: where its reply goes, the
// facade and the camera's uuid.
class RpcCameraJob : public IJobRoutine {
 protected:
  RpcCameraJob(const RpcReplyTo& to, NvrApi* nvrApi, const std::string& uuid) : to_(to), nvrApi_(nvrApi), uuid_(uuid) {}

  RpcReplyTo to_;
  NvrApi* nvrApi_;
  std::string uuid_;
};

// "listCameras": the managed cameras as an array of {"uuid", "host"}. No
// reply when the list cannot be made or is not JSON.
class RpcJsonActionListCameras : public IJobRoutine {
 public:
  RpcJsonActionListCameras(const RpcReplyTo& to, NvrApi* nvrApi) : to_(to), nvrApi_(nvrApi) {}
  std::string getMeta() const override { return "listCameras"; }
  int32_t run() override;

 private:
  RpcReplyTo to_;
  NvrApi* nvrApi_;
};

// "addCamera": connects and registers the camera, then replies with what the
// connect learned (also after a failure: what was learned so far).
class RpcJsonActionAddCamera : public IJobRoutine {
 public:
  // request holds the request's uuid, host, port, user, pass, publicKey,
  // ntpServer and rtspPortOverride; the job adds the nvrId, tag and web port.
  RpcJsonActionAddCamera(const RpcReplyTo& to, NvrApi* nvrApi, const std::string& tag, int webPort,
                         const CameraAddParams& request)
      : to_(to), nvrApi_(nvrApi), tag_(tag), webPort_(webPort), request_(request) {}
  std::string getMeta() const override { return "addCamera " + request_.uuid; }
  int32_t run() override;

 private:
  RpcReplyTo to_;
  NvrApi* nvrApi_;
  const std::string& tag_;
  int webPort_;
  CameraAddParams request_;
};

// "removeCamera", "updateFw", "jpeg" and "supp": one operation on one
// camera, replied as {"uuid", "status"}.
class RpcJsonActionRemoveCamera : public RpcCameraJob {
 public:
  RpcJsonActionRemoveCamera(const RpcReplyTo& to, NvrApi* nvrApi, const std::string& uuid)
      : RpcCameraJob(to, nvrApi, uuid) {}
  std::string getMeta() const override { return "removeCamera " + uuid_; }
  int32_t run() override;
};

class RpcJsonActionUpdateCameraFw : public RpcCameraJob {
 public:
  // file: the local path of the firmware image.
  RpcJsonActionUpdateCameraFw(const RpcReplyTo& to, NvrApi* nvrApi, const std::string& uuid, const std::string& file)
      : RpcCameraJob(to, nvrApi, uuid), file_(file) {}
  std::string getMeta() const override { return "updateFw " + uuid_; }
  int32_t run() override;

 private:
  std::string file_;
};

class RpcJsonActionSaveJpegSnapshot : public RpcCameraJob {
 public:
  // saveTo: the local path of the snapshot; resolution: the channel, 0 to 3.
  RpcJsonActionSaveJpegSnapshot(const RpcReplyTo& to, NvrApi* nvrApi, const std::string& uuid,
                                const std::string& saveTo, int32_t resolution)
      : RpcCameraJob(to, nvrApi, uuid), saveTo_(saveTo), resolution_(resolution) {}
  std::string getMeta() const override { return "saveJpegSnapshot " + uuid_; }
  int32_t run() override;

 private:
  std::string saveTo_;
  int32_t resolution_;
};

class RpcJsonActionSaveSupport : public RpcCameraJob {
 public:
  // saveTo: the local path of the support archive.
  RpcJsonActionSaveSupport(const RpcReplyTo& to, NvrApi* nvrApi, const std::string& uuid, const std::string& saveTo)
      : RpcCameraJob(to, nvrApi, uuid), saveTo_(saveTo) {}
  std::string getMeta() const override { return "saveSupport " + uuid_; }
  int32_t run() override;

 private:
  std::string saveTo_;
};

// "camStat": the camera's load and network figures. No reply when they
// cannot be read (an unknown camera included).
class RpcJsonActionGetCameraStat : public RpcCameraJob {
 public:
  RpcJsonActionGetCameraStat(const RpcReplyTo& to, NvrApi* nvrApi, const std::string& uuid)
      : RpcCameraJob(to, nvrApi, uuid) {}
  std::string getMeta() const override { return "camStat " + uuid_; }
  int32_t run() override;
};

// "getCameraMotion": the camera's latest motion reading. No reply when there
// is none (an unknown camera included) or it cannot be encoded.
class RpcJsonActionGetCameraMotion : public RpcCameraJob {
 public:
  RpcJsonActionGetCameraMotion(const RpcReplyTo& to, NvrApi* nvrApi, const std::string& uuid)
      : RpcCameraJob(to, nvrApi, uuid) {}
  std::string getMeta() const override { return "getCameraMotion " + uuid_; }
  int32_t run() override;
};

// "liveFeed": cmd "open" (exactly) opens the channel's live HLS (hlsNeeded
// non-zero) or RTMP access; any other cmd closes it. Replies "feedName" and
// "rpc.sts.ok" or "rpc.sts.ErrorEvostream", whatever the manager's reason.
class RpcJsonActionLiveFeed : public IJobRoutine {
 public:
  RpcJsonActionLiveFeed(const RpcReplyTo& to, EvostreamManager* evoManager, const std::string& uuid,
                        int32_t resolution, const std::string& cmd, int32_t hlsNeeded)
      : to_(to), evoManager_(evoManager), uuid_(uuid), resolution_(resolution), cmd_(cmd), hlsNeeded_(hlsNeeded) {}
  std::string getMeta() const override { return "liveFeed " + uuid_; }
  int32_t run() override;

 private:
  RpcReplyTo to_;
  EvostreamManager* evoManager_;
  std::string uuid_;
  int32_t resolution_;
  std::string cmd_;
  int32_t hlsNeeded_;
};

// "cameraConfigFile": applies the parameters to the camera's configuration
// and, on success, replies with every writable parameter in name order (the
// request's values and the camera's current ones).
class RpcJsonActionUpdateCameraConfigFile : public RpcCameraJob {
 public:
  RpcJsonActionUpdateCameraConfigFile(const RpcReplyTo& to, NvrApi* nvrApi, const std::string& uuid,
                                      const ConfigValueMap& parameters, bool writeToFlash)
      : RpcCameraJob(to, nvrApi, uuid), parameters_(parameters), writeToFlash_(writeToFlash) {}
  std::string getMeta() const override { return "cameraConfigFile " + uuid_; }
  int32_t run() override;

 private:
  ConfigValueMap parameters_;
  bool writeToFlash_;
};

// "quit": releases every managed camera. Sends nothing.
class RpcJsonActionRemoveAllCameras : public IJobRoutine {
 public:
  explicit RpcJsonActionRemoveAllCameras(NvrApi* nvrApi) : nvrApi_(nvrApi) {}
  std::string getMeta() const override { return "removeAllCameras"; }
  int32_t run() override;

 private:
  NvrApi* nvrApi_;
};

// "rebootCamera". Sends nothing.
class RpcJsonActionRebootCamera : public IJobRoutine {
 public:
  RpcJsonActionRebootCamera(NvrApi* nvrApi, const std::string& uuid) : nvrApi_(nvrApi), uuid_(uuid) {}
  std::string getMeta() const override { return "rebootCamera " + uuid_; }
  int32_t run() override;

 private:
  NvrApi* nvrApi_;
  std::string uuid_;
};

#endif  // QRVN_NVR_RPC_CAMERA_JOBS_H
