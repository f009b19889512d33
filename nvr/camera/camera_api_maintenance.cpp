// Maintenance of a connected camera: reboot, support bundle, JPEG snapshot
// and firmware update, all on the command session under its lock.
//
// A reboot and a started flash mark the object rebooting; from then on every
// operation but the ping refuses. The firmware update stops the camera's
// streamer (init table without it, init told to re-read it, the running one
// ended) to free the camera for the image, and brings it back whenever the
// flash surely did not start: after a rejected image as the caller's answer
// depends on it; after a failed upload or check, or a flash command that
// exited with a failure, as best effort. The
// image is checked only once the camera's scp has written, closed and
// acknowledged all of it, and is stored readable by the camera user only.
// Local files are reported stored only once written whole and closed.
#include <vector>

#include "nvr/camera/camera_api.h"
#include "nvr/camera/camera_api_impl.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/fs_helpers.h"
#include "nvr/runtime/rpc_status.h"

namespace {

const int kCommandBudgetMs = 5000;
const int kSupportBudgetMs = 30000;
const int kDownloadBudgetMs = 5000;
const int kUploadBudgetMs = 60000;
const int kUploadFinishBudgetMs = 10000;
const int kStreamerBudgetMs = 20000;
const int kStreamerSettleMs = 50;
const int kLocalFileMode = 0666;
const int kRemoteImageMode = 0600;

const char* const kRebootCommand = "reboot";
const char* const kSupportRemoveCommand = "rm /tmp/lumo.sup";
const char* const kSupportCommand = "support /tmp/tmpdir /tmp/lumo.sup";
const char* const kSupportBundle = "/tmp/lumo.sup";
const char* const kSnapshots[] = {"/tmp/ch00.jpeg", "/tmp/ch01.jpeg", "/tmp/ch02.jpeg", "/tmp/ch03.jpeg"};
const char* const kRemoteImage = "/tmp/fwupdate.bin";
const char* const kStopStreamerCommand =
    "cp /etc/inittab /tmp/inittab_orig && grep -v qrvn-streamer /etc/inittab > /tmp/inittab && "
    "cp /tmp/inittab /etc/inittab && kill -1 1 && qrvn-streamer -k";
const char* const kRestoreStreamerCommand = "cp /tmp/inittab_orig /etc/inittab && kill -1 1 && qrvn-streamer -k";
const char* const kCheckImageCommand = "fwupdate -c";
const char* const kFlashCommand = "fwupdate -m";

// Stores a download at a local path: 0, or -1 when it was not stored whole.
int storeLocal(const std::string& path, const ByteBuffer& data) {
  bool opened = false;
  return writeWholeFile(path, data.data(), data.size(), kLocalFileMode, opened);
}

// Puts the saved init table back and has init start the streamer, then
// waits until its five files exist again: 0, or -1 with status
// "rpc.sts.ErrorSsh".
int restoreStreamer(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& uuidTail,
                    std::string& status) {
  status = kStsErrorSsh;
  if (sshExec(context, kRestoreStreamerCommand, nullptr, nullptr, kCommandBudgetMs) != 0) {
    LOG_ERROR("sshExec failure" << uuidTail);
    return -1;
  }
  sleepMs(kStreamerSettleMs);
  if (sftpWaitForFilesExist(context, sftp, streamerFiles(), kStreamerBudgetMs) != 0) {
    LOG_ERROR("sftpWaitForFilesExist timeout, you may see a many red messages below" << uuidTail);
    return -1;
  }
  return 0;
}

}  // namespace

int CameraApiSSH::reboot() { return impl_->reboot(); }

int CameraApiSSH::getSupportInfo(const std::string& saveTo, std::string& status) {
  return impl_->getSupportInfo(saveTo, status);
}

int CameraApiSSH::getSnapshot(int resolution, const std::string& saveTo, std::string& status) {
  return impl_->getSnapshot(resolution, saveTo, status);
}

int CameraApiSSH::updateFirmware(const std::string& file, std::string& status) {
  return impl_->updateFirmware(file, status);
}

int CameraApiSSH_impl::reboot() {
  std::string status;  // the reboot reports no status text
  if (!checkInitialised() || !checkUsable(status)) return -1;
  AutoLock hold(cmd_.lock);
  if (!checkUsable(status)) return -1;
  int rc = sshExec(cmd_.context, kRebootCommand, nullptr, nullptr, kCommandBudgetMs);
  if (rc != 0) {
    LOG_ERROR("sshExec failure, res=" << rc << uuidTail());
    return -1;
  }
  rebooting_.store(true);
  return 0;
}

int CameraApiSSH_impl::getSupportInfo(const std::string& saveTo, std::string& status) {
  status = kStsErrorUnspecified;
  if (!checkInitialised() || !checkUsable(status)) return -1;
  AutoLock hold(cmd_.lock);
  if (!checkUsable(status)) return -1;

  // A camera without an old bundle fails the rm; that counts as removed.
  status = kStsErrorSsh;
  int rc = sshExec(cmd_.context, kSupportRemoveCommand, nullptr, nullptr, kCommandBudgetMs);
  if (rc != 0) {
    LOG_ERROR("Failed to remove old support info, res=" << rc << uuidTail());
    return -1;
  }
  rc = sshExec(cmd_.context, kSupportCommand, nullptr, nullptr, kSupportBudgetMs);
  if (rc != 0) {
    LOG_ERROR("Failed to generate support info, res=" << rc << uuidTail());
    return -1;
  }
  ByteBuffer bundle;
  AutoScpRecv download(cmd_.context, bundle, kSupportBundle, kDownloadBudgetMs, rc);
  if (rc != 0) {
    LOG_ERROR("AutoScpRecv failure, res=" << rc << uuidTail());
    return -1;
  }
  status = kStsErrorIoHdd;
  if (storeLocal(saveTo, bundle) != 0) {
    LOG_ERROR("Failed to store camera support info into file=" << saveTo << uuidTail());
    return -1;
  }
  return 0;
}

int CameraApiSSH_impl::getSnapshot(int resolution, const std::string& saveTo, std::string& status) {
  status = kStsErrorUnspecified;
  if (!checkInitialised()) return -1;
  if (static_cast<unsigned>(resolution) > 3) {
    LOG_ERROR("Invalid resolution requested" << uuidTail());
    return -1;
  }
  if (!checkUsable(status)) return -1;
  AutoLock hold(cmd_.lock);
  if (!checkUsable(status)) return -1;

  status = kStsErrorSsh;
  ByteBuffer jpeg;
  int rc = sftpWaitAndMoveDown(cmd_.context, cmd_.sftp, kSnapshots[resolution], jpeg, kDownloadBudgetMs);
  if (rc != 0) {
    LOG_ERROR("sftpWaitAndMoveDown failure, res=" << rc << uuidTail());
    return -1;
  }
  status = kStsErrorIoHdd;
  if (storeLocal(saveTo, jpeg) != 0) {
    LOG_ERROR("Failed to store JPEG snapshot into file=" << saveTo << uuidTail());
    return -1;
  }
  return 0;
}

int CameraApiSSH_impl::updateFirmware(const std::string& file, std::string& status) {
  status = kStsErrorUnspecified;
  if (!checkInitialised() || !checkUsable(status)) return -1;
  AutoLock hold(cmd_.lock);
  if (!checkUsable(status)) return -1;

  status = kStsErrorIoHdd;
  ByteBuffer image;
  bool opened = false;
  int rc = readWholeFile(file, image, opened);
  if (!opened) {
    LOG_ERROR("Failed to open firmware file" << uuidTail());
    return -1;
  }
  if (rc != 0 || image.empty()) {
    LOG_ERROR("stringsteam::rdbuf failure" << uuidTail());
    return -1;
  }

  status = kStsErrorSsh;
  if (sshExec(cmd_.context, kStopStreamerCommand, nullptr, nullptr, kCommandBudgetMs) != 0) {
    LOG_ERROR("sshExec failure" << uuidTail());
    return -1;
  }
  // From here on the streamer is stopped: every way out but the flash
  // brings it back.
  std::string ignored;
  {
    AutoScpSend upload(cmd_.context, image, kRemoteImage, kRemoteImageMode, kUploadBudgetMs, rc);
    if (rc == 0) rc = upload.finish(kUploadFinishBudgetMs);
  }
  if (rc != 0) {
    LOG_ERROR("AutoScpSend failure, res=" << rc << uuidTail());
    restoreStreamer(cmd_.context, cmd_.sftp, uuidTail(), ignored);
    return -1;
  }
  std::string out;
  std::string err;
  int exitStatus = -1;
  if (sshExecStatus(cmd_.context, kCheckImageCommand, &out, &err, exitStatus, kCommandBudgetMs) != 0) {
    LOG_ERROR("sshExec failure" << uuidTail());
    restoreStreamer(cmd_.context, cmd_.sftp, uuidTail(), ignored);
    return -1;
  }
  // A good image passes silently and with exit status 0.
  if (!out.empty() || !err.empty() || exitStatus != 0) {
    if (restoreStreamer(cmd_.context, cmd_.sftp, uuidTail(), status) != 0) return -1;
    status = kStsErrorFirmwareImageCorrupt;
    LOG_ERROR("Invalid firmware image" << uuidTail());
    return -1;
  }
  // A flash command that did not finish may still be writing the flash: the
  // streamer stays stopped. One that exited with a failure has given up.
  if (sshExecStatus(cmd_.context, kFlashCommand, nullptr, nullptr, exitStatus, kCommandBudgetMs) != 0) {
    LOG_ERROR("sshExec failure" << uuidTail());
    return -1;
  }
  if (exitStatus != 0) {
    LOG_ERROR("Firmware flash failure, exit=" << exitStatus << uuidTail());
    restoreStreamer(cmd_.context, cmd_.sftp, uuidTail(), ignored);
    return -1;
  }
  rebooting_.store(true);
  return 0;
}
