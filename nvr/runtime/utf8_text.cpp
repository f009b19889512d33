#include "nvr/runtime/utf8_text.h"

const char kUtf8Replacement[] = "\xEF\xBF\xBD";

size_t utf8SequenceLength(const uint8_t* p, size_t left, uint32_t& code) {
  uint8_t b = p[0];
  size_t n;
  uint32_t min;
  if (b < 0x80) {
    code = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2, min = 0x80, code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, min = 0x800, code = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, min = 0x10000, code = b & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

bool isValidUtf8(const std::string& text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    uint32_t code = 0;
    size_t n = utf8SequenceLength(p, left, code);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string validUtf8(const std::string& text) {
  if (isValidUtf8(text)) return text;
  return mapUtf8(text.data(), text.size(), kUtf8Replacement,
                 [](std::string& out, uint32_t, const char* bytes, size_t n) { out.append(bytes, n); });
}
