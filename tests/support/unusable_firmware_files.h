// The local firmware files that the firmware tool and the camera object
// must both refuse before anything reaches a camera: a FIFO would block the
// read for ever and /dev/zero fill memory, the others cannot be flashed.
#ifndef QRVN_TESTS_SUPPORT_UNUSABLE_FIRMWARE_FILES_H
#define QRVN_TESTS_SUPPORT_UNUSABLE_FIRMWARE_FILES_H

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qrvntest {

struct UnusableFirmwareFile {
  std::string path;
  bool opens;          // the file can be opened (it is refused afterwards)
  std::string reason;  // the refusal's reason as logged
};

// Creates the files in dir: empty, missing, a directory, a FIFO, /dev/zero
// and a sparse file one byte past maxBytes. Empty when one could not be made.
inline std::vector<UnusableFirmwareFile> makeUnusableFirmwareFiles(const TempDir& dir, size_t maxBytes) {
  const std::string empty = dir.file("empty.bin");
  const std::string fifo = dir.file("fifo.bin");
  const std::string huge = dir.file("huge.bin");
  if (!writeFile(empty, "") || mkfifo(fifo.c_str(), 0600) != 0 || !writeFile(huge, "") ||
      truncate(huge.c_str(), static_cast<off_t>(maxBytes) + 1) != 0) {
    return {};
  }
  return {
      {empty, true, "empty"},
      {dir.file("missing.bin"), false, "No such file or directory"},
      {dir.path(), true, "not a regular file"},
      {fifo, true, "not a regular file"},
      {"/dev/zero", true, "not a regular file"},
      {huge, true, "larger than " + std::to_string(maxBytes) + " bytes"},
  };
}

}  // namespace qrvntest

#endif  // QRVN_TESTS_SUPPORT_UNUSABLE_FIRMWARE_FILES_H
