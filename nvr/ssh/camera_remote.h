// What the camera offers over SSH that both the daemon's camera object and
// the firmware tool use, written once: the budget of a short remote command,
// the local firmware image's checks and the image's upload and check on the
// camera.
//
// The image is read (and refused) before anything is sent, so a bad local
// file never holds a logged-in session; the camera checks it only once its
// scp has written, closed and acknowledged all of it. What follows a good
// check (the flash command) differs between the daemon and the tool and
// stays with them.
#ifndef QRVN_NVR_CAMERA_REMOTE_H
#define QRVN_NVR_CAMERA_REMOTE_H

#include <stddef.h>

#include <string>

#include "nvr/ssh/libssh2_channel.h"
#include "nvr/ssh/libssh2_session.h"

// The budget of one short remote command (identity reads, the slot claim,
// the streamer's stop and restore, reboot, the firmware check and flash).
const int kCameraCommandBudgetMs = 5000;

// The largest firmware image read by default: camera images are a few tens
// of MiB, and the whole image is held in memory for the upload.
const size_t kFirmwareMaxBytesDefault = 64u << 20;

// Reads the local firmware image at path for an upload: a regular file of 1
// to maxBytes bytes. 0, or -1 after logging why ("Firmware file=<path>
// refused: <reason>"), image empty; opened tells whether the file could be
// opened at all.
int readFirmwareImage(const std::string& path, size_t maxBytes, ByteBuffer& image, bool& opened);

// Results of uploadAndCheckFirmware.
const int kFirmwareAccepted = 0;
const int kFirmwareRejected = 1;        // the check ran and refused the image
const int kFirmwareUploadFailed = -1;   // uploadResult holds the upload's result
const int kFirmwareCheckFailed = -2;    // the check did not run to its end

// Uploads image as the camera's /tmp/fwupdate.bin (readable by the camera
// user only), waits until the camera's scp has taken all of it, then runs
// "fwupdate -c", which accepts an image silently and with exit status 0:
// any output, or another exit status, is a rejection. One of the results
// above; uploadResult is the upload's own result (0 once it succeeded).
// Logs nothing of its own beyond the SSH layer's lines.
int uploadAndCheckFirmware(SshSessionContext& context, const ByteBuffer& image, int& uploadResult);

#endif  // QRVN_NVR_CAMERA_REMOTE_H
