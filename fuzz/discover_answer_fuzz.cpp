// libFuzzer target for the discovery tool's answer parser. One input is one
// received datagram (outside input from anyone on the network). For every
// input:
// - nothing reads or writes out of bounds (AddressSanitizer);
// - a parsed device's texts end inside their fields, its mode is -1 to 6 and
//   it has no more addresses than the payload can hold;
// - the JSON the tool prints for it is a valid document (strict UTF-8), and
//   its table line carries no control character.
#include <jansson.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "discover/discovered_device.h"
#include "discover/output_formatter.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

template <size_t N>
void checkText(const char (&field)[N]) {
  check(memchr(field, '\0', N) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<discovered_device> d = discovered_device_parse(data, size);
  if (!d) return 0;
  checkText(d->fwversion);
  checkText(d->hostname);
  checkText(d->product);
  checkText(d->essid);
  check(d->wmode >= -1 && d->wmode <= 6);
  check(d->addresses.size() * 13 <= size);

  device_list devices;
  device_list_add(devices, *d);
  device_list_add(devices, *d);
  check(devices.size() == 1);

  std::unique_ptr<output_formatter> json = output_formatter_new_json();
  std::string text =
      json->print_header() + json->print_device(devices.front()) + json->print_footer();
  json_error_t error;
  json_t* doc = json_loads(text.c_str(), 0, &error);
  check(doc != nullptr);
  json_decref(doc);

  std::unique_ptr<output_formatter> table = output_formatter_new_table();
  std::string line = table->print_device(devices.front());
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    check(c >= 0x20 && c != 0x7f);
  }
  return 0;
}
