// The table is a fixed set of rows built in the constructor; every later
// operation only changes entry values, adds text entries for keys without a
// row and records which keys the file held. All containers are ordered maps
// and sets of std::string, so every walk goes in byte-wise key order and the
// order of construction never shows.
#include "nvr/camconfig/camera_config_gm.h"

#include <map>
#include <memory>
#include <set>

#include "nvr/camconfig/camera_config_entries.h"
#include "nvr/camconfig/camera_config_rules.h"
#include "nvr/runtime/common.h"

const char* const kDefaultNtpServer = "pool.ntp.org";
const char* const kRtspPasswordPlaceholder = "*";

namespace {

typedef std::shared_ptr<ConfigFileEntryContainerBase> EntryPtr;
typedef std::shared_ptr<ConfigParamTranslationRuleBase> TranslationPtr;
typedef std::shared_ptr<ConfigParamLiveCmdRuleBase> LiveCmdPtr;

enum RowKind { kRange, kSet, kText };
enum RowFlags { kR = 1, kN = 2, kW = 4 };

struct RowSpec {
  const char* name;   // controller name
  const char* key;    // camera key
  RowKind kind;
  int32_t def;        // default of the integer kinds
  const char* text;   // default of the text kind
  int32_t minVal;     // range kind
  int32_t maxVal;
  const int32_t* allowed;  // set kind
  size_t count;
  int flags;
};

const int32_t kFrameRates[] = {2, 3, 4, 5, 7, 10, 15, 20, 25, 30};
const int32_t kBitrates[] = {256, 512, 1024, 2048, 4096};
const int32_t kPowerFrequencies[] = {50, 60};

#define RANGE(name, key, def, lo, hi, flags) {name, key, kRange, def, "", lo, hi, nullptr, 0, flags}
#define SET(name, key, def, vals, flags) {name, key, kSet, def, "", 0, 0, vals, sizeof(vals) / sizeof(vals[0]), flags}
#define TEXT(name, key, text, flags) {name, key, kText, 0, text, 0, 0, nullptr, 0, flags}

const RowSpec kRows[] = {
    RANGE("videoStatus", "video.status", 1, 0, 1, kR),
    TEXT("videoRecordingMode", "video.recording.mode", "veyra", kR),
    RANGE("videoRtspAuthStatus", "video.rtsp.auth.status", 0, 0, 1, kR),
    TEXT("videoRtspAuthUser", "video.rtsp.username", " ", kR),
    TEXT("videoRtspAuthPass", "video.rtsp.password", kRtspPasswordPlaceholder, kR),
    RANGE("videoRtspPort", "video.rtsp.port", 554, 1, 65535, kR | kW),
    SET("videoFrameRate", "video.input.framerate", 25, kFrameRates, kR | kW),
    SET("videoBitrate", "video.mpeg.bitrate", 2048, kBitrates, kR | kW),
    RANGE("videoJpegCh0Fps", "video.jpeg.1.fps", 1, 0, 15, kR),
    RANGE("videoJpegCh1Fps", "video.jpeg.2.fps", 5, 0, 30, kR),
    RANGE("videoJpegCh2Fps", "video.jpeg.3.fps", 20, 0, 30, kR),
    RANGE("videoJpegCh3Fps", "video.jpeg.4.fps", 30, 0, 30, kR),
    RANGE("videoOsdCh0Status", "video.osd.1.status", 1, 0, 1, kR),
    RANGE("videoOsdCh1Status", "video.osd.2.status", 1, 0, 1, kR),
    RANGE("videoOsdCh2Status", "video.osd.3.status", 0, 0, 1, kR),
    RANGE("videoOsdCh3Status", "video.osd.4.status", 0, 0, 1, kR),
    RANGE("videoOsdCh0Date", "video.osd.1.date", 1, 0, 1, kR),
    RANGE("videoOsdCh1Date", "video.osd.2.date", 1, 0, 1, kR),
    RANGE("videoOsdCh2Date", "video.osd.3.date", 1, 0, 1, kR),
    RANGE("videoOsdCh3Date", "video.osd.4.date", 1, 0, 1, kR),
    TEXT("videoOsdCh0Tag", "video.osd.1.tag", "", kR),
    TEXT("videoOsdCh1Tag", "video.osd.2.tag", "", kR),
    TEXT("videoOsdCh2Tag", "video.osd.3.tag", "", kR),
    TEXT("videoOsdCh3Tag", "video.osd.4.tag", "", kR),
    RANGE("videoMotionX1", "video.motion.x1", 0, 0, 1280, kR),
    RANGE("videoMotionY1", "video.motion.y1", 0, 0, 720, kR),
    RANGE("videoMotionX2", "video.motion.x2", 1280, 0, 1280, kR),
    RANGE("videoMotionY2", "video.motion.y2", 720, 0, 720, kR),
    RANGE("videoBrightness", "video.brightness", 50, 0, 100, kW),
    RANGE("videoContrast", "video.contrast", 50, 0, 100, kW),
    RANGE("videoHue", "video.hue", 50, 0, 100, kW),
    RANGE("videoSaturation", "video.saturation", 50, 0, 100, kW),
    RANGE("videoSharpness", "video.sharpness", 50, 0, 100, kW),
    RANGE("videoDenoise", "video.denoise", 50, 0, 100, kW),
    RANGE("videoGamma", "video.gamma", 0, 0, 4, kW),
    SET("videoPowerFreq", "video.power.frequency", 60, kPowerFrequencies, kR | kW),
    RANGE("videoMirror", "video.mirror", 0, 0, 1, kR | kW),
    RANGE("videoFlip", "video.flip", 0, 0, 1, kR | kW),
    RANGE("videoMotionDetection", "video.motion.status", 1, 0, 1, kR),
    RANGE("videoMotionNotifyOld", "video.motion.notify.status", 0, 0, 1, kR),
    RANGE("audioStatus", "video.audiotrack.status", 1, 0, 1, kR),
    RANGE("audioVolume", "video.audiotrack.volume", 50, 0, 100, kW),
    RANGE("audioCodec", "video.audiotrack.codec", 6, 4, 6, kR),
    RANGE("ntpStatus", "ntpclient.status", 1, 0, 1, kR | kN),
    RANGE("ntpServerStatus", "ntpclient.1.status", 1, 0, 1, kR | kN),
    TEXT("ntpServer", "ntpclient.1.server", kDefaultNtpServer, kR | kN | kW),
    TEXT("devTimezone", "system.timezone", "GMT", kR | kW),
    TEXT("devName", "resolv.host.1.name", kDefaultDeviceName, kR | kW),
};

#undef RANGE
#undef SET
#undef TEXT

// Image-processor words of the generic live-command rules.
const char* const kImageCommandRules[][2] = {
    {"videoBrightness", "brightness"}, {"videoContrast", "contrast"},     {"videoHue", "hue"},
    {"videoSaturation", "saturation"}, {"videoSharpness", "sharpness"},   {"videoDenoise", "denoise"},
    {"videoGamma", "gamma"},           {"videoMirror", "mirror"},         {"videoFlip", "flip"},
};

const char* const kOsdTextAlias = "osdText";
const char* const kOsdTagNames[] = {"videoOsdCh0Tag", "videoOsdCh1Tag", "videoOsdCh2Tag", "videoOsdCh3Tag"};

// The values the recorder needs on every camera, in the order they are
// forced; text is set for the one text value.
struct Mandatory {
  const char* key;
  int32_t value;
  const char* text;
};
const Mandatory kMandatory[] = {
    {"video.status", 1, nullptr},
    {"video.jpeg.1.fps", 1, nullptr},
    {"video.jpeg.2.fps", 5, nullptr},
    {"video.jpeg.3.fps", 20, nullptr},
    {"video.jpeg.4.fps", 30, nullptr},
    {"video.motion.status", 1, nullptr},
    {"video.audiotrack.status", 1, nullptr},
    {"video.audiotrack.codec", 6, nullptr},
    {"video.recording.mode", 0, "veyra"},
    {"ntpclient.1.status", 1, nullptr},
    {"ntpclient.status", 1, nullptr},
    {"video.motion.x1", 0, nullptr},
    {"video.motion.y1", 0, nullptr},
    {"video.motion.x2", 1280, nullptr},
    {"video.motion.y2", 720, nullptr},
};

bool isKeyStart(uint8_t c) { return c >= 'a' && c <= 'z'; }
bool isKeyByte(uint8_t c) { return isKeyStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '_'; }
bool isLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }

// Raises the caller's flags with those of one step; never lowers one.
void raiseFlags(bool& changed, bool& restart, bool& ntp, bool c, bool r, bool n) {
  changed = changed || c;
  restart = restart || r;
  ntp = ntp || n;
}

// Live commands run one after the other in subshells: "(a) ; (b)".
void appendCommand(std::string& script, const std::string& cmd) {
  if (!cmd.empty()) script += (script.empty() ? "(" : " ; (") + cmd + ")";
}

}  // namespace

class CameraConfigTable_impl {
 public:
  CameraConfigTable_impl();

  int deserialize(const std::vector<uint8_t>& text);
  int serialize(std::vector<uint8_t>& text);
  int enforceNvrSettings(bool& changed);
  int setDealiased(const std::string& name, const ConfigValue& value, std::string& liveCmd, bool& changed,
                   bool& restart, bool& ntp);
  int setParams(ConfigValueMap& params, std::string& liveScript, bool& changed, bool& restart, bool& ntp);
  int readReadOnlyParams(ConfigValueMap& params);

 private:
  // Applies an alias: each member in byte-wise order, member commands joined.
  int setAlias(const std::string& alias, const std::set<std::string>& members, const ConfigValue& value,
               std::string& liveCmd, bool& changed, bool& restart, bool& ntp);
  // The current value of a row in controller form: 0 or -1 (logged).
  int readParam(const std::string& name, ConfigValue& value);
  // Forces one mandatory value unless the file held it already.
  void enforce(const std::string& key, const ConfigValue& value, bool& changed);

  // Declared in this order, destroyed in the reverse.
  std::set<std::string> restartProps_;
  std::set<std::string> ntpProps_;
  std::set<std::string> writableProps_;
  std::set<std::string> presentParams_;
  std::map<std::string, std::string> propToParam_;
  std::map<std::string, EntryPtr> entries_;
  std::map<std::string, TranslationPtr> translationRules_;
  std::map<std::string, LiveCmdPtr> liveCmdRules_;
  std::map<std::string, std::set<std::string>> aliases_;
};

CameraConfigTable_impl::CameraConfigTable_impl() {
  for (const RowSpec& row : kRows) {
    propToParam_[row.name] = row.key;
    EntryPtr entry;
    switch (row.kind) {
      case kRange:
        entry = std::make_shared<ConfigFileEntryContainerIntRange>(row.key, row.def, row.minVal, row.maxVal);
        break;
      case kSet:
        entry = std::make_shared<ConfigFileEntryContainerIntSet>(row.key, row.def, row.allowed, row.count);
        break;
      case kText:
        entry = std::make_shared<ConfigFileEntryContainerGenericString>(row.key, row.text);
        break;
    }
    entries_[row.key] = entry;
    if (row.flags & kW) writableProps_.insert(row.name);
    if (row.flags & kR) restartProps_.insert(row.name);
    if (row.flags & kN) ntpProps_.insert(row.name);
  }
  translationRules_["audioCodec"] = std::make_shared<ConfigParamTranslationRuleAudioCodec>();
  translationRules_["devTimezone"] = std::make_shared<ConfigParamTranslationRuleTimeZone>();

  aliases_[kOsdTextAlias] = std::set<std::string>(std::begin(kOsdTagNames), std::end(kOsdTagNames));
  writableProps_.insert(kOsdTextAlias);

  for (const auto& rule : kImageCommandRules)
    liveCmdRules_[rule[0]] = std::make_shared<ConfigParamLiveCmdRuleGeneric>(rule[1]);
  liveCmdRules_["audioVolume"] = std::make_shared<ConfigParamLiveCmdRuleAudioVolume>();
  liveCmdRules_["devName"] =
      std::make_shared<ConfigParamLiveCmdRuleDeviceName>("echo \"", "\" > /proc/sys/kernel/hostname");
}

int CameraConfigTable_impl::deserialize(const std::vector<uint8_t>& text) {
  const size_t end = text.size();
  size_t p = 0;
  for (;;) {
    while (p < end && isLineEnd(text[p])) ++p;
    if (p == end) return 0;
    // key: [a-z][a-z0-9._]* up to the first equals sign
    if (!isKeyStart(text[p])) break;
    const size_t keyStart = p;
    while (p < end && isKeyByte(text[p])) ++p;
    if (p == end || text[p] != '=') break;
    const std::string key(text.begin() + keyStart, text.begin() + p);
    ++p;
    // value: up to the line end, which must be there
    const size_t valueStart = p;
    while (p < end && !isLineEnd(text[p])) ++p;
    if (p == end) break;
    const std::string value(text.begin() + valueStart, text.begin() + p);

    auto found = entries_.find(key);
    if (found != entries_.end()) {
      if (found->second->parseText(value) != 0) {
        LOG_ERROR("Failed to deserialize config parameter=" << key << ", value=" << logText(value));
        return -1;
      }
    } else {
      entries_[key] = std::make_shared<ConfigFileEntryContainerGenericString>(key, value);
    }
    presentParams_.insert(key);
  }
  LOG_ERROR("Camera config corrupt");
  return -1;
}

int CameraConfigTable_impl::serialize(std::vector<uint8_t>& text) {
  text.clear();
  for (const auto& item : entries_) {
    const ConfigValue& v = item.second->value;
    const std::string value = v.type == ConfigValue::Int ? std::to_string(v.iVal) : v.sVal;
    text.insert(text.end(), item.first.begin(), item.first.end());
    text.push_back('=');
    text.insert(text.end(), value.begin(), value.end());
    text.push_back('\n');
  }
  return 0;
}

void CameraConfigTable_impl::enforce(const std::string& key, const ConfigValue& value, bool& changed) {
  const EntryPtr& entry = entries_[key];
  if (presentParams_.count(key) != 0 && sameConfigValue(entry->value, value)) return;
  // Every mandatory value lies within its row's limits.
  entry->set(value);
  changed = true;
}

int CameraConfigTable_impl::enforceNvrSettings(bool& changed) {
  changed = false;
  for (const Mandatory& m : kMandatory)
    enforce(m.key, m.text != nullptr ? ConfigValue::text(m.text) : ConfigValue(m.value), changed);
  return 0;
}

int CameraConfigTable_impl::setDealiased(const std::string& name, const ConfigValue& value, std::string& liveCmd,
                                         bool& changed, bool& restart, bool& ntp) {
  auto row = propToParam_.find(name);
  if (row == propToParam_.end()) {
    LOG_ERROR("Invalid parameter name=" << name);
    return -1;
  }
  ConfigValue cameraValue(0);
  auto rule = translationRules_.find(name);
  if (rule != translationRules_.end()) {
    if (rule->second->toCamera(value, cameraValue) != 0) {
      LOG_ERROR("Camera configuration parameter set failure");
      return -1;
    }
  } else {
    cameraValue = value;
  }
  const EntryPtr& entry = entries_[row->second];
  const bool differs = !sameConfigValue(cameraValue, entry->value);
  changed = differs;
  restart = differs && restartProps_.count(name) != 0;
  ntp = ntpProps_.count(name) != 0;
  if (!differs) return 0;

  if (entry->set(cameraValue) != 0) {
    LOG_ERROR("Failed to set camera config parameter name=" << name);
    return -1;
  }
  auto live = liveCmdRules_.find(name);
  if (live != liveCmdRules_.end() && live->second->buildCommand(cameraValue, liveCmd) != 0) {
    LOG_ERROR("Failed to apply live shell script to " << name);
    return -1;
  }
  return 0;
}

int CameraConfigTable_impl::setAlias(const std::string& alias, const std::set<std::string>& members,
                                     const ConfigValue& value, std::string& liveCmd, bool& changed, bool& restart,
                                     bool& ntp) {
  std::string script;
  for (const std::string& member : members) {
    std::string cmd;
    bool c = false, r = false, n = false;
    if (setDealiased(member, value, cmd, c, r, n) != 0) {
      LOG_ERROR("setDealiased failure, nvrPropName=" << alias);
      return -1;
    }
    raiseFlags(changed, restart, ntp, c, r, n);
    appendCommand(script, cmd);
  }
  liveCmd = script;
  return 0;
}

int CameraConfigTable_impl::setParams(ConfigValueMap& params, std::string& liveScript, bool& changed,
                                      bool& restart, bool& ntp) {
  liveScript.clear();
  std::set<std::string> pending = writableProps_;
  std::string script;
  for (const auto& param : params) {
    const std::string& name = param.first;
    std::string cmd;
    bool c = false, r = false, n = false;
    auto alias = aliases_.find(name);
    int rc = alias != aliases_.end() ? setAlias(name, alias->second, param.second, cmd, c, r, n)
                                     : setDealiased(name, param.second, cmd, c, r, n);
    if (rc != 0) {
      LOG_ERROR("Failed to set camera config parameter name=" << name);
      return -1;
    }
    raiseFlags(changed, restart, ntp, c, r, n);
    appendCommand(script, cmd);
    pending.erase(name);
  }
  liveScript = script;

  for (const std::string& name : pending) {
    auto alias = aliases_.find(name);
    const std::string source = alias != aliases_.end() ? *alias->second.begin() : name;
    ConfigValue value;
    if (readParam(source, value) != 0) {
      LOG_ERROR("Failed to get camera config parameter name=" << name);
      return -1;
    }
    params[name] = value;
  }
  return 0;
}

int CameraConfigTable_impl::readParam(const std::string& name, ConfigValue& value) {
  auto row = propToParam_.find(name);
  if (row == propToParam_.end()) {
    LOG_ERROR("Invalid parameter name=" << name);
    return -1;
  }
  const ConfigValue& stored = entries_[row->second]->value;
  auto rule = translationRules_.find(name);
  if (rule == translationRules_.end()) {
    value = stored;
    return 0;
  }
  value = ConfigValue(0);
  if (rule->second->fromCamera(stored, value) != 0) {
    LOG_ERROR("Camera configuration parameter get failure");
    return -1;
  }
  return 0;
}

int CameraConfigTable_impl::readReadOnlyParams(ConfigValueMap& params) {
  params.clear();
  for (const auto& row : propToParam_) {
    if (writableProps_.count(row.first) != 0) continue;
    ConfigValue value;
    if (readParam(row.first, value) != 0) {
      LOG_ERROR("Failed to get camera config parameter name=" << row.first);
      return -1;
    }
    params[row.first] = value;
  }
  return 0;
}

CameraConfigTable::CameraConfigTable() : impl_(new CameraConfigTable_impl()) {}
CameraConfigTable::~CameraConfigTable() { delete impl_; }

int CameraConfigTable::deserialize(const std::vector<uint8_t>& text) { return impl_->deserialize(text); }
int CameraConfigTable::enforceNvrSettings(bool& changed) { return impl_->enforceNvrSettings(changed); }
int CameraConfigTable::setParams(ConfigValueMap& params, std::string& liveScript, bool& changed, bool& restart,
                                 bool& ntp) {
  return impl_->setParams(params, liveScript, changed, restart, ntp);
}
int CameraConfigTable::readReadOnlyParams(ConfigValueMap& params) { return impl_->readReadOnlyParams(params); }
int CameraConfigTable::serialize(std::vector<uint8_t>& text) { return impl_->serialize(text); }
