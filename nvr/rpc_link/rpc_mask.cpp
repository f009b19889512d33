// Password masking by a text scan, not by parsing: the lines that need it
// are often about texts that do not parse. Every double quote is taken as a
// possible key start, so a fragment that begins inside a string cannot shift
// the scan out of step; masking a look-alike inside a value costs only an
// over-masked log line.
#include "nvr/rpc_link/rpc_mask.h"

#include <stdlib.h>

#include <string>

#include "nvr/runtime/common.h"

namespace {

const char* const kSecretKeys[] = {"pass", "videoRtspAuthPass"};
// A key token longer than this (raw) cannot spell a secret key, even with
// every character escaped as \uXXXX.
const size_t kMaxKeyRaw = 128;
const char* const kMasked = "\"***\"";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(const std::string& text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// Decodes the string token whose opening quote is at open; sets end to the
// index after its closing quote. False when it does not close within
// kMaxKeyRaw characters. Characters outside ASCII decode to 0x7f, which no
// key holds.
bool decodeKey(const std::string& text, size_t open, std::string& key, size_t& end) {
  key.clear();
  size_t limit = text.size() < open + 1 + kMaxKeyRaw ? text.size() : open + 1 + kMaxKeyRaw;
  for (size_t i = open + 1; i < limit; ++i) {
    char c = text[i];
    if (c == '"') {
      end = i + 1;
      return true;
    }
    if (c != '\\') {
      key += c;
      continue;
    }
    if (++i >= limit) return false;
    char e = text[i];
    if (e == 'u') {
      if (i + 4 >= limit) return false;
      std::string hex = text.substr(i + 1, 4);
      char* stop = nullptr;
      long code = strtol(hex.c_str(), &stop, 16);
      if (*stop != '\0') return false;
      key += code > 0 && code < 0x80 ? static_cast<char>(code) : '\x7f';
      i += 4;
    } else {
      key += e;  // \" \\ \/ stand for themselves; \b \f \n \r \t match no key
    }
  }
  return false;
}

bool isSecretKey(const std::string& key) {
  for (const char* k : kSecretKeys)
    if (key == k) return true;
  return false;
}

// Index after the string token that opens at open (the text's end when it
// never closes).
size_t skipString(const std::string& text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Index after the JSON value that starts at start: a string, an object or
// array (brackets matched outside strings), or a bare word.
size_t skipValue(const std::string& text, size_t start) {
  if (start >= text.size()) return start;
  char c = text[start];
  if (c == '"') return skipString(text, start);
  if (c == '{' || c == '[') {
    int depth = 0;
    size_t i = start;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = skipString(text, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return text.size();
  }
  size_t i = start;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !isSpace(text[i])) ++i;
  return i;
}

}  // namespace

std::string maskRpcSecrets(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text before this index is in out
  size_t i = 0;
  std::string key;
  while ((i = text.find('"', i)) != std::string::npos) {
    size_t keyEnd = 0;
    if (!decodeKey(text, i, key, keyEnd) || !isSecretKey(key)) {
      ++i;
      continue;
    }
    size_t colon = skipSpace(text, keyEnd);
    if (colon >= text.size() || text[colon] != ':') {
      ++i;
      continue;
    }
    size_t valueStart = skipSpace(text, colon + 1);
    size_t valueEnd = skipValue(text, valueStart);
    out.append(text, copied, valueStart - copied);
    out += kMasked;
    copied = valueEnd;
    i = valueEnd;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string rpcLogText(const std::string& text) { return cutLogText(maskRpcSecrets(text), text.size()); }
