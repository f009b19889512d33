#include "nvr/camconfig/camera_config_entries.h"

#include "nvr/runtime/common.h"

namespace {

bool isStreamSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int parseConfigInt(const std::string& text, int32_t& n) {
  size_t p = 0;
  const size_t end = text.size();
  while (p < end && isStreamSpace(text[p])) ++p;
  bool negative = false;
  if (p < end && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  // Accumulate the magnitude in 64 bits and stop as soon as it cannot fit,
  // so a long run of digits can neither overflow nor take long.
  const int64_t limit = negative ? int64_t(INT32_MAX) + 1 : int64_t(INT32_MAX);
  int64_t magnitude = 0;
  size_t digits = 0;
  for (; p < end && text[p] >= '0' && text[p] <= '9'; ++p, ++digits) {
    magnitude = magnitude * 10 + (text[p] - '0');
    if (magnitude > limit) return -1;
  }
  if (digits == 0) return -1;
  n = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return 0;
}

ConfigFileEntryContainerGenericString::ConfigFileEntryContainerGenericString(const std::string& k,
                                                                             const std::string& defaultText)
    : key(k) {
  value = ConfigValue::text(defaultText);
}

int ConfigFileEntryContainerGenericString::set(const ConfigValue& v) {
  if (v.type != ConfigValue::String) {
    LOG_ERROR("Camera configuration parameter type mismatch, name=" << key << ", type=String, got=Int");
    return -1;
  }
  // The file holds one value per line and has no escape: a line end in a
  // value would add a line of its own choosing.
  if (v.sVal.find_first_of("\r\n") != std::string::npos) {
    LOG_ERROR("Camera configuration parameter holds a line end, name=" << key);
    return -1;
  }
  value = v;
  return 0;
}

int ConfigFileEntryContainerGenericString::parseText(const std::string& text) {
  value.sVal = text;
  return 0;
}

int ConfigFileEntryContainerIntBase::checkIntType(const ConfigValue& v) const {
  if (v.type == ConfigValue::Int) return 0;
  LOG_ERROR("Camera configuration parameter type mismatch, name=" << key << ", type=Int, got=String");
  return -1;
}

int ConfigFileEntryContainerIntBase::parseText(const std::string& text) {
  // The camera writes switches as words. They pass the entry's own check like
  // any number, so the table never holds a value it could not read back.
  int32_t n = 0;
  if (text == "enabled" || text == "true") {
    n = 1;
  } else if (text == "disabled" || text == "false") {
    n = 0;
  } else if (parseConfigInt(text, n) != 0) {
    LOG_ERROR("Failed to parse integer camera config parameter, value='" << logText(text) << "'");
    return -1;
  }
  return set(ConfigValue(n));
}

ConfigFileEntryContainerIntRange::ConfigFileEntryContainerIntRange(const std::string& k, int32_t defaultVal,
                                                                   int32_t minimum, int32_t maximum)
    : ConfigFileEntryContainerIntBase(k), minVal(minimum), maxVal(maximum) {
  set(ConfigValue(defaultVal));
}

int ConfigFileEntryContainerIntRange::set(const ConfigValue& v) {
  if (checkIntType(v) != 0) return -1;
  if (v.iVal < minVal || v.iVal > maxVal) {
    LOG_ERROR("Camera configuration parameter out of range, name=" << key << ", expected=[" << minVal << ", "
                                                                    << maxVal << "], got=" << v.iVal);
    return -1;
  }
  value = v;
  return 0;
}

ConfigFileEntryContainerIntSet::ConfigFileEntryContainerIntSet(const std::string& k, int32_t defaultVal,
                                                               const int32_t* allowed, size_t count)
    : ConfigFileEntryContainerIntBase(k), allowedVals(allowed, allowed + count) {
  set(ConfigValue(defaultVal));
}

int ConfigFileEntryContainerIntSet::set(const ConfigValue& v) {
  if (checkIntType(v) != 0) return -1;
  if (allowedVals.count(v.iVal) == 0) {
    LOG_ERROR("Camera configuration parameter invalid, name=" << key << ", got=" << v.iVal);
    return -1;
  }
  value = v;
  return 0;
}
