// Entry containers of the camera configuration translator: one object per
// key of the camera's configuration file, holding the key's current value and
// deciding what may be stored there. Three kinds: any text (one line of the
// file, so no line ends), an integer within a range, an integer from a set.
//
// An entry never changes its key, limits or kind; its value changes only
// through set() and parseText(), and a refused call leaves it as it was, so
// everything an entry holds can be written to the file and read back.
// Entries belong to one parameter table on one thread and take no locks.
#ifndef QRVN_NVR_CAMERA_CONFIG_ENTRIES_H
#define QRVN_NVR_CAMERA_CONFIG_ENTRIES_H

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>

#include "nvr/camconfig/camera_config_value.h"

class ConfigFileEntryContainerBase {
 public:
  ConfigFileEntryContainerBase() {}
  virtual ~ConfigFileEntryContainerBase() {}
  ConfigFileEntryContainerBase(const ConfigFileEntryContainerBase&) = delete;
  ConfigFileEntryContainerBase& operator=(const ConfigFileEntryContainerBase&) = delete;

  // Checks v and stores it: 0 stored, -1 refused (logged, value unchanged).
  virtual int set(const ConfigValue& v) = 0;
  // Takes a value text read from the camera's file (any bytes): 0 taken, -1
  // refused (logged, value unchanged).
  virtual int parseText(const std::string& text) = 0;

  ConfigValue value;  // starts as ConfigValue(0)
};

// Any text without a carriage return or line feed.
class ConfigFileEntryContainerGenericString : public ConfigFileEntryContainerBase {
 public:
  // Holds the default text without checking it.
  ConfigFileEntryContainerGenericString(const std::string& key, const std::string& defaultText);
  int set(const ConfigValue& v) override;
  // Never fails: the file's parser already cut the text at the line end.
  int parseText(const std::string& text) override;

  const std::string key;
};

// Shared by the two integer kinds: parseText reads a decimal number (or the
// words enabled/true/disabled/false) and hands it to set().
class ConfigFileEntryContainerIntBase : public ConfigFileEntryContainerBase {
 public:
  explicit ConfigFileEntryContainerIntBase(const std::string& k) : key(k) {}
  int parseText(const std::string& text) override;

  const std::string key;

 protected:
  // The type check of both integer kinds: 0 when v is Int, else logs -1.
  int checkIntType(const ConfigValue& v) const;
};

// An integer from minVal to maxVal, both included.
class ConfigFileEntryContainerIntRange : public ConfigFileEntryContainerIntBase {
 public:
  // The default goes through set(); a refused default leaves ConfigValue(0).
  ConfigFileEntryContainerIntRange(const std::string& key, int32_t defaultVal, int32_t minVal,
                                   int32_t maxVal);
  int set(const ConfigValue& v) override;

  const int32_t minVal;
  const int32_t maxVal;
};

// An integer from a fixed set.
class ConfigFileEntryContainerIntSet : public ConfigFileEntryContainerIntBase {
 public:
  // Takes count integers from allowed (a repeat counts once), then the
  // default through set().
  ConfigFileEntryContainerIntSet(const std::string& key, int32_t defaultVal, const int32_t* allowed,
                                 size_t count);
  int set(const ConfigValue& v) override;

  const std::set<int32_t> allowedVals;
};

// Reads text as a decimal 32-bit integer the way a formatted stream read
// does: leading white space skipped, an optional sign, digits up to the first
// byte that cannot continue the number. 0 with n set, -1 for no digits or a
// number outside the 32-bit range. Never reads outside text.
int parseConfigInt(const std::string& text, int32_t& n);

#endif  // QRVN_NVR_CAMERA_CONFIG_ENTRIES_H
