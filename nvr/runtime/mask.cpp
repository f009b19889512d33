// Scans for "://" and masks the password part of the authority that
// follows. The end of an authority is found before its "@" is searched, so
// an "@" later in a path or in a following pair of a parameter text is never
// mistaken for the end of a password.
#include "nvr/runtime/mask.h"

const char* const kMaskText = "****";

namespace {

bool endsAuthority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string maskUriCredentials(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string::npos) break;
    size_t start = scheme + 3;
    size_t end = start;
    // A blank escaped by a backslash (as in a parameter text) belongs to
    // the value, so it does not end the authority.
    while (end < text.size() &&
           (!endsAuthority(text[end]) || (text[end] == ' ' && end > start && text[end - 1] == '\\')))
      ++end;
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    size_t colon = text.find(':', start);
    out.append(text, pos, start - pos);
    if (at != std::string::npos && at >= start && at < end && colon < at) {
      out.append(text, start, colon + 1 - start);
      out.append(kMaskText);
      out.append(text, at, end - at);
    } else {
      out.append(text, start, end - start);
    }
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}
