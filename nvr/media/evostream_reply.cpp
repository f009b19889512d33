// The checks of the media server's replies, moved out of the request code so
// they run on a body alone (see evostream_reply.h). Every member is looked
// up with jansson's getters, which answer null for a missing member or a
// value that is not an object or array, and is type-checked before its
// value is read.
#include "nvr/media/evostream_reply.h"

#include <sstream>

#include "nvr/media/evostream_impl.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/mask.h"

namespace {

const char* const kParseFailure = "Failed to parse EvoStream JSON response";

// size without the trailing run of CR and LF.
size_t withoutTrailingNewlines(const char* body, size_t size) {
  while (size > 0 && (body[size - 1] == '\r' || body[size - 1] == '\n')) --size;
  return size;
}

// Parses body into root and re-encodes it into encoded (key order kept, no
// indentation). 0, or -1 logged.
int parseReply(const char* body, size_t size, std::shared_ptr<AutoJson>& root, std::string& encoded) {
  json_error_t error;
  root = std::make_shared<AutoJson>(json_loadb(body, withoutTrailingNewlines(body, size), 0, &error));
  if (root->get() == nullptr) {
    LOG_ERROR(kParseFailure);
    return -1;
  }
  AutoJsonText text(json_dumps(root->get(), JSON_PRESERVE_ORDER | JSON_COMPACT));
  if (text.get() == nullptr) {
    LOG_ERROR("Failed to re-encode EvoStream JSON response");
    return -1;
  }
  encoded = text.get();
  return 0;
}

// One listStreams element into stats. 0, -1 (malformed, not logged) or -2
// (a name listed twice, logged).
int readStreamStat(const json_t* element, std::map<std::string, EvoStreamStat>& stats) {
  json_t* name = json_object_get(element, "name");
  if (!json_is_string(name)) return -1;
  const std::string streamName = json_string_value(name);
  if (stats.count(streamName) != 0) {
    LOG_ERROR("Stream with name " << streamName << " is already listed");
    return -2;
  }
  EvoStreamStat stat;
  json_t* uniqueId = json_object_get(element, "uniqueId");
  json_t* upTime = json_object_get(element, "upTime");
  json_t* outStreams = json_object_get(element, "outStreamsUniqueIds");
  if (!json_is_integer(uniqueId) || !json_is_real(upTime)) return -1;
  if (json_is_array(outStreams)) {
    stat.numClients = static_cast<int32_t>(json_array_size(outStreams));
  } else if (!json_is_null(outStreams)) {
    return -1;  // missing, or of another type
  }
  json_t* audio = json_object_get(element, "audio");
  json_t* video = json_object_get(element, "video");
  if (!json_is_object(audio) || !json_is_object(video)) return -1;
  json_t* counters[4] = {json_object_get(audio, "packetsCount"), json_object_get(audio, "droppedPacketsCount"),
                         json_object_get(video, "packetsCount"), json_object_get(video, "droppedPacketsCount")};
  for (json_t* counter : counters) {
    if (!json_is_integer(counter)) return -1;
  }
  stat.uniqueId = static_cast<int32_t>(json_integer_value(uniqueId));
  stat.upTime = json_real_value(upTime);
  stat.audioPacketsCount = json_integer_value(counters[0]);
  stat.audioDroppedPacketsCount = json_integer_value(counters[1]);
  stat.videoPacketsCount = json_integer_value(counters[2]);
  stat.videoDroppedPacketsCount = json_integer_value(counters[3]);
  stats[streamName] = stat;
  return 0;
}

}  // namespace

int checkEvoReply(const std::string& command, const std::string& paramText, const char* body, size_t size,
                  bool verbose, std::shared_ptr<AutoJson>& root) {
  std::shared_ptr<AutoJson> parsed;
  std::string encoded;
  if (parseReply(body, size, parsed, encoded) != 0) return -1;
  if (verbose) {
    LOG_INFO("[EVO] request=" << kEvoApiBase << command << "?params=" << maskUriCredentials(paramText) << " "
                              << maskUriCredentials(encoded));
  }
  json_t* status = json_object_get(parsed->get(), "status");
  if (!json_is_string(status)) {
    LOG_ERROR(kParseFailure);
    return -1;
  }
  const std::string statusText = json_string_value(status);
  if (statusText != "SUCCESS") {
    LOG_ERROR("Evostream::" << command << " failure: " << maskUriCredentials(statusText));
    return -1;
  }
  root = parsed;
  return 0;
}

int readEvoVersionReply(const char* body, size_t size, std::string& releaseNumber, int& buildNumber) {
  std::shared_ptr<AutoJson> root;
  std::string encoded;
  if (parseReply(body, size, root, encoded) != 0) return -1;
  json_t* status = json_object_get(root->get(), "status");
  if (!json_is_string(status)) {
    LOG_ERROR("Evostream response invalid");
    return -1;
  }
  const std::string statusText = json_string_value(status);
  if (statusText != "SUCCESS") {
    LOG_ERROR("Evostream error, status=" << statusText);
    return -1;
  }
  json_t* data = json_object_get(root->get(), "data");
  json_t* release = json_object_get(data, "releaseNumber");
  json_t* build = json_object_get(data, "buildNumber");
  if (!json_is_object(data) || !json_is_string(release) || !json_is_string(build)) {
    LOG_ERROR("Evostream response invalid");
    return -1;
  }
  releaseNumber = json_string_value(release);
  // Read as a stream extraction reads an int: blanks skipped, digits up to
  // the first other character, 0 when the text does not start a number.
  int parsed = 0;
  std::istringstream in(json_string_value(build));
  in >> parsed;
  buildNumber = parsed;
  return 0;
}

int readEvoConfigId(const json_t* root, int32_t& configId) {
  json_t* id = json_object_get(json_object_get(root, "data"), "configId");
  if (!json_is_integer(id)) {
    LOG_ERROR(kParseFailure);
    return -1;
  }
  configId = static_cast<int32_t>(json_integer_value(id));
  return 0;
}

int readEvoHlsConfigId(const json_t* root, int32_t& configId) {
  json_t* ids = json_object_get(json_object_get(root, "data"), "configIds");
  json_t* id = json_array_get(ids, 0);
  if (!json_is_array(ids) || json_array_size(ids) != 1 || !json_is_integer(id)) {
    LOG_ERROR(kParseFailure);
    return -1;
  }
  configId = static_cast<int32_t>(json_integer_value(id));
  return 0;
}

int readEvoPullPushConfig(const json_t* root, std::map<std::string, int32_t>* const maps[4]) {
  static const char* const kKinds[4] = {"pull", "push", "record", "hls"};
  json_t* data = json_object_get(root, "data");
  json_t* arrays[4];
  for (int i = 0; i < 4; ++i) {
    arrays[i] = json_object_get(data, kKinds[i]);
    if (!json_is_array(arrays[i])) {
      LOG_ERROR(kParseFailure);
      return -1;
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (maps[i] == nullptr) continue;
    size_t index;
    json_t* element;
    json_array_foreach(arrays[i], index, element) {
      json_t* id = json_object_get(element, "configId");
      json_t* name = json_object_get(element, "localStreamName");
      if (!json_is_integer(id) || !json_is_string(name)) {
        LOG_ERROR(kParseFailure);
        return -1;
      }
      (*maps[i])[json_string_value(name)] = static_cast<int32_t>(json_integer_value(id));
    }
  }
  return 0;
}

int readEvoStreams(const json_t* root, std::map<std::string, EvoStreamStat>& stats) {
  json_t* data = json_object_get(root, "data");
  if (data == nullptr || json_is_null(data)) return 0;
  if (!json_is_array(data)) {
    LOG_ERROR(kParseFailure);
    return -1;
  }
  size_t index;
  json_t* element;
  json_array_foreach(data, index, element) {
    if (!json_is_object(element)) {
      LOG_ERROR(kParseFailure);
      return -1;
    }
    // Only pulled streams are listed; the outputs made from them carry no
    // pull settings.
    if (json_object_get(element, "pullSettings") == nullptr) continue;
    int res = readStreamStat(element, stats);
    if (res == -2) return -1;
    if (res != 0) {
      LOG_ERROR(kParseFailure);
      return -1;
    }
  }
  return 0;
}
