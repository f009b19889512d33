// The camera object proper behind the CameraApiSSH handle (camera_api.h).
// Private to the camera library: its units are split by concern
// (camera_api.cpp, camera_api_connect.cpp, camera_api_liveness.cpp,
// camera_api_config.cpp, camera_api_maintenance.cpp) and share this class.
//
// Locks, in this order: the command session's lock is held for a whole
// configuration update, statistics read or maintenance operation; a
// configuration update that restarts the video service also closes the
// video restart gate, which motion reads pass through. The ping and motion
// sessions need no lock: their single-flight guards are the two atomic busy
// flags. The flags initialised, alive and rebooting are atomics read
// without a lock.
#ifndef QRVN_NVR_CAMERA_API_IMPL_H
#define QRVN_NVR_CAMERA_API_IMPL_H

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "nvr/camera/camera_api.h"
#include "nvr/runtime/common_pthread.h"
#include "nvr/ssh/libssh2_api.h"

// One SSH connection of a camera. Members are declared in the order they are
// opened and destroyed in the reverse order: the SFTP instance before the
// session, the session before its context, the context before the socket.
struct CameraSshSession {
  CameraSshSession() : socket(-1), sftp(nullptr) {}
  CameraSshSession(const CameraSshSession&) = delete;
  CameraSshSession& operator=(const CameraSshSession&) = delete;

  int socket;
  std::unique_ptr<AutoSocket> socketOwner;
  SshSessionContext context;
  std::unique_ptr<AutoSshSession> sessionOwner;
  LIBSSH2_SFTP* sftp;  // command and motion sessions only
  std::unique_ptr<AutoSftpSession> sftpOwner;
};

// Counter readings of the previous statistics call.
struct CameraStatState {
  bool haveSample = false;
  uint64_t prevUser = 0, prevNice = 0, prevSystem = 0, prevIdle = 0;  // low 32 bits
  uint64_t prevRx = 0, prevTx = 0;                                    // low 32 bits
  uint64_t rxBase = 0, txBase = 0;
  uint32_t rxWraps = 0, txWraps = 0;
  struct timespec prevTime = {0, 0};
};

// Holds motion reads back while the video service restarts, and tells each
// read when it last opened, so that the restart's time is not counted as
// motion data lost.
class VideoRestartGate {
 public:
  VideoRestartGate() : openedAt_{0, 0} {}
  VideoRestartGate(const VideoRestartGate&) = delete;
  VideoRestartGate& operator=(const VideoRestartGate&) = delete;

  // Waits while the gate is closed; openedAt receives the monotonic time it
  // last opened ({0, 0} when it never closed).
  void pass(struct timespec& openedAt);

  // Keeps the gate closed from construction to destruction; a null gate
  // (the connect, before any read can run) is not closed at all.
  class Closed {
   public:
    explicit Closed(VideoRestartGate* gate);
    ~Closed();
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;

   private:
    VideoRestartGate* gate_;
  };

 private:
  AutoMutex mutex_;
  struct timespec openedAt_;  // Guarded by mutex_
};

class CameraApiSSH_impl {
 public:
  // The connect (camera_api_connect.cpp); see CameraApiSSH's constructor.
  CameraApiSSH_impl(const CameraAddParams& params, CameraInfo& info, bool& ok, std::string& status,
                    const CameraTimings& timings);
  ~CameraApiSSH_impl();
  CameraApiSSH_impl(const CameraApiSSH_impl&) = delete;
  CameraApiSSH_impl& operator=(const CameraApiSSH_impl&) = delete;

  // camera_api_liveness.cpp
  int ping(bool& alive);
  int getMotion(MvData& grid);
  // One motion download on the motion session; also called by the connect
  // before the object is initialised. 0, 1 busy, -1.
  int readMotionData(MvData& grid);
  int getStat(CameraStat& stat);

  // camera_api_config.cpp
  int updateConfigFile(ConfigValueMap& values, bool writeToFlash, std::string& ntpProbeStatus,
                       std::string& status);
  // The update itself, on the command session. enforce forces the
  // recorder's settings, always saves and restarts and takes no lock (the
  // connect); otherwise the caller holds the command session's lock.
  int updateConfigFileInternal(ConfigValueMap& values, ConfigValueMap& readOnlyValues, bool enforce,
                               bool writeToFlash, std::string& ntpProbeStatus, std::string& status);

  // camera_api_maintenance.cpp
  int reboot();
  int getSupportInfo(const std::string& saveTo, std::string& status);
  int getSnapshot(int resolution, const std::string& saveTo, std::string& status);
  int updateFirmware(const std::string& file, std::string& status);

  const std::string& host() const { return host_; }

  // ---- Helpers shared by the operations ----

  // The state checks in their usual order, each logging its message with
  // the uuid: "Camera not initialized", "Camera not alive", "Camera is about
  // to reboot". false when refused.
  bool checkInitialised() const;
  bool checkAlive() const;
  bool checkNotRebooting() const;
  // checkAlive and checkNotRebooting with the matching status text
  // ("rpc.sts.ErrorCameraNotManagedByThisNvr", "rpc.sts.ErrorCameraRebooting").
  bool checkUsable(std::string& status) const;
  // The opening of every operation on the command session: status
  // "rpc.sts.ErrorUnspecified", checkInitialised, then argumentError when
  // given (the operation's refused argument, logged with the uuid, status
  // unchanged), checkUsable, the command session's lock (taken into hold)
  // and checkUsable again under it. false when refused; hold is then empty.
  bool openCommandOperation(std::string& status, std::unique_ptr<AutoLock>& hold,
                            const char* argumentError = nullptr);
  // Marks the camera lost for good: alive false and all three sessions
  // invalidated, so every further remote call fails at once. Any thread.
  void invalidate();
  // Runs command on session (stdout kept when out is given, stderr
  // discarded) and reads its exit status within budgetMs: 0 when it exited
  // 0 (libssh2 reports a missing status as 0); the channel step's negative
  // result when it did not run or its output was not read; 1, logged, when
  // it exited non-zero (the code in exitStatus).
  int execChecked(CameraSshSession& session, const std::string& command, std::string* out, int& exitStatus,
                  int budgetMs);
  // Runs command on the command session (output discarded, budgetMs), then
  // waits up to timings_.streamerFilesMs until the streamer's files all
  // exist again: 0, or -1 with status "rpc.sts.ErrorSsh" after logging
  // "sshExec failure" or "sftpWaitForFilesExist timeout, ...". The caller
  // holds the lock.
  int restartStreamerAndWait(const std::string& command, int budgetMs, std::string& status);
  // ", uuid=" + uuid: the tail of every message.
  std::string uuidTail() const { return ", uuid=" + uuid_; }

 private:
  // Steps of the connect (camera_api_connect.cpp), each true when passed.
  bool openSessions(const CameraAddParams& params, CameraInfo& info, std::string& status);
  bool checkIdentity(const CameraAddParams& params, CameraInfo& info, std::string& status);
  bool claimSlot(const CameraAddParams& params, CameraInfo& info, std::string& status);
  bool completeConnect(const CameraAddParams& params, CameraInfo& info, std::string& status);
  // The restart of the video service after an update (camera_api_config.cpp).
  int restartVideo(const std::string& liveScript, bool ntp, ConfigValueMap& values, bool enforce,
                   std::string& ntpProbeStatus, std::string& status);

  const CameraTimings timings_;
  std::atomic<bool> initialised_;
  const std::string uuid_;
  const std::string host_;
  std::string pingCommand_;  // written by the connect only, read by pings afterwards
  std::atomic<bool> alive_;
  std::atomic<bool> rebooting_;
  std::atomic<bool> pingBusy_;
  std::atomic<bool> motionBusy_;
  const size_t firmwareMaxBytes_;
  CameraInfo info_;  // copy taken at the end of a successful connect
  AutoMutex commandSessionLock_;  // guards cmd_ and stat_ once the object is shared
  VideoRestartGate videoRestartGate_;
  CameraSshSession cmd_;
  CameraSshSession motion_;
  struct timespec lastMotionSuccess_;  // motion reads only (single-flight)
  bool firstMotionReadPending_;
  CameraSshSession ping_;
  CameraStatState stat_;  // Guarded by commandSessionLock_
};

// The files the camera's streamer keeps writing while it runs: the JPEG
// snapshot of each of its four channels and the motion grid.
extern const char* const kSnapshotFiles[4];
extern const char* const kMotionFile;
// All five of them.
const std::vector<std::string>& streamerFiles();

// The value as one single-quoted word of the camera's shell: every byte
// reaches the program unchanged ("'" inside becomes '\'').
std::string shellQuote(const std::string& value);
// Erase trailing (rtrim) or both ends' (trim) white space in place.
std::string& rtrim(std::string& text);
std::string& trim(std::string& text);

#endif  // QRVN_NVR_CAMERA_API_IMPL_H
