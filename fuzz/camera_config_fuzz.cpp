// libFuzzer target for the camera configuration translator. One input is a
// camera configuration text (the camera's side) plus a controller request
// (names and Int or String values), both outside input. It runs the whole
// update sequence and checks what must hold for every input:
// - nothing reads or writes out of bounds (AddressSanitizer);
// - whatever the table holds, it writes as a text that it reads back
//   unchanged, without carriage returns;
// - a successful request reports every writable name and yields a live
//   script without line ends or NUL bytes.
#include <stdint.h>
#include <stdlib.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "nvr/camconfig/camera_config_gm.h"
#include "nvr/runtime/common.h"

namespace {

// Every controller name the table knows, the alias included, learnt from a
// fresh table so the fuzzer keeps no copy of the rows.
std::vector<std::string> controllerNames;
size_t writableCount = 0;

void checkRoundTrip(CameraConfigTable& table) {
  std::vector<uint8_t> written;
  table.serialize(written);
  for (uint8_t b : written) fuzzCheck(b != '\r');
  CameraConfigTable again;
  fuzzCheck(again.deserialize(written) == 0);
  std::vector<uint8_t> rewritten;
  again.serialize(rewritten);
  fuzzCheck(rewritten == written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logToConsole = false;  // millions of refusals would only fill the console
  CameraConfigTable table;
  ConfigValueMap writable, readOnly;
  std::string script;
  bool changed = false, restart = false, ntp = false;
  table.setParams(writable, script, changed, restart, ntp);
  table.readReadOnlyParams(readOnly);
  for (const auto& item : writable) controllerNames.push_back(item.first);
  for (const auto& item : readOnly) controllerNames.push_back(item.first);
  writableCount = writable.size();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool enforce = in.ConsumeBool();
  ConfigValueMap request;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < count; ++i) {
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, controllerNames.size());
    const std::string name = pick < controllerNames.size() ? controllerNames[pick] : in.ConsumeRandomLengthString(24);
    ConfigValue value;
    if (in.ConsumeBool()) {
      value = ConfigValue(in.ConsumeIntegral<int32_t>());
    } else {
      value = ConfigValue::text(in.ConsumeRandomLengthString(64));
    }
    request[name] = value;
  }
  const std::vector<uint8_t> text = in.ConsumeRemainingBytes<uint8_t>();

  CameraConfigTable table;
  table.deserialize(text);
  checkRoundTrip(table);
  if (enforce) {
    bool forced = false;
    table.enforceNvrSettings(forced);
  }
  std::string script;
  bool changed = false, restart = false, ntp = false;
  const size_t asked = request.size();
  if (table.setParams(request, script, changed, restart, ntp) == 0) {
    fuzzCheck(request.size() >= writableCount && request.size() <= asked + writableCount);
    for (char c : script) fuzzCheck(c != '\n' && c != '\r' && c != '\0');
  } else {
    fuzzCheck(script.empty());
  }
  ConfigValueMap readOnly;
  table.readReadOnlyParams(readOnly);
  checkRoundTrip(table);
  return 0;
}
