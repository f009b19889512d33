#include "discover/output_formatter.h"

#include <stdio.h>
#include <string.h>

#include "nvr/runtime/sysinfo.h"
#include "nvr/runtime/utf8_text.h"

namespace {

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
  return mapUtf8(text, text ? strlen(text) : 0, kUtf8Replacement,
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
  return mapUtf8(text, text ? strlen(text) : 0, "?", [](std::string& out, uint32_t code, const char* bytes, size_t n) {
    bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    if (control) {
      out += '?';
    } else {
      out.append(bytes, n);
    }
  });
}
