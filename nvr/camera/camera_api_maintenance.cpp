// Maintenance of a connected camera: reboot, support bundle, JPEG snapshot
// and firmware update, each remote step on the command session under its
// lock.
//
// A reboot and a started flash mark the object rebooting; from then on every
// operation but the ping refuses. The firmware update stops the camera's
// streamer (init table without it, init told to re-read it, the running one
// ended) to free the camera for the image, and brings it back whenever the
// flash surely did not start: after a rejected image as the caller's answer
// depends on it; after a failed upload or check, or a flash command that
// exited with a failure, as best effort. The local image is read and checked
// before anything reaches the camera, and uploaded and checked by the
// sequence the firmware tool uses too (camera_remote.h).
//
// A support bundle or snapshot is downloaded whole into memory and written
// to the local file with the command session's lock still held, so two saves
// of one camera to one path never interleave their emptying and writing.
// Only a regular file is written (a FIFO, a device or a directory is refused
// without waiting, so a bad path never holds the camera); it is reported
// stored only once written whole and closed. The path is the controller's
// choice and the file is for the controller to read: a new one is created as
// any program's would be, 0666 less the daemon's umask, and an existing one
// keeps its owner and mode.
#include <vector>

#include "nvr/camera/camera_api.h"
#include "nvr/camera/camera_api_impl.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/fs_helpers.h"
#include "nvr/runtime/rpc_status.h"

namespace {

const char* const kRebootCommand = "reboot";
const char* const kSupportRemoveCommand = "rm /tmp/lumo.sup";
const char* const kSupportCommand = "support /tmp/tmpdir /tmp/lumo.sup";
const char* const kSupportBundle = "/tmp/lumo.sup";
const char* const kStopStreamerCommand =
    "cp /etc/inittab /tmp/inittab_orig && grep -v qrvn-streamer /etc/inittab > /tmp/inittab && "
    "cp /tmp/inittab /etc/inittab && kill -1 1 && qrvn-streamer -k";
const char* const kRestoreStreamerCommand = "cp /tmp/inittab_orig /etc/inittab && kill -1 1 && qrvn-streamer -k";
const char* const kFlashCommand = "fwupdate -m";

// Stores a download at a local path: 0, or -1 with status
// "rpc.sts.ErrorIoHdd" after logging the path with the reason, then
// "Failed to store <what> into file=".
int storeLocal(const std::string& path, const ByteBuffer& data, const char* what, const std::string& uuidTail,
               std::string& status) {
  bool opened = false;
  std::string reason;
  if (writeWholeFileUmasked(path, data.data(), data.size(), opened, reason) == 0) return 0;
  status = kStsErrorIoHdd;
  LOG_ERROR("File=" << path << " not written: " << reason << uuidTail);
  LOG_ERROR("Failed to store " << what << " into file=" << path << uuidTail);
  return -1;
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
  std::unique_ptr<AutoLock> hold;
  if (!openCommandOperation(status, hold)) return -1;
  int rc = sshExec(cmd_.context, kRebootCommand, nullptr, nullptr, timings_.commandMs);
  if (rc != 0) {
    LOG_ERROR("sshExec failure, res=" << rc << uuidTail());
    return -1;
  }
  rebooting_.store(true);
  return 0;
}

int CameraApiSSH_impl::getSupportInfo(const std::string& saveTo, std::string& status) {
  std::unique_ptr<AutoLock> hold;
  if (!openCommandOperation(status, hold)) return -1;

  // A camera without an old bundle fails the rm; that counts as removed.
  status = kStsErrorSsh;
  int rc = sshExec(cmd_.context, kSupportRemoveCommand, nullptr, nullptr, timings_.commandMs);
  if (rc != 0) {
    LOG_ERROR("Failed to remove old support info, res=" << rc << uuidTail());
    return -1;
  }
  rc = sshExec(cmd_.context, kSupportCommand, nullptr, nullptr, timings_.supportBundleMs);
  if (rc != 0) {
    LOG_ERROR("Failed to generate support info, res=" << rc << uuidTail());
    return -1;
  }
  ByteBuffer bundle;
  {
    // The channel is finished before the local write.
    AutoScpRecv download(cmd_.context, bundle, kSupportBundle, timings_.fileMs, rc);
    if (rc != 0) {
      LOG_ERROR("AutoScpRecv failure, res=" << rc << uuidTail());
      return -1;
    }
  }
  return storeLocal(saveTo, bundle, "camera support info", uuidTail(), status);
}

int CameraApiSSH_impl::getSnapshot(int resolution, const std::string& saveTo, std::string& status) {
  bool valid = static_cast<unsigned>(resolution) <= 3;
  std::unique_ptr<AutoLock> hold;
  if (!openCommandOperation(status, hold, valid ? nullptr : "Invalid resolution requested")) return -1;

  status = kStsErrorSsh;
  ByteBuffer jpeg;
  int rc = sftpWaitAndMoveDown(cmd_.context, cmd_.sftp, kSnapshotFiles[resolution], jpeg, timings_.fileMs);
  if (rc != 0) {
    LOG_ERROR("sftpWaitAndMoveDown failure, res=" << rc << uuidTail());
    return -1;
  }
  return storeLocal(saveTo, jpeg, "JPEG snapshot", uuidTail(), status);
}

int CameraApiSSH_impl::updateFirmware(const std::string& file, std::string& status) {
  // The image is read before the command session is taken: a file that
  // cannot be flashed never holds the camera.
  status = kStsErrorIoHdd;
  ByteBuffer image;
  bool opened = false;
  if (readFirmwareImage(file, firmwareMaxBytes_, image, opened) != 0) {
    LOG_ERROR((opened ? "stringsteam::rdbuf failure" : "Failed to open firmware file") << uuidTail());
    return -1;
  }
  std::unique_ptr<AutoLock> hold;
  if (!openCommandOperation(status, hold)) return -1;

  status = kStsErrorSsh;
  if (sshExec(cmd_.context, kStopStreamerCommand, nullptr, nullptr, timings_.commandMs) != 0) {
    LOG_ERROR("sshExec failure" << uuidTail());
    return -1;
  }
  // From here on the streamer is stopped: every way out but the flash
  // brings it back.
  std::string ignored;
  int uploadResult = 0;
  int rc = uploadAndCheckFirmware(cmd_.context, image, uploadResult);
  if (rc == kFirmwareUploadFailed || rc == kFirmwareCheckFailed) {
    if (rc == kFirmwareUploadFailed) {
      LOG_ERROR("AutoScpSend failure, res=" << uploadResult << uuidTail());
    } else {
      LOG_ERROR("sshExec failure" << uuidTail());
    }
    restartStreamerAndWait(kRestoreStreamerCommand, timings_.commandMs, ignored);
    return -1;
  }
  if (rc == kFirmwareRejected) {
    if (restartStreamerAndWait(kRestoreStreamerCommand, timings_.commandMs, status) != 0) return -1;
    status = kStsErrorFirmwareImageCorrupt;
    LOG_ERROR("Invalid firmware image" << uuidTail());
    return -1;
  }
  // A flash command that did not finish may still be writing the flash: the
  // streamer stays stopped. One that exited with a failure has given up.
  int exitStatus = -1;
  if (sshExecStatus(cmd_.context, kFlashCommand, nullptr, nullptr, exitStatus, timings_.commandMs) != 0) {
    LOG_ERROR("sshExec failure" << uuidTail());
    return -1;
  }
  if (exitStatus != 0) {
    LOG_ERROR("Firmware flash failure, exit=" << exitStatus << uuidTail());
    restartStreamerAndWait(kRestoreStreamerCommand, timings_.commandMs, ignored);
    return -1;
  }
  rebooting_.store(true);
  return 0;
}
