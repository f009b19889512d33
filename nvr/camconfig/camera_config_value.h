// One camera parameter value as the controller and the camera configuration
// translator pass it around: an integer or a text. Maps from controller
// parameter name to value carry a configuration request down to the camera
// and the camera's current values back.
#ifndef QRVN_NVR_CAMERA_CONFIG_VALUE_H
#define QRVN_NVR_CAMERA_CONFIG_VALUE_H

#include <stdint.h>

#include <map>
#include <string>

// A plain value type, copied wherever it goes. Only the field that matches
// `type` carries meaning: `iVal` for Int, `sVal` for String. A value built
// from an integer also carries that integer's decimal text in `sVal`.
struct ConfigValue {
  enum Type : int32_t { Int = 0, String = 1 };

  // Int 0 with the text "0": the starting value of every output value.
  ConfigValue() : ConfigValue(0) {}
  // An Int value holding n, with sVal the decimal text of n.
  explicit ConfigValue(int32_t n) : type(Int), iVal(n), sVal(std::to_string(n)) {}
  // A String value holding text (iVal 0, carrying nothing).
  static ConfigValue text(const std::string& s) {
    ConfigValue v;
    v.type = String;
    v.sVal = s;
    return v;
  }

  Type type;
  int32_t iVal;
  std::string sVal;
};

// Controller parameter name -> value. std::string orders its keys byte-wise
// (unsigned bytes, a prefix before the longer text), which every walk over a
// map relies on.
typedef std::map<std::string, ConfigValue> ConfigValueMap;

// Same meaning: Int values equal by iVal, String values by sVal, never equal
// across types.
bool sameConfigValue(const ConfigValue& a, const ConfigValue& b);

// "type=Int iVal=<n>" or "type=String sVal=<text>", for debug output.
std::string configValueText(const ConfigValue& v);

#endif  // QRVN_NVR_CAMERA_CONFIG_VALUE_H
