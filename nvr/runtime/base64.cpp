#include "nvr/runtime/base64.h"

#include "nvr/runtime/common.h"

// The constexpr constructor makes this a constant initialisation: the table
// exists before any static constructor runs and lives until the process ends.
const Base64 base64Codec;

int Base64::encode(const uint8_t* data, int length, std::string& output) const {
  if (data == nullptr || length <= 0) {
    output.clear();
    return 0;
  }
  size_t len = static_cast<size_t>(length);
  std::string text((len + 2) / 3 * 4, '\0');
  size_t out = 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < len) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < len) v |= data[i + 2];
    text[out++] = kAlphabet[(v >> 18) & 63];
    text[out++] = kAlphabet[(v >> 12) & 63];
    text[out++] = kAlphabet[(v >> 6) & 63];
    text[out++] = kAlphabet[v & 63];
  }
  if (len % 3 == 1) {
    text[text.size() - 2] = '=';
    text[text.size() - 1] = '=';
  } else if (len % 3 == 2) {
    text[text.size() - 1] = '=';
  }
  output.swap(text);
  return 0;
}

int Base64::encodeVector(const std::string& input, std::string& output) const {
  if (input.empty()) {
    output.clear();
    return 0;
  }
  return encode(reinterpret_cast<const uint8_t*>(input.data()), static_cast<int>(input.size()),
                output);
}

int Base64::lengthOutput(const std::string& text, int& length) const {
  if (text.size() % 4 != 0) {
    LOG_ERROR("Invalid Base64 data");
    return -1;
  }
  if (text.empty()) {
    length = 0;
    return 0;
  }
  size_t n = text.size() / 4 * 3;
  if (text[text.size() - 1] == '=') --n;
  if (text[text.size() - 2] == '=') --n;
  length = static_cast<int>(n);
  return 0;
}

int Base64::decode(const std::string& text, std::vector<uint8_t>& output) const {
  int length = 0;
  if (lengthOutput(text, length) != 0) {
    LOG_ERROR("lengthOutput failure");
    return -1;
  }
  const size_t n = static_cast<size_t>(length);
  output.assign(n, 0);
  size_t out = 0;
  for (size_t i = 0; i + 4 <= text.size() && out < n; i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      v = (v << 6) | (c == '=' ? 0u : table_[c]);
    }
    for (int shift = 16; shift >= 0 && out < n; shift -= 8) {
      output[out++] = static_cast<uint8_t>(v >> shift);
    }
  }
  return 0;
}

void packBits(const std::vector<uint8_t>& grid, std::vector<uint8_t>& packed) {
  packed.assign((grid.size() + 7) / 8, 0);
  for (size_t cell = 0; cell < grid.size(); ++cell) {
    if (grid[cell] != 0) packed[cell / 8] |= static_cast<uint8_t>(0x80u >> (cell % 8));
  }
}

void unpackBits(const std::vector<uint8_t>& packed, int cells, std::vector<uint8_t>& grid) {
  size_t m = cells > 0 ? static_cast<size_t>(cells) : 0;
  if (m > packed.size() * 8) m = packed.size() * 8;
  grid.assign(m, 0);
  for (size_t cell = 0; cell < m; ++cell) {
    grid[cell] = (packed[cell / 8] >> (7 - cell % 8)) & 1u;
  }
}
