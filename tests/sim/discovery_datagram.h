// Discovery datagrams written out by hand for the tests, independent of the
// product's own encoder and parser: TLVs, big-endian numbers and whole
// answers.
#ifndef QRVN_TESTS_SIM_DISCOVERY_DATAGRAM_H
#define QRVN_TESTS_SIM_DISCOVERY_DATAGRAM_H

#include <stdint.h>

#include <string>

namespace qrvnsim {

typedef std::string Bytes;

inline Bytes be16(uint16_t v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v)}; }

inline Bytes be32(uint32_t v) {
  return Bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
}

// One TLV with the value's real length.
inline Bytes tlv(uint8_t type, const Bytes& value) {
  return Bytes(1, static_cast<char>(type)) + be16(static_cast<uint16_t>(value.size())) + value;
}

// A version-1 answer header with the payload's real length, then the payload.
inline Bytes answer(const Bytes& payload) {
  return Bytes("\x01\x00", 2) + be16(static_cast<uint16_t>(payload.size())) + payload;
}

}  // namespace qrvnsim

#endif  // QRVN_TESTS_SIM_DISCOVERY_DATAGRAM_H
