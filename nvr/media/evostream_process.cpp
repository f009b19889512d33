// Making and unmaking the media server client: the managed media server
// process, the start-up wait for its "version" answer and the keep-alive.
//
// Everything the managing mode touches is found from one base directory, the
// directory of the daemon's executable: the program, the relative
// configuration directory, and the child's working directory. The child gets
// the absolute path of its config.lua, so it reads the file that was just
// written whatever the daemon's own working directory is.
//
// The start-up wait keeps one deadline: each "version" attempt is bounded by
// what is left of it, and attempts are a few milliseconds apart instead of
// back to back, so waiting for a slow server costs no core. The keep-alive
// tick runs on the loop thread and never queues a second check while one is
// pending; the check runs on a worker with the normal request time-out, so
// a media server that stops answering fails the check instead of holding it.
// In managing mode without keep-alive the tick only reaps the child once it
// ended; the child is then touched by the loop thread alone.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "nvr/media/evostream_api.h"
#include "nvr/media/evostream_impl.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/fs_helpers.h"

namespace {

const size_t kTemplateMaxBytes = 1 << 20;

const int kStartupWaitMs = 5000;
const int kStartupPollMs = 5;
const int kKeepAlivePeriodMs = 1000;
// A last "version" after a wait that saw no answer only confirms the
// failure; it must not add a whole request time-out to the start-up.
const int kLastAskAfterFailedWaitMs = 1000;
const int kKeepAlivePriority = 1;

class JobPingEvostream : public IJobRoutine {
 public:
  explicit JobPingEvostream(Evostream_impl* client) : client_(client) {}
  std::string getMeta() const override { return "evoPing"; }
  int32_t run() override {
    bool ready = false;
    client_->waitForEms(ready, 0);
    if (ready) return 0;
    LOG_FATAL("Evostream runtime check failure");
    return -1;
  }

 private:
  Evostream_impl* client_;  // not owned; outlives every queued job
};

// 0 when path may be executed (executable) or read; else fatal "Missing ".
int checkFileAccess(const std::string& path, bool executable) {
  if (::access(path.c_str(), executable ? X_OK : R_OK) == 0) return 0;
  LOG_FATAL("Missing " << path);
  return -1;
}

// Replaces every occurrence of placeholder in text with value; the search
// resumes after the inserted value, so a value holding the placeholder is
// inserted as it stands.
void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
  if (placeholder.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    text.replace(pos, placeholder.size(), value);
    pos += value.size();
  }
}

// path as it stands when absolute, else below baseDir.
std::string fromBaseDir(const std::string& baseDir, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return baseDir + "/" + path;
}

}  // namespace

void onEvostreamKeepAliveTimer(evutil_socket_t, short, void* arg) {
  static_cast<Evostream_impl*>(arg)->onKeepAliveTick();
}

Evostream_impl::Evostream_impl(struct event_base* base, WorkQueue* workQueue, int evoControl, int evoKeepAlive,
                               int evoWnd, const std::string& evoConfigDir, const std::string& evoLogDir,
                               bool verboseEvo, bool& ok)
    : base_(base),
      workQueue_(workQueue),
      mode_(evoControl),
      keepAlive_(evoKeepAlive),
      verbose_(verboseEvo),
      portGuard_(evoControl) {
  ok = false;
  if (mode_ == 0) {
    ok = true;
    return;
  }
  if (mode_ == 2 && startManagedServer(evoConfigDir, evoLogDir, evoWnd) != 0) return;

  versionUrl_ = std::string(kEvoApiBase) + "version?params=";
  versionHandle_.reset(curl_easy_init());
  if (versionHandle_.get() == nullptr) {
    LOG_FATAL("Failed to create CURL handle");
    return;
  }
  versionTransfer_.body = &versionReply_;
  versionTransfer_.guard = &portGuard_;
  versionTransfer_.mayPin = true;
  setCurlRequestOptions(versionHandle_.get(), &versionTransfer_, 0);
  curl_easy_setopt(versionHandle_.get(), CURLOPT_URL, versionUrl_.c_str());

  bool ready = false;
  waitForEms(ready, kStartupWaitMs);
  std::string release;
  int build = 0;
  if (version(release, build, ready ? 0 : kLastAskAfterFailedWaitMs) != 0) {
    LOG_FATAL("Evostream not running");
    return;
  }
  if (build < kEvoMinBuild) {
    LOG_FATAL("Evostream package is outdated, current buildID=" << build << ", require=" << kEvoMinBuild);
    return;
  }
  LOG_INFO("[EVO] ver=" << release << ", build=" << build);

  // Without keep-alive the same timer only reaps a media server that ended:
  // nothing else looks at the child then, and it must not stay a zombie.
  if (keepAlive_ == 1 || mode_ == 2) {
    bool created = false;
    keepAliveTimer_.reset(
        new AutoEvent(base_, -1, EV_PERSIST, onEvostreamKeepAliveTimer, this, kKeepAlivePriority, &created));
    if (!created) {
      LOG_FATAL("AutoEvent creation failure");
      return;
    }
    keepAliveTimer_->add(kKeepAlivePeriodMs);
  }
  ok = true;
}

int Evostream_impl::startManagedServer(const std::string& evoConfigDir, const std::string& evoLogDir,
                                       int evoWnd) {
  if (killProcessesByCmdline(kEvoModuleName) != 0) {
    LOG_FATAL("Failed to terminate old Evostream process");
    return -1;
  }
  std::string baseDir;
  if (executableDirectory(baseDir) != 0) {
    LOG_FATAL("readlink /proc/self/exe failure");
    return -1;
  }
  if (checkFileAccess(baseDir + "/" + kEvoModuleName, true) != 0) {
    LOG_FATAL("EMS module not found");
    return -1;
  }
  const std::string configDir = fromBaseDir(baseDir, evoConfigDir);
  const std::string templatePath = configDir + "/" + kEvoConfigTemplate;
  const std::string configPath = configDir + "/" + kEvoConfigFile;
  const std::string setupPath = configDir + "/" + kEvoPushPullSetup;
  // Stale files would make the server restore configurations of an earlier
  // run; a file that is not there is as good as a deleted one.
  ::unlink(setupPath.c_str());
  ::unlink(configPath.c_str());
  if (checkFileAccess(templatePath, false) != 0) {
    LOG_FATAL("EMS config template not found");
    return -1;
  }
  std::vector<uint8_t> data;
  bool opened = false;
  std::string reason;
  // A template is a few KiB; the cap only keeps a wrong file from being
  // read whole.
  if (readRegularFile(templatePath, kTemplateMaxBytes, data, opened, reason) != 0) {
    LOG_FATAL("Failed to open " << templatePath);
    return -1;
  }
  std::string text(data.begin(), data.end());
  replaceAll(text, "__LOGDIR__", evoLogDir);
  replaceAll(text, "__CONFIGDIR__", evoConfigDir);
  if (writeWholeFile(configPath, text.data(), text.size(), 0644, opened, reason) != 0) {
    // A half-written config.lua must not be taken for a good one.
    LOG_FATAL((opened ? "Failed to write " : "Failed to open ") << configPath);
    return -1;
  }
  process_.reset(new ManagedProcess(kEvoModuleName, "", configPath, evoWnd));
  if (process_->start(nullptr, 0) != 0) {
    LOG_FATAL("Failed to run Evostream");
    return -1;
  }
  return 0;
}

int Evostream_impl::waitForEms(bool& ready, int budgetMs) {
  ready = false;
  Deadline deadline(budgetMs);
  for (;;) {
    if (mode_ == 2 && (process_ == nullptr || !process_->isRunning(0))) return 0;
    std::string release;
    int build = 0;
    const int cap = budgetMs > 0 ? std::max(1, deadline.remainingMs()) : 0;
    if (version(release, build, cap) == 0) {
      ready = build >= kEvoMinBuild;
      return 0;
    }
    const int left = deadline.remainingMs();
    if (left == 0) return 0;
    sleepMs(std::min(left, kStartupPollMs));
  }
}

void Evostream_impl::onKeepAliveTick() {
  if (keepAlive_ != 1) {
    if (process_ && process_->getPid() != 0 && !process_->isRunning(0)) LOG_WARN("Evostream process ended");
    return;
  }
  if (lastKeepAlive_ && !lastKeepAlive_->isDone()) return;
  std::shared_ptr<IJobRoutine> job = std::make_shared<JobPingEvostream>(this);
  if (workQueue_->enqueue(job, lastKeepAlive_) != 0) LOG_FATAL("Failed to enqueue Evostream runtime check");
}

Evostream_impl::~Evostream_impl() {
  {
    AutoLock lock(versionMutex_);
    versionHandle_.reset();
  }
  lastKeepAlive_.reset();
  keepAliveTimer_.reset();
  process_.reset();
}
