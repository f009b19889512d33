// The device discovery protocol, shared by the daemon's responder and the
// discovery tool. Header only, among the runtime services: the one layer the
// tool shares with the daemon.
//
// A client sends the 4-byte request {version 1, command 0, payload length 0}
// to UDP port 10001 by broadcast, directly or to the multicast group; a
// device answers the sender with {version 1, command, payload length} and
// the payload: TLVs of {type (1 byte), length (2 bytes), value} back to back.
// Every multi-byte number is big-endian; strings are raw bytes, neither padded
// nor terminated.
#ifndef QRVN_NVR_DISCOVERY_PROTOCOL_H
#define QRVN_NVR_DISCOVERY_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

namespace discovery {

const uint16_t kPort = 10001;
// Clients send from ephemeral ports; below this lie the well-known services
// (echo on 7 among them), which a responder never takes a request from.
const uint16_t kFirstClientPort = 1024;
const char kMulticastGroup[] = "233.89.188.1";
const uint8_t kVersion = 1;
const uint8_t kCommandDiscover = 0;
const size_t kHeaderSize = 4;     // version, command, payload length
const size_t kTlvHeaderSize = 3;  // type, value length

// The whole request, as a client sends it: a header with payload length 0.
// A responder takes any datagram of at least a header that begins with the
// version and command bytes as a request; an answer begins with them too.
const uint8_t kRequest[kHeaderSize] = {kVersion, kCommandDiscover, 0, 0};

// TLV types.
enum TlvType : uint8_t {
  kTlvHwaddr = 1,     // 6-byte MAC of the device
  kTlvAddress = 2,    // 6-byte MAC + 4-byte IPv4 (network order) of one interface
  kTlvFwVersion = 3,  // version text
  kTlvUptime = 10,    // seconds since start, 32-bit
  kTlvHostname = 11,  // installation name
  kTlvProduct = 12,   // product name
  kTlvEssid = 13,     // identifier text
  kTlvMode = 14,      // device mode
  kTlvWeb = 15,       // (web protocol << 16) | web port, 32-bit
};

const size_t kAddressTlvLength = 10;

inline uint16_t readBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t readBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void writeBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void writeBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace discovery

#endif  // QRVN_NVR_DISCOVERY_PROTOCOL_H
