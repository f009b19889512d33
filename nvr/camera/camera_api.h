// The camera object: one per managed camera. Its constructor connects to the
// camera over three SSH sessions, proves the camera is a supported model and
// firmware, claims the camera's management slot for this NVR, writes the
// settings the recorder needs and reads the first motion grid. Afterwards it
// serves every operation on the camera, each bounded by its own budgets.
//
// Threads: the connect runs on one worker before the object is shared. Once
// shared, ping, motion reads and the command-session operations may run at
// the same time on different workers; each SSH session has its own lock and
// ping and motion reads are single-flight through busy flags.
#ifndef QRVN_NVR_CAMERA_API_H
#define QRVN_NVR_CAMERA_API_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "nvr/camconfig/camera_config_value.h"
#include "nvr/camera/mv_data.h"
#include "nvr/ssh/camera_remote.h"

// What the "addCamera" job asks for; read only by the connect.
struct CameraAddParams {
  std::string uuid;       // the controller's id of the camera; tail of every message
  std::string host;       // host name or IPv4 address of all three SSH connections
  int port = 22;          // SSH port
  std::string user;       // SSH user
  std::string pass;       // SSH password
  std::string publicKey;  // expected MD5 host-key fingerprint; empty: accept any
  std::string nameFrom;   // this daemon's nvrId, written into the management slot
  std::string tag;        // this daemon's setup name, written into the management slot
  int webPort = 0;        // the controller's web port, part of the slot's address
  std::string ntpServer;  // empty: this daemon's own address as the camera sees it
  int rtspPortOverride = 0;  // 0: the camera's own RTSP port (not read by the connect)
  size_t firmwareMaxBytes = kFirmwareMaxBytesDefault;  // largest local image updateFirmware reads
};

// What a connect learns. The connect resets the fields it fills and sets them
// step by step, so after a failure it holds what was learned so far.
struct CameraInfo {
  std::string nvrIpSeenByCam;  // our IPv4 address on the SSH connection, dotted
  std::string publicKey;       // camera host-key MD5 fingerprint "aa:bb:..."
  std::string model;           // board name
  std::string firmware;        // firmware version text
  int build = -1;              // firmware build number; -1 unset
  std::string mac;             // "eth0" MAC as the camera prints it
  int mvWidth = -1;            // motion grid columns; -1 unset
  int mvHeight = -1;           // motion grid rows; -1 unset
  bool rtspAuth = false;       // the RTSP server requires a login
  std::string rtspUser;
  std::string rtspPass;
  int rtspPort = -1;           // -1 unset
  std::string ntpProbeStatus;  // "ntp.sts.*" of the connect's probe; empty when none ran
};

// A camera's load: percentages, "eth0" byte counts since the object's first
// statistics call (32-bit wraps counted) and rates since the previous call.
struct CameraStat {
  int cpuUsage = 0;
  int memUsage = 0;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  uint64_t downBps = 0;
  uint64_t upBps = 0;
};

// The camera object's time budgets in ms (the most one step may take before
// it gives up) and its motion-loss limit. The defaults are the real ones;
// tests shorten them to reach a budget's end without waiting it out.
struct CameraTimings {
  int handshakeMs = 30000;  // the three SSH handshakes, run together
  // One short remote command: identity reads, slot claim, ping, live
  // change, NTP probe, reboot, the streamer's stop and restore, the flash.
  int commandMs = kCameraCommandBudgetMs;
  int fileMs = 5000;           // one file transfer: configuration, counters, snapshot, support bundle
  int motionReadMs = 5000;     // one motion-grid read, which waits for the camera's next grid
  int motionLossMs = 15000;    // motion data unreadable for longer than this ends the camera object
  int flashSaveMs = 20000;     // saving the configuration to flash
  int videoRestartMs = 20000;  // the video service's restart script
  int streamerFilesMs = 20000;  // the streamer's five files reappearing after a restart
  int supportBundleMs = 30000;  // the camera making its support bundle
};

class CameraApiSSH_impl;

// The handle the registry and the jobs share (through std::shared_ptr); it
// forwards every operation to its implementation object. Never copied.
class CameraApiSSH {
 public:
  // Connects (blocking, seconds). ok is true only when the camera passed
  // every step; status is then "rpc.sts.ok", otherwise the failing step's
  // "rpc.sts.*" text. An object whose ok is false may only be destroyed.
  // Every step, then and later, keeps to timings.
  CameraApiSSH(const CameraAddParams& params, CameraInfo& info, bool& ok, std::string& status,
               const CameraTimings& timings = CameraTimings());
  // Closes the camera's SFTP handles, sessions and sockets, each bounded.
  ~CameraApiSSH();
  CameraApiSSH(const CameraApiSSH&) = delete;
  CameraApiSSH& operator=(const CameraApiSSH&) = delete;

  // The host given at construction; always 0. No lock, no state check.
  int getHost(std::string& host) const;
  // Repeats the management-slot claim on the ping session. 0: done, alive
  // tells the answer (a false one invalidates the camera for good); 1: a
  // ping is already running (alive false); -1: not initialised or not alive.
  int ping(bool& alive);
  // Reads the latest motion grid. 0 with a new grid; 1 when a read is
  // already running (grid untouched); -1 on failure.
  int getMotion(MvData& grid);
  // CPU, memory and "eth0" counters of the camera: 0 or -1.
  int getStat(CameraStat& stat);
  // Applies values (controller names) to the camera's configuration, saves
  // to flash when asked and brings the change into effect; on success the
  // map also holds the current value of every writable parameter. 0 or -1;
  // status is an "rpc.sts.*" text, ntpProbeStatus "ntp.sts.*" or empty.
  int updateConfigFile(ConfigValueMap& values, bool writeToFlash, std::string& ntpProbeStatus,
                       std::string& status);
  // Starts the camera's reboot and marks the object rebooting: 0 or -1.
  int reboot();
  // Has the camera build its support bundle and stores it at saveTo (a new
  // file is created 0666 less the umask; an existing one keeps its owner and
  // mode): 0 or -1.
  int getSupportInfo(const std::string& saveTo, std::string& status);
  // Stores the JPEG snapshot of channel resolution (0 to 3) at saveTo
  // (created as the bundle is): 0 or -1.
  int getSnapshot(int resolution, const std::string& saveTo, std::string& status);
  // Uploads and flashes the firmware image file, marking the object
  // rebooting once the flash started: 0 or -1. The file is read first, and
  // refused before anything reaches the camera unless it is a regular file
  // of 1 to the connect's firmwareMaxBytes bytes.
  int updateFirmware(const std::string& file, std::string& status);

 private:
  CameraApiSSH_impl* impl_;
};

#endif  // QRVN_NVR_CAMERA_API_H
