// The camera handle's forwarders and the helpers every camera operation
// shares: state checks and the opening of a command-session operation,
// invalidation, the streamer's files and its restart, the video restart
// gate, shell quoting, trimming and remote commands with their exit status.
// The maintenance operations forward from camera_api_maintenance.cpp.
#include "nvr/camera/camera_api.h"

#include <ctype.h>

#include <vector>

#include "nvr/camera/camera_api_impl.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"

namespace {

// The streamer's first file appears some time after the restart command
// returned; looking at once would only cost a round trip.
const int kStreamerSettleMs = 50;

}  // namespace

const char* const kSnapshotFiles[4] = {"/tmp/ch00.jpeg", "/tmp/ch01.jpeg", "/tmp/ch02.jpeg", "/tmp/ch03.jpeg"};
const char* const kMotionFile = "/tmp/mv_data";

CameraApiSSH::CameraApiSSH(const CameraAddParams& params, CameraInfo& info, bool& ok, std::string& status,
                           const CameraTimings& timings)
    : impl_(new CameraApiSSH_impl(params, info, ok, status, timings)) {}

CameraApiSSH::~CameraApiSSH() {
  delete impl_;
  impl_ = nullptr;
}

int CameraApiSSH::getHost(std::string& host) const {
  host = impl_->host();
  return 0;
}

int CameraApiSSH::ping(bool& alive) { return impl_->ping(alive); }

int CameraApiSSH::getMotion(MvData& grid) { return impl_->getMotion(grid); }

int CameraApiSSH::getStat(CameraStat& stat) { return impl_->getStat(stat); }

int CameraApiSSH::updateConfigFile(ConfigValueMap& values, bool writeToFlash, std::string& ntpProbeStatus,
                                   std::string& status) {
  return impl_->updateConfigFile(values, writeToFlash, ntpProbeStatus, status);
}

// Members close in reverse declaration order: ping, motion, then command
// session, each SFTP before its session before its socket.
CameraApiSSH_impl::~CameraApiSSH_impl() {}

bool CameraApiSSH_impl::checkInitialised() const {
  if (initialised_.load()) return true;
  LOG_ERROR("Camera not initialized" << uuidTail());
  return false;
}

bool CameraApiSSH_impl::checkAlive() const {
  if (alive_.load()) return true;
  LOG_ERROR("Camera not alive" << uuidTail());
  return false;
}

bool CameraApiSSH_impl::checkNotRebooting() const {
  if (!rebooting_.load()) return true;
  LOG_ERROR("Camera is about to reboot" << uuidTail());
  return false;
}

bool CameraApiSSH_impl::checkUsable(std::string& status) const {
  status = kStsErrorCameraNotManagedByThisNvr;
  if (!checkAlive()) return false;
  status = kStsErrorCameraRebooting;
  return checkNotRebooting();
}

bool CameraApiSSH_impl::openCommandOperation(std::string& status, std::unique_ptr<AutoLock>& hold,
                                             const char* argumentError) {
  hold.reset();
  status = kStsErrorUnspecified;
  if (!checkInitialised()) return false;
  if (argumentError) {
    LOG_ERROR(argumentError << uuidTail());
    return false;
  }
  if (!checkUsable(status)) return false;
  hold.reset(new AutoLock(commandSessionLock_));
  if (checkUsable(status)) return true;
  hold.reset();
  return false;
}

void CameraApiSSH_impl::invalidate() {
  alive_.store(false);
  cmd_.context.invalidated.store(true);
  motion_.context.invalidated.store(true);
  ping_.context.invalidated.store(true);
}

int CameraApiSSH_impl::execChecked(CameraSshSession& session, const std::string& command, std::string* out,
                                   int& exitStatus, int budgetMs) {
  exitStatus = -1;
  int rc = sshExecStatus(session.context, command, out, nullptr, exitStatus, budgetMs);
  if (rc != 0) return rc;  // the SSH layer logged the failed step
  if (exitStatus == 0) return 0;
  LOG_ERROR("Remote command failed, exit=" << exitStatus << ", cmd=" << command << uuidTail());
  return 1;
}

const std::vector<std::string>& streamerFiles() {
  static const std::vector<std::string> files(
      {kSnapshotFiles[0], kSnapshotFiles[1], kSnapshotFiles[2], kSnapshotFiles[3], kMotionFile});
  return files;
}

int CameraApiSSH_impl::restartStreamerAndWait(const std::string& command, int budgetMs, std::string& status) {
  status = kStsErrorSsh;
  if (sshExec(cmd_.context, command, nullptr, nullptr, budgetMs) != 0) {
    LOG_ERROR("sshExec failure" << uuidTail());
    return -1;
  }
  sleepMs(kStreamerSettleMs);
  if (sftpWaitForFilesExist(cmd_.context, cmd_.sftp, streamerFiles(), timings_.streamerFilesMs) != 0) {
    LOG_ERROR("sftpWaitForFilesExist timeout, you may see a many red messages below" << uuidTail());
    return -1;
  }
  return 0;
}

void VideoRestartGate::pass(struct timespec& openedAt) {
  AutoLock wait(mutex_);
  openedAt = openedAt_;
}

VideoRestartGate::Closed::Closed(VideoRestartGate* gate) : gate_(gate) {
  if (gate_) gate_->mutex_.lock();
}

VideoRestartGate::Closed::~Closed() {
  if (!gate_) return;
  monotonicNow(gate_->openedAt_);
  gate_->mutex_.unlock();
}

std::string shellQuote(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string& rtrim(std::string& text) {
  size_t end = text.size();
  while (end > 0 && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  text.erase(end);
  return text;
}

std::string& trim(std::string& text) {
  rtrim(text);
  size_t begin = 0;
  while (begin < text.size() && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  text.erase(0, begin);
  return text;
}
