// libFuzzer target for the camera's /proc files read for statistics. One
// input is one file, handed to the /proc/meminfo, /proc/stat and
// /proc/net/dev readers. Checks besides memory safety and undefined
// behaviour (UBSan): a memory use is a percentage, a refusal says why, and
// every counter is cut to 32 bits.
#include <stdint.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "nvr/camera/camera_api_parse.h"

namespace {

const uint64_t kLow32 = 0xffffffffULL;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  int memUsage = -1;
  std::string error;
  if (parseMemInfo(text, memUsage, error)) {
    fuzzCheck(memUsage >= 0 && memUsage <= 100);
  } else {
    fuzzCheck(!error.empty());
  }

  CpuTicks ticks;
  if (parseProcStat(text, ticks)) {
    fuzzCheck(ticks.user <= kLow32 && ticks.nice <= kLow32 && ticks.system <= kLow32 && ticks.idle <= kLow32);
  }

  uint64_t rx = 0, tx = 0;
  if (parseNetDev(text, rx, tx)) fuzzCheck(rx <= kLow32 && tx <= kLow32);
  return 0;
}
