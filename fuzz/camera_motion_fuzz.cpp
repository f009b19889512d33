// libFuzzer target for the camera's motion file (header and grid). Checks
// besides memory safety: an accepted file gives a grid of exactly columns x
// rows cells, copied from the bytes after the 12-byte header; a refused one
// leaves the grid untouched.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_check.h"
#include "nvr/camera/camera_api_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  MvData grid;
  grid.cols = -7;
  if (parseMotionData(bytes, grid) != 0) {
    fuzzCheck(grid.cols == -7 && grid.rows == 0 && grid.cells.empty());
    return 0;
  }
  fuzzCheck(grid.cols >= 0 && grid.rows >= 0);
  const uint64_t cells = static_cast<uint64_t>(grid.cols) * static_cast<uint64_t>(grid.rows);
  fuzzCheck(grid.cells.size() == cells && cells + 12 <= size);
  fuzzCheck(cells == 0 || memcmp(grid.cells.data(), data + 12, cells) == 0);
  return 0;
}
