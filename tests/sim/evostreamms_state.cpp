// Command semantics of the stand-in: what the media server accepts, what it
// refuses (an output of a stream nobody pulls, removal of an unknown id, a
// log level out of range) and what it reports back.
#include "tests/sim/evostreamms_state.h"

#include <time.h>

#include <cstdlib>

namespace simems {

namespace {

double nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void fail(Answer& answer, const std::string& description) {
  answer.status = "FAIL";
  answer.description = description;
}

const std::string* find(const std::map<std::string, std::string>& pairs, const char* name) {
  auto it = pairs.find(name);
  return it == pairs.end() ? nullptr : &it->second;
}

json_t* paramsJson(const Config& config) {
  json_t* object = json_object();
  json_object_set_new(object, "configId", json_integer(config.configId));
  json_object_set_new(object, "localStreamName", json_string(config.localStreamName.c_str()));
  for (const auto& pair : config.params) json_object_set_new(object, pair.first.c_str(), json_string(pair.second.c_str()));
  return object;
}

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool decodeBase64(const std::string& text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;
      v[k] = decodeChar(c);
      if (v[k] < 0) return false;
    }
    unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return true;
}

bool parsePairs(const std::string& text, std::map<std::string, std::string>& pairs) {
  pairs.clear();
  std::vector<std::string> tokens(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ' ') {
      tokens.back() += ' ';
      ++i;
    } else if (text[i] == ' ') {
      tokens.emplace_back();
    } else {
      tokens.back() += text[i];
    }
  }
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    size_t eq = token.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    pairs[token.substr(0, eq)] = token.substr(eq + 1);
  }
  return true;
}

EmsState::EmsState() {}
EmsState::~EmsState() {}

void EmsState::restore(const std::map<int32_t, Config>& configs) {
  configs_ = configs;
  changed();
}

void EmsState::changed() {
  if (onChange_) onChange_(*this);
}

const Config* EmsState::findPull(const std::string& name) const {
  for (const auto& entry : configs_) {
    if (entry.second.kind == "pull" && entry.second.localStreamName == name) return &entry.second;
  }
  return nullptr;
}

void EmsState::handle(const std::string& command, const std::map<std::string, std::string>& pairs,
                      const std::string& build, Answer& answer) {
  if (command == "version") {
    answer.data = json_pack("{s:s, s:s, s:s}", "releaseNumber", "1.7.1", "buildNumber", build.c_str(),
                            "codeName", "stand-in");
  } else if (command == "setLogLevel") {
    const std::string* level = find(pairs, "level");
    int value = level ? atoi(level->c_str()) : -1;
    if (!level || value < 0 || value > 6) fail(answer, "Invalid log level");
  } else if (command == "pullStream") {
    pullStream(pairs, answer);
  } else if (command == "createHlsStream") {
    output("hls", "localStreamNames", pairs, answer);
  } else if (command == "record") {
    output("record", "localStreamName", pairs, answer);
  } else if (command == "removePullPushConfig") {
    remove(pairs, answer);
  } else if (command == "listPullPushConfig") {
    answer.data = listConfigs();
  } else if (command == "listStreams") {
    answer.data = listStreams();
  } else {
    fail(answer, "Unknown command " + command);
  }
}

void EmsState::pullStream(const std::map<std::string, std::string>& pairs, Answer& answer) {
  const std::string* uri = find(pairs, "uri");
  const std::string* name = find(pairs, "localStreamName");
  if (!uri || !name || name->empty() || uri->find("://") == std::string::npos) {
    fail(answer, "Invalid pull parameters");
    return;
  }
  if (findPull(*name) != nullptr) flags_.push_back("second pull of stream " + *name);
  Config config;
  config.configId = nextConfigId_++;
  config.kind = "pull";
  config.localStreamName = *name;
  config.uniqueId = nextUniqueId_++;
  config.params = pairs;
  config.startedMs = nowMs();
  configs_[config.configId] = config;
  answer.data = json_pack("{s:i, s:s}", "configId", config.configId, "localStreamName", name->c_str());
  changed();
}

void EmsState::output(const char* kind, const char* nameKey, const std::map<std::string, std::string>& pairs,
                      Answer& answer) {
  const std::string* name = find(pairs, nameKey);
  const char* targetKey = std::string(kind) == "hls" ? "targetFolder" : "pathToFile";
  const std::string* target = find(pairs, targetKey);
  if (!name || !target || target->empty()) {
    fail(answer, std::string("Missing ") + (name ? targetKey : nameKey));
    return;
  }
  if (findPull(*name) == nullptr) {
    fail(answer, "Stream " + *name + " not found");
    return;
  }
  Config config;
  config.configId = nextConfigId_++;
  config.kind = kind;
  config.localStreamName = *name;
  config.uniqueId = nextUniqueId_++;
  config.params = pairs;
  config.startedMs = nowMs();
  configs_[config.configId] = config;
  if (config.kind == "hls") {
    answer.data = json_pack("{s:[i], s:[s]}", "configIds", config.configId, "localStreamNames", name->c_str());
  } else {
    answer.data = json_pack("{s:i, s:s}", "configId", config.configId, "localStreamName", name->c_str());
  }
  changed();
}

void EmsState::remove(const std::map<std::string, std::string>& pairs, Answer& answer) {
  const std::string* id = find(pairs, "id");
  char* end = nullptr;
  long value = id ? strtol(id->c_str(), &end, 10) : 0;
  if (!id || id->empty() || *end != '\0' || configs_.erase(static_cast<int32_t>(value)) == 0) {
    fail(answer, "Configuration not found");
    return;
  }
  answer.data = json_pack("{s:i}", "configId", static_cast<int>(value));
  changed();
}

json_t* EmsState::listConfigs() const {
  json_t* data = json_pack("{s:[], s:[], s:[], s:[]}", "pull", "push", "record", "hls");
  for (const auto& entry : configs_) {
    json_array_append_new(json_object_get(data, entry.second.kind.c_str()), paramsJson(entry.second));
  }
  return data;
}

json_t* EmsState::configsJson() const {
  json_t* all = json_pack("{s:[], s:[], s:[]}", "pull", "hls", "record");
  for (const auto& entry : configs_) {
    json_array_append_new(json_object_get(all, entry.second.kind.c_str()), paramsJson(entry.second));
  }
  return all;
}

json_t* EmsState::listStreams() const {
  json_t* streams = json_array();
  const double now = nowMs();
  for (const auto& entry : configs_) {
    const Config& config = entry.second;
    const bool pulled = config.kind == "pull";
    json_t* outs = json_array();
    if (pulled) {
      for (const auto& other : configs_) {
        if (other.second.kind != "pull" && other.second.localStreamName == config.localStreamName)
          json_array_append_new(outs, json_integer(other.second.uniqueId));
      }
    }
    json_t* stream = json_pack("{s:i, s:s, s:s, s:f, s:{s:i, s:i, s:i}, s:{s:i, s:i, s:i}}", "uniqueId",
                               config.uniqueId, "name",
                               (pulled ? config.localStreamName : config.localStreamName + "_" + config.kind).c_str(),
                               "type", pulled ? "INR" : "ONR", "upTime", now - config.startedMs, "audio",
                               "packetsCount", 0, "droppedPacketsCount", 0, "bytesCount", 0, "video",
                               "packetsCount", 0, "droppedPacketsCount", 0, "bytesCount", 0);
    // The server reports null, not an empty array, for a stream nobody reads.
    json_object_set_new(stream, "outStreamsUniqueIds", json_array_size(outs) > 0 ? outs : json_null());
    if (json_array_size(outs) == 0) json_decref(outs);
    if (pulled) json_object_set_new(stream, "pullSettings", paramsJson(config));
    json_array_append_new(streams, stream);
  }
  return streams;
}

}  // namespace simems
