#include "nvr/camconfig/camera_config_rules.h"

#include <stdint.h>

#include "nvr/runtime/common.h"

const char* const kDefaultDeviceName = "Lumo";

int ConfigParamTranslationRuleAudioCodec::toCamera(const ConfigValue& in, ConfigValue& out) {
  if (in.type != ConfigValue::String) {
    LOG_FATAL("ConfigParamTranslationRuleAudioCodec type check failure");
    return -1;
  }
  out.type = ConfigValue::Int;
  if (in.sVal == "g711a") {
    out.iVal = 4;
  } else if (in.sVal == "g711u") {
    out.iVal = 5;
  } else if (in.sVal == "aac") {
    out.iVal = 6;
  } else {
    LOG_ERROR("ConfigParamTranslationRuleAudioCodec failure, input value=" << in.sVal);
    return -1;
  }
  out.sVal = std::to_string(out.iVal);
  return 0;
}

int ConfigParamTranslationRuleAudioCodec::fromCamera(const ConfigValue& in, ConfigValue& out) {
  if (in.type != ConfigValue::Int) {
    LOG_FATAL("ConfigParamTranslationRuleAudioCodec type check failure");
    return -1;
  }
  out.type = ConfigValue::String;
  switch (in.iVal) {
    case 4: out.sVal = "g711a"; return 0;
    case 5: out.sVal = "g711u"; return 0;
    case 6: out.sVal = "aac"; return 0;
    default: break;
  }
  LOG_ERROR("ConfigParamTranslationRuleAudioCodec failure, input value=" << in.iVal);
  return -1;
}

ConfigParamTranslationRuleTimeZone::ConfigParamTranslationRuleTimeZone()
    : zoneNames{"GMT+12", "GMT+11", "GMT+10",  "GMT+9",    "GMT+8",    "GMT+7",  "GMT+6",  "GMT+5",
                "GMT+4:30", "GMT+4", "GMT+3:30", "GMT+3",   "GMT+2",    "GMT+1",  "GMT",    "GMT-1",
                "GMT-2",  "GMT-3",  "GMT-3:30", "GMT-4",    "GMT-4:30", "GMT-5",  "GMT-5:30", "GMT-5:45",
                "GMT-6",  "GMT-7",  "GMT-8",    "GMT-9",    "GMT-9:30", "GMT-10", "GMT-11", "GMT-12"} {}

namespace {

// Both directions are the same: the first plus becomes a minus, or else the
// first minus becomes a plus.
int swapZoneSign(const ConfigValue& in, ConfigValue& out) {
  if (in.type != ConfigValue::String) {
    LOG_FATAL("ConfigParamTranslationRuleTimeZone type check failure");
    return -1;
  }
  out.type = ConfigValue::String;
  out.sVal = in.sVal;
  size_t pos = out.sVal.find('+');
  if (pos != std::string::npos) {
    out.sVal[pos] = '-';
  } else if ((pos = out.sVal.find('-')) != std::string::npos) {
    out.sVal[pos] = '+';
  }
  return 0;
}

}  // namespace

int ConfigParamTranslationRuleTimeZone::toCamera(const ConfigValue& in, ConfigValue& out) {
  return swapZoneSign(in, out);
}

int ConfigParamTranslationRuleTimeZone::fromCamera(const ConfigValue& in, ConfigValue& out) {
  return swapZoneSign(in, out);
}

ConfigParamLiveCmdRuleGeneric::ConfigParamLiveCmdRuleGeneric(const std::string& word)
    : prefix("echo w " + word + " "), suffix(" > /proc/isp0/command") {}

int ConfigParamLiveCmdRuleGeneric::buildCommand(const ConfigValue& value, std::string& command) {
  command = prefix + std::to_string(value.iVal) + suffix;
  return 0;
}

int ConfigParamLiveCmdRuleAudioVolume::buildCommand(const ConfigValue& value, std::string& command) {
  const int32_t v = value.iVal;
  const char* mute = v == 0 ? "1" : "0";
  // 64 bits so that a volume outside the entry's 0..100 cannot overflow;
  // within it the result equals the 32-bit computation.
  int64_t gain = int64_t(v) * 63 / 100 - 27;
  if (gain < -27) gain = -27;
  if (gain > 36) gain = 36;
  const std::string g = std::to_string(gain);
  command = std::string("(echo ") + mute + " > /proc/asound/adda300_RIM) ; (echo " + mute +
            " > /proc/asound/adda300_LIM) ; (echo " + g + " > /proc/asound/adda300_RIV) ; (echo " + g +
            " > /proc/asound/adda300_LIV)";
  return 0;
}

ConfigParamLiveCmdRuleDeviceName::ConfigParamLiveCmdRuleDeviceName(const std::string& prefixText,
                                                                   const std::string& suffixText)
    : prefix(prefixText), suffix(suffixText) {}

int ConfigParamLiveCmdRuleDeviceName::buildCommand(const ConfigValue& value, std::string& command) {
  // The name becomes one double-quoted shell word. A double quote would end
  // the word, and a NUL byte would cut the command where the SSH channel
  // takes a C string; such a name falls back to the default name.
  std::string name = value.sVal;
  if (name.find('"') != std::string::npos || name.find('\0') != std::string::npos) name = kDefaultDeviceName;
  // Within double quotes only $, ` and \ keep a meaning; escaped, every
  // other byte (line ends included) is taken literally.
  std::string escaped;
  escaped.reserve(name.size() * 2);
  for (char c : name) {
    if (c == '$' || c == '`' || c == '\\') escaped += '\\';
    escaped += c;
  }
  command = prefix + escaped + suffix;
  return 0;
}
