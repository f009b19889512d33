#include "nvr/camconfig/camera_config_value.h"

bool sameConfigValue(const ConfigValue& a, const ConfigValue& b) {
  if (a.type != b.type) return false;
  if (a.type == ConfigValue::String) return a.sVal == b.sVal;
  return a.iVal == b.iVal;
}

std::string configValueText(const ConfigValue& v) {
  if (v.type == ConfigValue::String) return "type=String sVal=" + v.sVal;
  return "type=Int iVal=" + std::to_string(v.iVal);
}
