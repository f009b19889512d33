#include "nvr/ssh/camera_remote.h"

#include "nvr/runtime/common.h"
#include "nvr/runtime/fs_helpers.h"

namespace {

const int kUploadBudgetMs = 60000;
const int kUploadFinishBudgetMs = 10000;
const char* const kRemoteImage = "/tmp/fwupdate.bin";
const int kRemoteImageMode = 0600;
const char* const kCheckCommand = "fwupdate -c";

}  // namespace

int readFirmwareImage(const std::string& path, size_t maxBytes, ByteBuffer& image, bool& opened) {
  std::string reason;
  if (readRegularFile(path, maxBytes, image, opened, reason) == 0 && image.empty()) reason = "empty";
  if (reason.empty()) return 0;
  image.clear();
  LOG_ERROR("Firmware file=" << path << " refused: " << reason);
  return -1;
}

int uploadAndCheckFirmware(SshSessionContext& context, const ByteBuffer& image, int& uploadResult) {
  // The upload must be whole and closed on the camera before the check
  // reads it, so the channel is finished here rather than left open.
  uploadResult = 0;
  {
    AutoScpSend upload(context, image, kRemoteImage, kRemoteImageMode, kUploadBudgetMs, uploadResult);
    if (uploadResult == 0) uploadResult = upload.finish(kUploadFinishBudgetMs);
  }
  if (uploadResult != 0) return kFirmwareUploadFailed;
  // Only whether the check printed matters, so its output is counted, not
  // kept: a check that prints at length still rejects the image.
  uint64_t outBytes = 0;
  uint64_t errBytes = 0;
  int exitStatus = -1;
  if (sshExecCounted(context, kCheckCommand, outBytes, errBytes, exitStatus, kCameraCommandBudgetMs) != 0) {
    return kFirmwareCheckFailed;
  }
  return outBytes == 0 && errBytes == 0 && exitStatus == 0 ? kFirmwareAccepted : kFirmwareRejected;
}
