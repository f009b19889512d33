// Standard Base64 (RFC 4648 alphabet, "=" padding) and the converters between
// a grid of one byte per cell and packed bits.
//
// Motion grids and zone masks travel in controller messages as Base64 text of
// bit-packed grids, and media server parameters travel Base64-coded in URLs.
// Decoding takes text from outside the process, so every one of the 256 byte
// values has a defined table entry and output writes never pass the computed
// length.
#ifndef QRVN_NVR_BASE64_H
#define QRVN_NVR_BASE64_H

#include <stdint.h>

#include <string>
#include <vector>

class Base64 {
 public:
  // Builds the decode table; constant-initialised, so usable from any static
  // initialiser. Bytes outside the alphabet decode as 0.
  constexpr Base64() : table_() {
    for (int i = 0; i < 64; ++i) table_[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  Base64(const Base64&) = delete;
  Base64& operator=(const Base64&) = delete;

  // Replaces output with the Base64 text of length bytes at data. Always 0.
  int encode(const uint8_t* data, int length, std::string& output) const;
  // Replaces output with the Base64 text of the bytes of input (empty input
  // gives empty output). Always 0.
  int encodeVector(const std::string& input, std::string& output) const;
  // Number of bytes text decodes to. 0, or -1 (logged) when the length of
  // text is not a multiple of 4.
  int lengthOutput(const std::string& text, int& length) const;
  // Replaces output with the decoded bytes. 0, or -1 (logged, output
  // unchanged) when the length of text is invalid. Characters outside the
  // alphabet are not rejected; they decode as 0.
  int decode(const std::string& text, std::vector<uint8_t>& output) const;

  static constexpr const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

 private:
  uint8_t table_[256];  // indexed by the unsigned value of a text byte
};

// The one process-wide codec; read-only, shared by all threads without a lock.
extern const Base64 base64Codec;

// Replaces packed with the cells of grid, most significant bit first: cell
// 8i + j is bit 7 - j of byte i; a non-zero cell is set; unused low bits of
// the last byte are 0.
void packBits(const std::vector<uint8_t>& grid, std::vector<uint8_t>& packed);
// Replaces grid with the first min(cells, 8 * packed.size()) bits of packed,
// one 0/1 byte each. Negative cells count as 0.
void unpackBits(const std::vector<uint8_t>& packed, int cells, std::vector<uint8_t>& grid);

#endif  // QRVN_NVR_BASE64_H
