// Rules of the camera configuration translator.
//
// Translation rules convert the two parameters whose value has one form at
// the controller and another in the camera's file (audio codec, time zone).
// Handing one a value of the wrong type is a programming fault upstream and
// ends the daemon in order (fatal log line and signalTerminate()); every
// other bad value only fails the call.
//
// Live-command rules build the shell command that applies a value on the
// running camera at once. The table runs one only after the entry accepted
// the value, so the integer rules see Int values and the device name rule a
// String value. Text from the controller is quoted so that the camera's
// shell runs nothing but the intended command.
//
// The rules keep no state between calls; they belong to one parameter table
// on one thread and take no locks.
#ifndef QRVN_NVR_CAMERA_CONFIG_RULES_H
#define QRVN_NVR_CAMERA_CONFIG_RULES_H

#include <set>
#include <string>

#include "nvr/camconfig/camera_config_value.h"

class ConfigParamTranslationRuleBase {
 public:
  ConfigParamTranslationRuleBase() {}
  virtual ~ConfigParamTranslationRuleBase() {}
  ConfigParamTranslationRuleBase(const ConfigParamTranslationRuleBase&) = delete;
  ConfigParamTranslationRuleBase& operator=(const ConfigParamTranslationRuleBase&) = delete;

  // Controller form -> file form into out (preset by the caller): 0 or -1.
  virtual int toCamera(const ConfigValue& in, ConfigValue& out) = 0;
  // File form -> controller form into out (preset by the caller): 0 or -1.
  virtual int fromCamera(const ConfigValue& in, ConfigValue& out) = 0;
};

// "g711a", "g711u", "aac" at the controller against 4, 5, 6 in the file.
class ConfigParamTranslationRuleAudioCodec : public ConfigParamTranslationRuleBase {
 public:
  int toCamera(const ConfigValue& in, ConfigValue& out) override;
  int fromCamera(const ConfigValue& in, ConfigValue& out) override;
};

// The camera counts zone offsets the other way round: both directions swap
// the first sign of the text ("GMT+5:30" <-> "GMT-5:30"). Any text passes.
class ConfigParamTranslationRuleTimeZone : public ConfigParamTranslationRuleBase {
 public:
  ConfigParamTranslationRuleTimeZone();
  int toCamera(const ConfigValue& in, ConfigValue& out) override;
  int fromCamera(const ConfigValue& in, ConfigValue& out) override;

  // The 32 zone names the controller offers; the conversions do not consult it.
  std::set<std::string> zoneNames;
};

class ConfigParamLiveCmdRuleBase {
 public:
  ConfigParamLiveCmdRuleBase() {}
  virtual ~ConfigParamLiveCmdRuleBase() {}
  ConfigParamLiveCmdRuleBase(const ConfigParamLiveCmdRuleBase&) = delete;
  ConfigParamLiveCmdRuleBase& operator=(const ConfigParamLiveCmdRuleBase&) = delete;

  // Replaces command with the shell command that applies value; always 0.
  virtual int buildCommand(const ConfigValue& value, std::string& command) = 0;
};

// "echo w <word> <iVal> > /proc/isp0/command" for the image processor.
class ConfigParamLiveCmdRuleGeneric : public ConfigParamLiveCmdRuleBase {
 public:
  explicit ConfigParamLiveCmdRuleGeneric(const std::string& word);
  int buildCommand(const ConfigValue& value, std::string& command) override;

  const std::string prefix;
  const std::string suffix;
};

// Mute switches and the gain of both audio channels from a volume 0..100.
class ConfigParamLiveCmdRuleAudioVolume : public ConfigParamLiveCmdRuleBase {
 public:
  int buildCommand(const ConfigValue& value, std::string& command) override;
};

// prefix + the name escaped for a double-quoted shell word + suffix. The
// table gives prefix `echo "` and suffix `" > /proc/sys/kernel/hostname`.
class ConfigParamLiveCmdRuleDeviceName : public ConfigParamLiveCmdRuleBase {
 public:
  ConfigParamLiveCmdRuleDeviceName(const std::string& prefixText, const std::string& suffixText);
  int buildCommand(const ConfigValue& value, std::string& command) override;

  const std::string prefix;
  const std::string suffix;
};

// The device name the camera falls back to (the default of its name row).
extern const char* const kDefaultDeviceName;  // "Lumo"

#endif  // QRVN_NVR_CAMERA_CONFIG_RULES_H
