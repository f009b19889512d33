// The discovery tool's two outputs: a table for people and JSON for programs
// (the daemon runs the tool with -j and parses what it prints).
//
// Every text in them comes from a device on the network. The JSON form
// escapes every string and replaces bytes that are no valid UTF-8, so one odd
// device never breaks the whole document; the table replaces non-printable
// bytes, so a device name cannot send control sequences to a terminal.
#ifndef QRVN_DISCOVER_OUTPUT_FORMATTER_H
#define QRVN_DISCOVER_OUTPUT_FORMATTER_H

#include <stdint.h>

#include <memory>
#include <string>

#include "discover/discovered_device.h"

class output_formatter {
 public:
  virtual ~output_formatter() {}
  virtual std::string print_header() = 0;
  // The device's entry; counts it.
  virtual std::string print_device(const discovered_device& device) = 0;
  virtual std::string print_footer() = 0;

 protected:
  int64_t device_count_ = 0;
};

std::unique_ptr<output_formatter> output_formatter_new_table();
std::unique_ptr<output_formatter> output_formatter_new_json();

// text as the contents of a JSON string: backslash, quote, \b \f \n \r \t as
// their short escapes, other control bytes as \u00XX, each byte that is not
// part of a valid UTF-8 sequence as U+FFFD.
std::string json_escape(const char* text);
// text for a terminal: control characters (C0, DEL, C1) and invalid UTF-8
// bytes become '?'; printable UTF-8 stays.
std::string table_text(const char* text);

#endif  // QRVN_DISCOVER_OUTPUT_FORMATTER_H
