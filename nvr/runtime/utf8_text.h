// UTF-8 checks for texts that come from outside the program (the host's
// interface names and processor description, devices on the network, the
// media server) before they go into JSON, whose strings must be valid UTF-8:
// jansson refuses anything else, and a refused text would fail a whole
// document.
//
// A valid sequence is the shortest form of a code point up to U+10FFFF that is
// not a surrogate; every other byte (a stray continuation byte, an overlong
// form, a sequence cut short) counts as invalid on its own.
#ifndef QRVN_NVR_UTF8_TEXT_H
#define QRVN_NVR_UTF8_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// U+FFFD, the replacement character, in UTF-8.
extern const char kUtf8Replacement[];

// Length of the valid UTF-8 sequence at p (at most left bytes, left > 0), with
// its code point in code; 0 when the bytes there are no valid sequence.
size_t utf8SequenceLength(const uint8_t* p, size_t left, uint32_t& code);

// Walks the length bytes of text one sequence at a time: each valid sequence
// goes through onValid(out, code point, bytes, length), each invalid byte is
// replaced by replacement. Returns out.
template <typename OnValid>
std::string mapUtf8(const char* text, size_t length, const char* replacement, OnValid onValid) {
  std::string out;
  if (!text) return out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (length > 0) {
    uint32_t code = 0;
    size_t n = utf8SequenceLength(p, length, code);
    if (n == 0) {
      out += replacement;
      n = 1;
    } else {
      onValid(out, code, reinterpret_cast<const char*>(p), n);
    }
    p += n;
    length -= n;
  }
  return out;
}

// Whether every byte of text belongs to a valid sequence.
bool isValidUtf8(const std::string& text);
// text with each invalid byte replaced by U+FFFD; valid text unchanged.
std::string validUtf8(const std::string& text);

#endif  // QRVN_NVR_UTF8_TEXT_H
