#include "discover/output_formatter.h"

#include <stdio.h>
#include <string.h>

#include "nvr/runtime/sysinfo.h"

namespace {

const char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at p (at most left bytes), 0 when the
// bytes there are no valid sequence (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short). code gets the code point.
size_t utf8_sequence(const uint8_t* p, size_t left, uint32_t& code) {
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

// Appends text to out, one UTF-8 sequence at a time: each valid sequence
// through on_valid(out, code point, bytes, length), each invalid byte as
// replacement.
template <typename OnValid>
std::string map_utf8(const char* text, const char* replacement, OnValid on_valid) {
  std::string out;
  if (!text) return out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  size_t left = strlen(text);
  while (left > 0) {
    uint32_t code = 0;
    size_t n = utf8_sequence(p, left, code);
    if (n == 0) {
      out += replacement;
      n = 1;
    } else {
      on_valid(out, code, reinterpret_cast<const char*>(p), n);
    }
    p += n;
    left -= n;
  }
  return out;
}

class table_formatter : public output_formatter {
 public:
  std::string print_header() override {
    return "MAC address        IP address       Type           Name\n";
  }
  std::string print_device(const discovered_device& d) override {
    ++device_count_;
    std::string product = table_text(d.product);
    std::string hostname = table_text(d.hostname);
    char line[512];
    snprintf(line, sizeof(line), "%s  %-15s  %-12s  '", macText(d.hwaddr).c_str(),
             ipText(d.ipv4).c_str(), product.c_str());
    return line + hostname + "' \n";
  }
  std::string print_footer() override {
    return "Total: " + std::to_string(device_count_) + " devices.\n";
  }
};

class json_formatter : public output_formatter {
 public:
  std::string print_header() override { return "{ \"devices\": [\n"; }
  std::string print_device(const discovered_device& d) override {
    std::string out = device_count_++ > 0 ? "," : "";
    out += "{\"hwaddr\":\"" + macText(d.hwaddr) + "\",";
    out += "\"ipv4\":\"" + ipText(d.ipv4) + "\",";
    out += "\"hostname\":\"" + json_escape(d.hostname) + "\",";
    out += "\"product\":\"" + json_escape(d.product) + "\",";
    out += "\"uptime\":" + std::to_string(d.uptime) + ",";
    out += "\"wmode\":" + std::to_string(d.wmode) + ",";
    out += "\"essid\":\"" + json_escape(d.essid) + "\",";
    out += "\"addresses\":[";
    for (size_t i = 0; i < d.addresses.size(); ++i) {
      if (i > 0) out += ",";
      out += "{\"hwaddr\":\"" + macText(d.addresses[i].hwaddr) + "\", \"ipv4\":\"" +
             ipText(d.addresses[i].ipv4) + "\"}";
    }
    out += "],";
    out += "\"fwversion\":\"" + json_escape(d.fwversion) + "\"}\n";
    return out;
  }
  std::string print_footer() override { return "]}\n"; }
};

}  // namespace

std::unique_ptr<output_formatter> output_formatter_new_table() {
  return std::unique_ptr<output_formatter>(new table_formatter());
}

std::unique_ptr<output_formatter> output_formatter_new_json() {
  return std::unique_ptr<output_formatter>(new json_formatter());
}

std::string json_escape(const char* text) {
  return map_utf8(text, kReplacementCharacter,
                  [](std::string& out, uint32_t code, const char* bytes, size_t n) {
                    switch (code) {
                      case '\\':
                        out += "\\\\";
                        return;
                      case '"':
                        out += "\\\"";
                        return;
                      case '\b':
                        out += "\\b";
                        return;
                      case '\f':
                        out += "\\f";
                        return;
                      case '\n':
                        out += "\\n";
                        return;
                      case '\r':
                        out += "\\r";
                        return;
                      case '\t':
                        out += "\\t";
                        return;
                      default:
                        break;
                    }
                    if (code < 0x20) {
                      char esc[8];
                      snprintf(esc, sizeof(esc), "\\u%04X", static_cast<unsigned>(code));
                      out += esc;
                    } else {
                      out.append(bytes, n);
                    }
                  });
}

std::string table_text(const char* text) {
  return map_utf8(text, "?", [](std::string& out, uint32_t code, const char* bytes, size_t n) {
    bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    if (control) {
      out += '?';
    } else {
      out.append(bytes, n);
    }
  });
}
