#include "discover/discovered_device.h"

#include <string.h>

#include "discover/discover_log.h"
#include "nvr/runtime/discovery_protocol.h"

namespace {

// Copies a text value into a field, cut so that the field keeps its
// terminating zero.
template <size_t N>
void copy_text(char (&field)[N], const uint8_t* value, size_t length) {
  size_t n = length < N - 1 ? length : N - 1;
  memcpy(field, value, n);
  field[n] = '\0';
}

void apply_tlv(discovered_device& d, uint8_t type, const uint8_t* value, size_t length) {
  switch (type) {
    case discovery::kTlvHwaddr:
      if (length >= sizeof(d.hwaddr)) memcpy(d.hwaddr, value, sizeof(d.hwaddr));
      break;
    case discovery::kTlvAddress:
      if (length == discovery::kAddressTlvLength) {
        discovered_address a;
        memcpy(a.hwaddr, value, sizeof(a.hwaddr));
        memcpy(&a.ipv4, value + 6, sizeof(a.ipv4));
        d.addresses.push_back(a);
        if (d.ipv4 == 0) d.ipv4 = a.ipv4;
      }
      break;
    case discovery::kTlvFwVersion:
      copy_text(d.fwversion, value, length);
      break;
    case discovery::kTlvHostname:
      copy_text(d.hostname, value, length);
      break;
    case discovery::kTlvProduct:
      copy_text(d.product, value, length);
      break;
    case discovery::kTlvEssid:
      copy_text(d.essid, value, length);
      break;
    case discovery::kTlvUptime:
      if (length == 4) d.uptime = discovery::readBe32(value);
      break;
    case discovery::kTlvMode:
      if (length == 1) d.wmode = value[0] <= 6 ? value[0] : -1;
      break;
    default:
      break;
  }
}

}  // namespace

std::unique_ptr<discovered_device> discovered_device_parse(const uint8_t* data, size_t len) {
  if (!data || len < 2 || data[1] != discovery::kCommandDiscover) return nullptr;
  if (data[0] != discovery::kVersion) {
    discover_verbose("dev", "v%d is not supported\n", data[0]);
    return nullptr;
  }
  if (len < discovery::kHeaderSize) return nullptr;
  size_t payload = discovery::readBe16(data + 2);
  if (payload > len - discovery::kHeaderSize) return nullptr;

  std::unique_ptr<discovered_device> device(new discovered_device());
  const uint8_t* p = data + discovery::kHeaderSize;
  const uint8_t* end = p + payload;
  while (static_cast<size_t>(end - p) >= discovery::kTlvHeaderSize) {
    uint8_t type = p[0];
    size_t length = discovery::readBe16(p + 1);
    const uint8_t* value = p + discovery::kTlvHeaderSize;
    // A value running past the payload is cut off: nothing behind it can be
    // trusted, so the walk ends here.
    if (length > static_cast<size_t>(end - value)) break;
    apply_tlv(*device, type, value, length);
    p = value + length;
  }
  return device;
}

void device_list_add(device_list& list, const discovered_device& device) {
  list.remove_if([&](const discovered_device& listed) {
    return memcmp(listed.hwaddr, device.hwaddr, sizeof(device.hwaddr)) == 0;
  });
  list.push_front(device);
}
