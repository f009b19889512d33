// Inside of the media server client, shared by its units:
// evostream_request.cpp (one HTTP request, the persistent "version" handle),
// evostream_api.cpp (the commands and their fake-mode blocks) and
// evostream_process.cpp (construction, the media server process and the
// keep-alive). Not for use outside nvr/media.
#ifndef QRVN_NVR_EVOSTREAM_IMPL_H
#define QRVN_NVR_EVOSTREAM_IMPL_H

#include <curl/curl.h>
#include <jansson.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "nvr/media/evostream_port.h"
#include "nvr/runtime/auto_json.h"
#include "nvr/runtime/common_event.h"
#include "nvr/runtime/common_pthread.h"
#include "nvr/runtime/processmgr.h"
#include "nvr/runtime/workqueue.h"

// API base (port kEvoApiPort) and the file and program names of the media
// server installation.
extern const char* const kEvoApiBase;          // "http://localhost:7777/"
extern const char* const kEvoConfigFile;       // "config.lua"
extern const char* const kEvoConfigTemplate;   // "config.lua.template"
extern const char* const kEvoPushPullSetup;    // "pushPullSetup.xml"
extern const char* const kEvoModuleName;       // "evostreamms"

// Owner of one curl easy handle.
class AutoCurl {
 public:
  explicit AutoCurl(CURL* handle = nullptr) : handle_(handle) {}
  ~AutoCurl() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  AutoCurl(const AutoCurl&) = delete;
  AutoCurl& operator=(const AutoCurl&) = delete;
  CURL* get() const { return handle_; }
  void reset(CURL* handle = nullptr) {
    if (handle_) curl_easy_cleanup(handle_);
    handle_ = handle;
  }

 private:
  CURL* handle_;
};

// The longest answer read from the media server. Its real answers stay far
// below (a "listStreams" of a hundred cameras is some hundred KiB); a longer
// one is cut off at this size, so a wrong server cannot fill the memory.
constexpr size_t kEvoMaxAnswerBytes = 16 * 1024 * 1024;

// What the callbacks of one transfer share: where its body goes, and who
// admits its connection. Reset the flags before each transfer.
struct EvoTransfer {
  std::vector<char>* body = nullptr;
  EvostreamPortGuard* guard = nullptr;
  bool mayPin = false;      // "version": may pin the media server's user
  bool refused = false;     // the guard refused the connection
  bool overLimit = false;   // the body passed kEvoMaxAnswerBytes
  size_t bytesSeen = 0;     // with overLimit: bytes of the body received

  void reset() {
    refused = false;
    overLimit = false;
    bytesSeen = 0;
  }
};

// libcurl write callback: appends size * count bytes to the body of the
// EvoTransfer at userdata, or ends the transfer (returns 0) when that would
// take the body past kEvoMaxAnswerBytes.
size_t onCurlWrite(char* data, size_t size, size_t count, void* userdata);
// Sets the options every request handle carries: TCP_NODELAY, NOSIGNAL (the
// time-outs must not use signals in a threaded daemon), IPv4 only (the API
// is on 127.0.0.1), the connect and total time-outs (total capped at
// totalCapMs when it is above 0), the answer's size limit, the write
// callback into transfer's body, the guard's check of each connection
// before its request, and sockets made close-on-exec and watched for the
// daemon's stop (stop_signal.h). transfer must outlive the handle's
// transfers.
void setCurlRequestOptions(CURL* handle, EvoTransfer* transfer, int totalCapMs);
// For a transfer that failed with res: when the answer was over the size
// limit, logs the one line that says so and returns true.
bool logAnswerOverLimit(CURL* handle, CURLcode res, const EvoTransfer& transfer, const std::string& command);
// Sets the connect and total time-outs alone (the persistent handle, before
// each use, so a changed setting applies to it too).
void setCurlTimeouts(CURL* handle, int totalCapMs);

// libevent callback of the keep-alive timer; arg is the Evostream_impl.
void onEvostreamKeepAliveTimer(evutil_socket_t fd, short events, void* arg);

class Evostream_impl {
 public:
  Evostream_impl(struct event_base* base, WorkQueue* workQueue, int evoControl, int evoKeepAlive,
                 int evoWnd, const std::string& evoConfigDir, const std::string& evoLogDir, bool verboseEvo,
                 bool& ok);
  ~Evostream_impl();

  // One request of command with paramText (may be empty), sent only on a
  // connection that guard admits. On success the reply's root goes to
  // reply when it is non-null. paramText is logged only masked (verbose).
  // 0 or -1 (logged). Any thread.
  static int emsExec(EvostreamPortGuard& guard, const std::string& command, const std::string& paramText,
                     std::shared_ptr<AutoJson>* reply, bool verbose);

  // "version" on the persistent handle, its total time-out capped at
  // totalCapMs when that is above 0.
  int version(std::string& releaseNumber, int& buildNumber, int totalCapMs = 0);
  // ready becomes true when the media server answers "version" with a build
  // of kEvoMinBuild or newer within budgetMs (one attempt for 0). Always 0.
  int waitForEms(bool& ready, int budgetMs);
  // Keep-alive tick, loop thread: queues the check, or without keep-alive
  // (managing mode) reaps a media server that ended.
  void onKeepAliveTick();

  int mode() const { return mode_; }
  bool verbose() const { return verbose_; }
  EvostreamPortGuard& portGuard() { return portGuard_; }

 private:
  int startManagedServer(const std::string& evoConfigDir, const std::string& evoLogDir, int evoWnd);

  AutoMutex versionMutex_;                // guards versionHandle_ and versionReply_
  std::vector<char> versionReply_;        // guarded by versionMutex_
  EvoTransfer versionTransfer_;           // guarded by versionMutex_
  AutoCurl versionHandle_;                // guarded by versionMutex_; null in fake mode
  std::string versionUrl_;
  struct event_base* base_;               // not owned
  WorkQueue* workQueue_;                  // not owned
  const int mode_;
  const int keepAlive_;
  const bool verbose_;
  EvostreamPortGuard portGuard_;
  // Managing mode only. Used by the keep-alive job's worker with
  // keep-alive, by the loop thread without.
  std::unique_ptr<ManagedProcess> process_;
  std::unique_ptr<AutoEvent> keepAliveTimer_;      // with keep-alive, or managing mode
  std::shared_ptr<IJobFuture> lastKeepAlive_;      // loop thread only
};

#endif  // QRVN_NVR_EVOSTREAM_IMPL_H
