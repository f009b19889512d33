// Control of the media server stand-in over its own HTTP endpoints, with a
// plain libcurl request (not the daemon's client, which is under test).
#include "tests/sim/sim_evostream.h"

#include <curl/curl.h>

#include <vector>

#include "nvr/runtime/processmgr.h"
#include "tests/support/test_support.h"

namespace qrvntest {

namespace {

const int kControlTimeoutMs = 10000;
const int kReadyBudgetMs = 10000;

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

}  // namespace

bool writeEvostreamTemplate(const std::string& dir, const std::string& extraLines) {
  return writeFile(dir + "/config.lua.template",
                   "-- media server settings\n"
                   "logDir = \"__LOGDIR__\",\n"
                   "configDir = \"__CONFIGDIR__\",\n"
                   "logCopy = \"__LOGDIR__\",\n" +
                       extraLines + "\n");
}

JsonPtr simEvostreamGet(const std::string& path) {
  JsonPtr none(nullptr, json_decref);
  CURL* curl = curl_easy_init();
  if (!curl) return none;
  std::string body;
  std::string url = "http://127.0.0.1:7777/" + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kControlTimeoutMs));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode res = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (res != CURLE_OK) return none;
  json_error_t error;
  return JsonPtr(json_loads(body.c_str(), 0, &error), json_decref);
}

bool simEvostreamFail(const std::string& command, const std::string& mode) {
  char* escaped = curl_easy_escape(nullptr, mode.c_str(), static_cast<int>(mode.size()));
  JsonPtr reply = simEvostreamGet("_sim/fail?command=" + command + "&mode=" + (escaped ? escaped : ""));
  curl_free(escaped);
  return reply && json_is_true(json_object_get(reply.get(), "ok"));
}

std::vector<std::string> simEvostreamCalls(const std::string& command) {
  std::vector<std::string> calls;
  JsonPtr reply = simEvostreamGet("_sim/calls");
  size_t index;
  json_t* call;
  json_array_foreach(json_object_get(reply.get(), "calls"), index, call) {
    std::string name = json_string_value(json_object_get(call, "command"));
    if (command.empty() ? name == "version" : name != command) continue;
    calls.push_back(name + " " + json_string_value(json_object_get(call, "params")));
  }
  return calls;
}

JsonPtr simEvostreamConfigs() { return simEvostreamGet("_sim/configs"); }

int simEvostreamConfigCount() {
  JsonPtr configs = simEvostreamConfigs();
  if (!configs) return -1;
  int count = 0;
  const char* key;
  json_t* list;
  json_object_foreach(configs.get(), key, list) count += static_cast<int>(json_array_size(list));
  return count;
}

SimEvostream::SimEvostream() {}
SimEvostream::~SimEvostream() { stop(); }

bool SimEvostream::start(const std::string& dir, const std::string& extraLines, bool waitReady) {
  const std::string config = dir + "/config.lua";
  if (!writeFile(config, "logDir = \"" + dir + "\",\nconfigDir = \"" + dir + "\",\n" + extraLines + "\n"))
    return false;
  process_.reset(new ManagedProcess("evostreamms", "", config, 0));
  if (process_->start(nullptr, 0) != 0) return false;
  if (!waitReady) return true;
  return waitUntil([] { return simEvostreamGet("_sim/flags") != nullptr; }, kReadyBudgetMs);
}

void SimEvostream::stop() {
  if (process_) process_->kill();
  process_.reset();
}

bool SimEvostream::isRunning() { return process_ && process_->isRunning(0); }

}  // namespace qrvntest
