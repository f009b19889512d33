// libFuzzer target for a media server reply as the client reads it. The
// first byte chooses the command whose reply the rest is (bits 0-2, in
// kCommands order), the verbose request line (bit 3) and, for
// "listPullPushConfig", which of its four maps are asked for (bits 4-7);
// the rest is the body of an HTTP 200 answer. The body goes through
// checkEvoReply (or the "version" reader) and then the command's reader, as
// Evostream's commands do after a request.
// Checks besides memory safety:
// - an accepted reply is an object whose "status" is "SUCCESS";
// - "listStreams" gives exactly one record per element with
//   "pullSettings", with a client count that is not negative;
// - "listPullPushConfig" adds at most one entry per element of each kind;
// - "version" hands back the reply's "releaseNumber" text.
#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "nvr/media/evostream_reply.h"
#include "nvr/runtime/common.h"

namespace {

const char* const kCommands[8] = {"pullStream",  "createHlsStream",    "record",      "removePullPushConfig",
                                  "setLogLevel", "listPullPushConfig", "listStreams", "version"};

// What a pull sends: the verbose line masks its password.
const std::string kParamText =
    "uri=rtsp://admin:se\\ cret@127.0.0.1:554/ch\\ 1 keepAlive=1 localStreamName=cam1 rtcpDetectionInterval=1";

size_t countPulled(const json_t* data) {
  size_t pulled = 0;
  size_t index;
  json_t* element;
  json_array_foreach(data, index, element) {
    if (json_object_get(element, "pullSettings") != nullptr) ++pulled;
  }
  return pulled;
}

void readStreams(const json_t* root) {
  std::map<std::string, EvoStreamStat> stats;
  if (readEvoStreams(root, stats) != 0) return;
  json_t* data = json_object_get(root, "data");
  fuzzCheck(stats.size() == (json_is_array(data) ? countPulled(data) : 0));
  for (const auto& entry : stats) fuzzCheck(entry.second.numClients >= 0);
}

void readPullPushConfig(const json_t* root, uint8_t wanted) {
  static const char* const kKinds[4] = {"pull", "push", "record", "hls"};
  std::map<std::string, int32_t> found[4];
  std::map<std::string, int32_t>* maps[4];
  for (int i = 0; i < 4; ++i) maps[i] = (wanted & (1 << i)) ? &found[i] : nullptr;
  if (readEvoPullPushConfig(root, maps) != 0) return;
  json_t* data = json_object_get(root, "data");
  for (int i = 0; i < 4; ++i) fuzzCheck(found[i].size() <= json_array_size(json_object_get(data, kKinds[i])));
}

void readVersion(const char* body, size_t size) {
  std::string release;
  int build = 0;
  if (readEvoVersionReply(body, size, release, build) != 0) return;
  // The body parses, so its "releaseNumber" can be compared.
  json_error_t error;
  size_t length = size;
  while (length > 0 && (body[length - 1] == '\r' || body[length - 1] == '\n')) --length;
  AutoJson root(json_loadb(body, length, 0, &error));
  fuzzCheck(root.get() != nullptr);
  json_t* text = json_object_get(json_object_get(root.get(), "data"), "releaseNumber");
  fuzzCheck(json_is_string(text) && release == std::string(json_string_value(text), json_string_length(text)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logToConsole = false;  // every refused reply logs an error line
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string command = kCommands[selector & 7];
  const bool verbose = (selector & 8) != 0;
  const char* body = reinterpret_cast<const char*>(data) + 1;
  const size_t bodySize = size - 1;

  if (command == "version") {
    readVersion(body, bodySize);
    return 0;
  }
  std::shared_ptr<AutoJson> root;
  if (checkEvoReply(command, kParamText, body, bodySize, verbose, root) != 0) return 0;
  fuzzCheck(root && json_is_object(root->get()));
  json_t* status = json_object_get(root->get(), "status");
  fuzzCheck(json_is_string(status) && strcmp(json_string_value(status), "SUCCESS") == 0);

  int32_t configId = 0;
  if (command == "pullStream" || command == "record") {
    readEvoConfigId(root->get(), configId);
  } else if (command == "createHlsStream") {
    readEvoHlsConfigId(root->get(), configId);
  } else if (command == "listPullPushConfig") {
    readPullPushConfig(root->get(), selector >> 4);
  } else if (command == "listStreams") {
    readStreams(root->get());
  }
  return 0;
}
