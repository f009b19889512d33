// One request to the media server, and "version" on the persistent handle.
//
// A command gets a new easy handle and a body buffer of its own, so commands
// from several workers never share state; only "version", sent every second
// by the keep-alive, keeps one handle (and its connection) under the version
// mutex. Every transfer carries a connect and a total time-out: a media
// server that accepts and never answers would otherwise hold the calling
// worker, and the pipeline lock its caller holds, for ever. NOSIGNAL keeps
// libcurl from arming SIGALRM for those time-outs in a threaded process.
//
// The URL carries the parameter text as Base64; since that text holds
// camera passwords, log lines show the masked text, never the URL as sent.
#include <atomic>
#include <sstream>

#include "nvr/media/evostream_api.h"
#include "nvr/media/evostream_impl.h"
#include "nvr/runtime/base64.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/mask.h"

const char* const kEvoApiBase = "http://localhost:7777/";
const char* const kEvoConfigFile = "config.lua";
const char* const kEvoConfigTemplate = "config.lua.template";
const char* const kEvoPushPullSetup = "pushPullSetup.xml";
const char* const kEvoModuleName = "evostreamms";

namespace {

std::atomic<int> connectTimeoutMs{kEvoConnectTimeoutMs};
std::atomic<int> requestTimeoutMs{kEvoRequestTimeoutMs};

const char* const kParseFailure = "Failed to parse EvoStream JSON response";

// The total time-out of one transfer: the setting, or less when the caller's
// own budget ends sooner.
long totalTimeoutMs(int totalCapMs) {
  int total = requestTimeoutMs.load();
  if (totalCapMs > 0 && totalCapMs < total) total = totalCapMs;
  return total;
}

// Parses body (trailing CR/LF already stripped) into root and re-encodes it
// into encoded (key order kept, no indentation). 0, or -1 logged.
int parseReply(const std::vector<char>& body, std::shared_ptr<AutoJsonNew>& root, std::string& encoded) {
  json_error_t error;
  root = std::make_shared<AutoJsonNew>(json_loadb(body.data(), body.size(), 0, &error));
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

}  // namespace

void setEvostreamRequestTimeouts(int connectMs, int totalMs) {
  if (connectMs > 0) connectTimeoutMs.store(connectMs);
  if (totalMs > 0) requestTimeoutMs.store(totalMs);
}

size_t onCurlWrite(char* data, size_t size, size_t count, void* userdata) {
  std::vector<char>* body = static_cast<std::vector<char>*>(userdata);
  body->insert(body->end(), data, data + size * count);
  return size * count;
}

void setCurlTimeouts(CURL* handle, int totalCapMs) {
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs.load()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, totalTimeoutMs(totalCapMs));
}

void setCurlRequestOptions(CURL* handle, std::vector<char>* body, int totalCapMs) {
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  setCurlTimeouts(handle, totalCapMs);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onCurlWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, body);
}

void stripTrailingNewlines(std::vector<char>& body) {
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
}

int Evostream_impl::emsExec(const std::string& command, const std::string& paramText,
                            std::shared_ptr<AutoJsonNew>* reply, bool verbose) {
  std::string encodedParams;
  base64Codec.encodeVector(paramText, encodedParams);
  const std::string url = std::string(kEvoApiBase) + command + "?params=" + encodedParams;

  std::vector<char> body;
  {
    AutoCurl handle(curl_easy_init());
    if (handle.get() == nullptr) {
      LOG_ERROR("Failed to create CURL handle");
      LOG_ERROR("doEmsRequest failure");
      return -1;
    }
    setCurlRequestOptions(handle.get(), &body, 0);
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    CURLcode res = curl_easy_perform(handle.get());
    if (res != CURLE_OK) {
      LOG_ERROR("curl_easy_perform failure, res=" << static_cast<int>(res));
      LOG_ERROR("doEmsRequest failure");
      return -1;
    }
    long code = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      LOG_ERROR("HTTP request failed, response code=" << code);
      LOG_ERROR("doEmsRequest failure");
      return -1;
    }
  }
  stripTrailingNewlines(body);

  std::shared_ptr<AutoJsonNew> root;
  std::string encoded;
  if (parseReply(body, root, encoded) != 0) return -1;
  if (verbose) {
    LOG_INFO("[EVO] request=" << kEvoApiBase << command << "?params=" << maskUriCredentials(paramText) << " "
                              << maskUriCredentials(encoded));
  }
  json_t* status = json_object_get(root->get(), "status");
  if (!json_is_string(status)) {
    LOG_ERROR(kParseFailure);
    return -1;
  }
  const std::string statusText = json_string_value(status);
  if (statusText != "SUCCESS") {
    LOG_ERROR("Evostream::" << command << " failure: " << maskUriCredentials(statusText));
    return -1;
  }
  if (reply != nullptr) *reply = root;
  return 0;
}

int Evostream_impl::version(std::string& releaseNumber, int& buildNumber, int totalCapMs) {
  AutoLock lock(versionMutex_);
  if (mode_ == 0) {
    LOG_INFO("[EVOCALL] version");
    releaseNumber.clear();
    buildNumber = 0;
    return 0;
  }
  if (versionHandle_.get() == nullptr) return -1;  // construction failed before the handle existed
  versionReply_.clear();
  setCurlTimeouts(versionHandle_.get(), totalCapMs);
  CURLcode res = curl_easy_perform(versionHandle_.get());
  // Nothing listening is the normal state while the media server starts.
  if (res == CURLE_COULDNT_CONNECT) return -1;
  if (res != CURLE_OK) {
    LOG_ERROR("curl_easy_perform failure, res=" << static_cast<int>(res));
    return -1;
  }
  long code = 0;
  curl_easy_getinfo(versionHandle_.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    LOG_ERROR("HTTP request failed, response code=" << code);
    return -1;
  }
  stripTrailingNewlines(versionReply_);
  std::shared_ptr<AutoJsonNew> root;
  std::string encoded;
  if (parseReply(versionReply_, root, encoded) != 0) return -1;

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
