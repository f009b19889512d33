// One answering device of the discovery tool: the record, the parser of a
// device's answer datagram, and the list that keeps each device once.
//
// The parser reads untrusted datagrams from the network: it reads no byte
// past the received length nor past the declared payload, skips TLVs it does
// not accept, and cuts every text to its field (always zero-terminated).
#ifndef QRVN_DISCOVER_DISCOVERED_DEVICE_H
#define QRVN_DISCOVER_DISCOVERED_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <memory>
#include <vector>

// One interface of a device (one address TLV of its answer).
struct discovered_address {
  uint8_t hwaddr[6];
  uint32_t ipv4;  // network byte order
};

struct discovered_device {
  uint8_t hwaddr[6] = {0};
  uint32_t ipv4 = 0;  // network byte order; the first address TLV's
  uint64_t uptime = 0;
  char fwversion[92] = {0};
  char hostname[64] = {0};
  char product[16] = {0};
  char essid[33] = {0};
  int32_t wmode = -1;                         // -1: absent or out of range
  std::vector<discovered_address> addresses;  // in the order of the answer
};

// Parses one answer of len bytes; null when it is no version-1 answer of a
// discover request or its payload length exceeds what arrived. An answer
// without TLVs gives an empty device (all zero, wmode -1). A TLV whose value
// runs past the payload ends the walk; the TLVs before it are kept.
std::unique_ptr<discovered_device> discovered_device_parse(const uint8_t* data, size_t len);

// Devices newest first, each MAC at most once.
typedef std::list<discovered_device> device_list;

// Keeps device: drops every listed device with the same MAC and puts a copy
// of device in front.
void device_list_add(device_list& list, const discovered_device& device);

#endif  // QRVN_DISCOVER_DISCOVERED_DEVICE_H
