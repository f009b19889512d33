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
// libcurl's sockets are made and closed here, to be watched for the daemon's
// stop: a request in flight to a media server that stopped answering then
// ends at once instead of at its time-out. A request begun at the stop or
// after it is refused before its connection is made or, when the stop came
// during the connect, before it is sent.
//
// The URL carries the parameter text as Base64; since that text holds
// camera passwords, log lines show the masked text, never the URL as sent,
// and the request is written only on a connection whose listener belongs to
// the media server's user (evostream_port.h), checked in the pre-request
// callback, after the connect and before the first byte goes out.
//
// An answer is read into memory up to kEvoMaxAnswerBytes: one announced as
// longer is refused before its body is read, one that runs past the limit
// (chunked) ends the transfer at the write that would cross it, and libcurl
// closes that connection. The reply body is checked and read by
// evostream_reply.cpp.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "nvr/media/evostream_api.h"
#include "nvr/media/evostream_impl.h"
#include "nvr/media/evostream_reply.h"
#include "nvr/runtime/base64.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/stop_signal.h"

const char* const kEvoApiBase = "http://localhost:7777/";
const char* const kEvoConfigFile = "config.lua";
const char* const kEvoConfigTemplate = "config.lua.template";
const char* const kEvoPushPullSetup = "pushPullSetup.xml";
const char* const kEvoModuleName = "evostreamms";

namespace {

// Answers up to this size grow their buffer step by step.
const size_t kDirectGrowthBytes = 1 << 20;

std::atomic<int> connectTimeoutMs{kEvoConnectTimeoutMs};
std::atomic<int> requestTimeoutMs{kEvoRequestTimeoutMs};

// The total time-out of one transfer: the setting, or less when the caller's
// own budget ends sooner.
long totalTimeoutMs(int totalCapMs) {
  int total = requestTimeoutMs.load();
  if (totalCapMs > 0 && totalCapMs < total) total = totalCapMs;
  return total;
}

// Close-on-exec: the daemon starts child processes that must not inherit the
// media server connections.
curl_socket_t onCurlOpenSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  if (isStopSignaled()) return CURL_SOCKET_BAD;
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) watchSocketForStop(fd);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int onCurlConnected(void* clientp, char* primaryIp, char*, int primaryPort, int) {
  if (isStopSignaled()) return CURL_PREREQFUNC_ABORT;
  EvoTransfer* transfer = static_cast<EvoTransfer*>(clientp);
  if (transfer->guard->admit(primaryIp, primaryPort, transfer->mayPin) == 0) return CURL_PREREQFUNC_OK;
  transfer->refused = true;
  return CURL_PREREQFUNC_ABORT;
}

int onCurlCloseSocket(void*, curl_socket_t fd) {
  unwatchSocketForStop(fd);
  return ::close(fd);
}

}  // namespace

void setEvostreamRequestTimeouts(int connectMs, int totalMs) {
  if (connectMs > 0) connectTimeoutMs.store(connectMs);
  if (totalMs > 0) requestTimeoutMs.store(totalMs);
}

size_t onCurlWrite(char* data, size_t size, size_t count, void* userdata) {
  EvoTransfer* transfer = static_cast<EvoTransfer*>(userdata);
  std::vector<char>* body = transfer->body;
  const size_t bytes = size * count;
  if (bytes > kEvoMaxAnswerBytes - body->size()) {
    transfer->overLimit = true;
    transfer->bytesSeen = body->size() + bytes;
    return 0;
  }
  // Past its first MiB a body gets room for the longest answer at once: a
  // buffer that doubles would keep its old half beside the new one at each
  // step (and the allocator may hold them longer), while pages of the room
  // become resident only once written.
  if (body->size() + bytes > body->capacity() && body->size() + bytes > kDirectGrowthBytes)
    body->reserve(kEvoMaxAnswerBytes);
  body->insert(body->end(), data, data + bytes);
  return bytes;
}

bool logAnswerOverLimit(CURL* handle, CURLcode res, const EvoTransfer& transfer, const std::string& command) {
  if (res == CURLE_FILESIZE_EXCEEDED) {
    // Refused on its Content-Length, before any of the body was read.
    struct curl_header* length = nullptr;
    const bool known = curl_easy_header(handle, "Content-Length", 0, CURLH_HEADER, -1, &length) == CURLHE_OK;
    const std::string size = known ? std::string(length->value) + " bytes" : std::string("an announced length");
    LOG_ERROR("Media server answer to " << command << " of " << size << " is over the limit of " << kEvoMaxAnswerBytes
                                        << " bytes, not read");
    return true;
  }
  if (res != CURLE_WRITE_ERROR || !transfer.overLimit) return false;
  LOG_ERROR("Media server answer to " << command << " of at least " << transfer.bytesSeen
                                      << " bytes is over the limit of " << kEvoMaxAnswerBytes
                                      << " bytes, reading stopped");
  return true;
}

void setCurlTimeouts(CURL* handle, int totalCapMs) {
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs.load()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, totalTimeoutMs(totalCapMs));
}

void setCurlRequestOptions(CURL* handle, EvoTransfer* transfer, int totalCapMs) {
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // "localhost" would also be tried as ::1 (once nothing listens on
  // 127.0.0.1), where another user may listen on 7777.
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, onCurlOpenSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, onCurlCloseSocket);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, onCurlConnected);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, transfer);
  setCurlTimeouts(handle, totalCapMs);
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kEvoMaxAnswerBytes));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onCurlWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, transfer);
}

int Evostream_impl::emsExec(EvostreamPortGuard& guard, const std::string& command, const std::string& paramText,
                            std::shared_ptr<AutoJson>* reply, bool verbose) {
  std::string encodedParams;
  base64Codec.encodeVector(paramText, encodedParams);
  const std::string url = std::string(kEvoApiBase) + command + "?params=" + encodedParams;

  std::vector<char> body;
  {
    EvoTransfer transfer;
    transfer.body = &body;
    transfer.guard = &guard;
    AutoCurl handle(curl_easy_init());
    if (handle.get() == nullptr) {
      LOG_ERROR("Failed to create CURL handle");
      LOG_ERROR("doEmsRequest failure");
      return -1;
    }
    setCurlRequestOptions(handle.get(), &transfer, 0);
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    CURLcode res = curl_easy_perform(handle.get());
    if (res != CURLE_OK) {
      // A refused connection was logged by the guard, once for a run of them.
      if (!transfer.refused && !logAnswerOverLimit(handle.get(), res, transfer, command))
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
  std::shared_ptr<AutoJson> root;
  if (checkEvoReply(command, paramText, body.data(), body.size(), verbose, root) != 0) return -1;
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
  versionTransfer_.reset();
  setCurlTimeouts(versionHandle_.get(), totalCapMs);
  CURLcode res = curl_easy_perform(versionHandle_.get());
  // Nothing listening is the normal state while the media server starts; a
  // refused listener was logged by the guard, once for a run of attempts.
  if (res == CURLE_COULDNT_CONNECT || versionTransfer_.refused) return -1;
  if (res != CURLE_OK) {
    if (!logAnswerOverLimit(versionHandle_.get(), res, versionTransfer_, "version"))
      LOG_ERROR("curl_easy_perform failure, res=" << static_cast<int>(res));
    return -1;
  }
  long code = 0;
  curl_easy_getinfo(versionHandle_.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    LOG_ERROR("HTTP request failed, response code=" << code);
    return -1;
  }
  return readEvoVersionReply(versionReply_.data(), versionReply_.size(), releaseNumber, buildNumber);
}
