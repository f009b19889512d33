// libFuzzer target for what a camera answers at connect. One input is one
// answer, handed to every reader of the connect: the MAC read, the board
// and version text, the firmware version (of the whole answer and of the
// version word the board reader finds) and the management program's slot
// answer. Checks what must hold for every input besides memory safety:
// - a MAC is at most the 19 bytes accepted, without trailing blanks;
// - board words hold no blanks;
// - a parsed version's major and minor hold no dots;
// - a slot answer is "ok", or a holder of three lines whose first starts
//   with "nvr@", or refused.
#include <ctype.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "nvr/camera/camera_api_parse.h"

namespace {

bool hasBlank(const std::string& text) {
  for (char c : text) {
    if (isspace(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

void checkVersion(const std::string& text) {
  FirmwareVersion version;
  if (parseFirmwareVersion(text, version)) {
    fuzzCheck(version.major.find('.') == std::string::npos);
    fuzzCheck(version.minor.find('.') == std::string::npos);
    fuzzCheck(version.major.size() + version.minor.size() < text.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);

  std::string mac;
  if (parseMacAnswer(answer, mac)) {
    fuzzCheck(mac.size() <= 19);
    fuzzCheck(mac.empty() || !isspace(static_cast<unsigned char>(mac.back())));
  }

  std::string model, firmware;
  parseBoardAnswer(answer, model, firmware);
  fuzzCheck(!hasBlank(model) && !hasBlank(firmware));
  fuzzCheck(firmware.empty() || !model.empty());
  checkVersion(firmware);
  checkVersion(answer);

  std::vector<std::string> holder;
  const int slot = parseSlotAnswer(answer, holder);
  fuzzCheck(slot >= -1 && slot <= 1);
  if (slot == 1) {
    fuzzCheck(holder.size() == 3);
    fuzzCheck(holder[0].compare(0, 4, "nvr@") == 0);
  }
  return 0;
}
