// The daemon runs as its own program (fork and exec of a copy of the binary),
// never in this process: what is tested is the delivered program with its
// start-up, its children and its exit status. Its console goes to a file the
// tests read; its tee log files go to logs/.
#include "tests/e2e/e2e_system.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "nvr/runtime/common.h"
#include "tests/nvr/media/media_test_support.h"
#include "tests/sim/sim_evostream.h"
#include "tests/support/test_support.h"

#ifndef QRVN_DAEMON_PATH
#error "QRVN_DAEMON_PATH must name the built daemon"
#endif
#ifndef QRVN_DISCOVER_PATH
#error "QRVN_DISCOVER_PATH must name the built discovery tool"
#endif
#ifndef QRVN_EVOSTREAMMS_PATH
#error "QRVN_EVOSTREAMMS_PATH must name the media server stand-in"
#endif

namespace qrvne2e {

const char* const kEssid = "e2e-essid";
const char* const kNvrId = "nvr@e2e-essid";

std::string payloadOf(const std::string& message) {
  const std::string key = "\"payload\": ";
  size_t at = message.find(key);
  if (at == std::string::npos || message.size() < at + key.size() + 1) return "";
  return message.substr(at + key.size(), message.size() - at - key.size() - 1);
}

namespace {

// How long a failed send waits for a daemon that no longer listens to exit.
const int kStopWaitMs = 10000;

// The parent pid of a process, from /proc/<pid>/stat; -1 when unreadable.
pid_t parentOf(const std::string& pid) {
  std::string stat = qrvntest::readFile("/proc/" + pid + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // ") S <ppid> ..."
  return static_cast<pid_t>(atoi(stat.c_str() + close + 4));
}

// Nanoseconds the thread pid was on a CPU and waited on a run queue, from
// /proc/<pid>/schedstat; false when it is gone.
bool schedStat(pid_t pid, unsigned long long& onCpuNs, unsigned long long& waitNs) {
  const std::string text = qrvntest::readFile("/proc/" + std::to_string(pid) + "/schedstat");
  return sscanf(text.c_str(), "%llu %llu", &onCpuNs, &waitNs) == 2;
}

}  // namespace

RunningSystem::RunningSystem(const std::string& dir) : dir_(dir) {}

RunningSystem::~RunningSystem() = default;

int RunningSystem::start(const SystemOptions& options, std::string& err, int budgetMs) {
  const std::string app = dir_ + "/app";
  for (const char* sub : {"/app", "/evostream", "/liveHls", "/logs"}) {
    if (mkdir((dir_ + sub).c_str(), 0755) != 0 && errno != EEXIST) {
      err = "cannot make " + dir_ + sub;
      return -1;
    }
  }
  // A copy, not a link: the daemon finds its children beside its own
  // executable, /proc/self/exe resolved.
  const std::string binary = qrvntest::readFile(options.daemonPath.empty() ? QRVN_DAEMON_PATH : options.daemonPath);
  if (binary.empty() || !qrvntest::writeFile(app + "/qrvn.nvr", binary) ||
      chmod((app + "/qrvn.nvr").c_str(), 0755) != 0) {
    err = "cannot copy the daemon";
    return -1;
  }
  unlink((app + "/evostreamms").c_str());
  unlink((app + "/qrvn.discover").c_str());
  if (symlink(QRVN_EVOSTREAMMS_PATH, (app + "/evostreamms").c_str()) != 0 ||
      symlink(QRVN_DISCOVER_PATH, (app + "/qrvn.discover").c_str()) != 0) {
    err = "cannot link the daemon's children";
    return -1;
  }
  if (!qrvntest::writeEvostreamTemplate(dir_ + "/evostream", options.realMedia ? "simMedia = \"ffmpeg\"\n" : "")) {
    err = "cannot write the media server template";
    return -1;
  }
  rpcPort_ = 0;
  controllerPort_ = controller_.listen(0, err);
  if (controllerPort_ <= 0) return -1;

  Words args{"-portJava",       std::to_string(controllerPort_),
             "-evoControl",     "2",
             "-evoKeepAlive",   options.keepAlive ? "1" : "0",
             "-evoConfigDir",   dir_ + "/evostream",
             "-evoLogDir",      logDir(),
             "-evoLiveHlsRoot", liveHlsDir(),
             "-logFile",        logDir() + "/nvr",
             "-logColor",       "0",
             "-dscvrEnabled",   options.discovery ? "1" : "0",
             "-dscvrEssid",     kEssid,
             "-dscvrTag",       "End-to-end setup"};
  args.insert(args.end(), options.extra.begin(), options.extra.end());
  // Both are read from their start on.
  unlink(consolePath().c_str());
  unlink(mediaServerLogPath().c_str());
  // In a process group of its own: Ctrl-C of a person watching goes to the
  // driver, which shuts the daemon down in order.
  if (daemon_.start(app + "/qrvn.nvr", args, dir_, consolePath(), true) != 0) {
    err = "fork failed";
    return -1;
  }
  startSteps_.begin("daemon forked");
  bool launched = false;
  qrvntest::waitUntil(
      [&] {
        const bool ended = startSteps_.look() != -1;
        launched = !notifications("nvrConnection").empty();
        return launched || ended;
      },
      budgetMs);
  startSteps_.note(launched ? "launch notification received" : "no launch notification");
  if (!launched) {
    err = "no launch notification within " + std::to_string(budgetMs) + " ms; the start's steps:\n" + startSteps();
    return -1;
  }
  std::string payload = payloadOf(notifications("nvrConnection")[0]);
  size_t at = payload.find("\"portFrom\": ");
  rpcPort_ = at == std::string::npos ? 0 : atoi(payload.c_str() + at + 12);
  if (rpcPort_ <= 0) {
    err = "launch notification without a port: " + payload;
    return -1;
  }
  return 0;
}

std::string RunningSystem::send(const std::string& request) {
  if (rpcPort_ <= 0) return "FAILED: the daemon has not started";
  std::string answer, err;
  if (qrvnsim::SimController::request(rpcPort_, request, answer, err) == 0) return answer;
  // Nothing listens: the daemon is stopping by itself, and says why in its
  // log once it has exited.
  const int status = waitExit(err.compare(0, 8, "connect:") == 0 ? kStopWaitMs : 0);
  if (status == -1) return "FAILED: " + err;
  return "FAILED: " + err + "; the daemon had exited (status " + std::to_string(status) + "); its console:\n" + log();
}

std::string RunningSystem::sendRaw(const std::string& bytes, int budgetMs) {
  if (rpcPort_ <= 0) return "FAILED: the daemon has not started";
  qrvnsim::SimClientConnection connection;
  if (connection.connect(rpcPort_) != 0) return "FAILED: connect";
  if (connection.send(bytes) != 0) return "FAILED: send";
  std::string answer;
  int read = connection.readFrame(answer, budgetMs);
  if (read == 0) return answer;
  return read < 0 ? "CLOSED" : "TIMEOUT";
}

std::string RunningSystem::reply(int msgId, int budgetMs) { return controller_.replyTo(msgId, budgetMs); }

int RunningSystem::callAll(const std::vector<std::pair<std::string, std::string>>& requests, int& msgId,
                           std::string& err, int budgetMs) {
  const int first = msgId + 1;
  for (const auto& request : requests) {
    std::string answer = send(rpcRequest(request.first, ++msgId, request.second));
    if (answer != "") {
      err = "\"" + request.first + "\" refused: " + answer;
      return 1;
    }
  }
  for (int id = first; id <= msgId; ++id) {
    std::string answer = reply(id, budgetMs);
    if (answer.find("\"status\": \"rpc.sts.ok\"") == std::string::npos) {
      err = answer.empty() ? "no reply to msgId " + std::to_string(id) : answer;
      return -1;
    }
  }
  return 0;
}

std::vector<std::string> RunningSystem::notifications(const std::string& target) const {
  std::vector<std::string> found;
  const std::string mark = "\"inResponseTo\": -1, \"target\": \"" + target + "\"}";
  for (const qrvnsim::SimReceived& r : controller_.received())
    if (r.text.find(mark) != std::string::npos) found.push_back(r.text);
  return found;
}

std::vector<std::string> RunningSystem::received() const {
  std::vector<std::string> texts;
  for (const qrvnsim::SimReceived& r : controller_.received()) texts.push_back(r.text);
  return texts;
}

int RunningSystem::waitExit(int budgetMs) { return daemon_.waitExit(budgetMs); }

void RunningSystem::signal(int sig) { daemon_.signal(sig); }

bool RunningSystem::running() { return daemon_.running(); }

pid_t RunningSystem::mediaServerPid() const {
  for (const std::string& pid : qrvntest::pidsNamed("evostreamms"))
    if (parentOf(pid) == daemon_.pid()) return static_cast<pid_t>(atoi(pid.c_str()));
  return 0;
}

namespace {

qrvnsim::SimCameraOptions cameraOptions(const std::string& name) {
  qrvnsim::SimCameraOptions options;
  options.name = name;
  return options;
}

}  // namespace

SystemCamera::SystemCamera(const std::string& name, const std::string& mac)
    : camera(cameraOptions(name)), streamer(camera), rtsp(qrvnsim::RtspSource::kCamera), mac(mac) {}

int SystemCamera::start(bool withVideo, std::string& err) {
  if (camera.start(err) != 0) return -1;
  if (!qrvnsim::installLumoCamera(camera) ||
      !camera.writeFile("/sys/class/net/eth0/address", mac + "\n", 0644, false)) {
    err = "cannot write the camera's files";
    return -1;
  }
  streamer.start();
  if (!withVideo) return 0;
  const std::string clip = qrvntest::cameraClip();
  if (clip.empty()) {
    err = "ffmpeg could not make the cameras' clip";
    return -1;
  }
  // The camera's configuration has RTSP authentication off, so the daemon
  // pulls without a login.
  unsetenv("QRVN_RTSP_USER");
  unsetenv("QRVN_RTSP_PASSWORD");
  return rtsp.start(clip, true, err);
}

std::string SystemCamera::addPayload(const std::string& uuid) const {
  return "{\"uuid\": \"" + uuid + "\", \"host\": \"" + camera.host() + "\", \"port\": " +
         std::to_string(camera.port()) + ", \"user\": \"" + camera.user() + "\", \"pass\": \"" + camera.password() +
         "\"" + (rtsp.port() > 0 ? ", \"rtspPortOverride\": " + std::to_string(rtsp.port()) : std::string()) + "}";
}

int SystemCamera::pings() const {
  static const std::string kPing = "vy2mgr set 10000 ";
  int n = 0;
  for (const std::string& command : camera.commands())
    if (command.compare(0, kPing.size(), kPing) == 0) ++n;
  return n;
}

void SystemSteps::begin(const std::string& what) {
  steps_.clear();
  consoleSeen_ = qrvntest::readFile(system_.consolePath()).size();
  mediaLogSeen_ = qrvntest::readFile(system_.mediaServerLogPath()).size();
  mediaServer_ = system_.mediaServerPid();
  mediaServerGone_ = false;
  status_ = -1;
  leakCheckMs_ = exitMs_ = 0;
  sampled_ = schedStat(system_.daemonPid(), onCpu0_, waited0_);
  onCpu_ = onCpu0_;
  waited_ = waited0_;
  monotonicNow(start_);
  note(what);
}

uint64_t SystemSteps::elapsedMs() const { return elapsedMsSince(start_); }

void SystemSteps::note(const std::string& step) {
  char stamp[32];
  snprintf(stamp, sizeof(stamp), "%6llu ms  ", static_cast<unsigned long long>(elapsedMs()));
  steps_ += stamp + step + "\n";
}

void SystemSteps::noteNewLines(const std::string& path, size_t& seen, const char* prefix) {
  const std::string text = qrvntest::readFile(path);
  for (size_t end; seen < text.size() && (end = text.find('\n', seen)) != std::string::npos; seen = end + 1)
    note(prefix + text.substr(seen, end - seen));
}

int SystemSteps::look() {
  if (status_ != -1) return status_;
  const pid_t daemon = system_.daemonPid();
  // The exit first: what the daemon wrote before it is noted all the same,
  // only with the time it was seen.
  status_ = system_.waitExit(0);
  if (status_ == -1) {
    schedStat(daemon, onCpu_, waited_);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check's tracer holds the main thread in a tracing stop.
    if (leakCheckMs_ == 0 && qrvntest::processState(std::to_string(daemon)) == 't') {
      leakCheckMs_ = std::max<uint64_t>(1, elapsedMs());
      note("the sanitizer's leak check began: the daemon's own stop ends here");
    }
#endif
  }
  noteNewLines(system_.consolePath(), consoleSeen_, "");
  if (mediaServer_ == 0 && status_ == -1 && (mediaServer_ = system_.mediaServerPid()) > 0)
    note("media server " + std::to_string(mediaServer_) + " runs");
  noteNewLines(system_.mediaServerLogPath(), mediaLogSeen_, "media server log: ");
  if (mediaServer_ > 0 && !mediaServerGone_) {
    const char state = qrvntest::processState(std::to_string(mediaServer_));
    if (state == 0 || state == 'Z') {
      mediaServerGone_ = true;
      note("media server " + std::to_string(mediaServer_) + (state ? " ended" : " ended and reaped"));
    }
  }
  if (status_ != -1) {
    exitMs_ = elapsedMs();
    note("exited with " + std::to_string(status_));
  }
  return status_;
}

int SystemSteps::waitExit(int budgetMs) {
  if (!qrvntest::waitUntil([&] { return look() != -1; }, budgetMs)) {
    exitMs_ = elapsedMs();
    note("still running");
  }
  return status_;
}

std::string SystemSteps::text() const {
  if (!sampled_) return steps_;
  char usage[160];
  snprintf(usage, sizeof(usage),
           "(the daemon's main thread from the first step on: %llu ms on a CPU, %llu ms waiting for one)\n",
           (onCpu_ - onCpu0_) / 1000000ull, (waited_ - waited0_) / 1000000ull);
  return steps_ + usage;
}

std::string RunningSystem::log() const { return qrvntest::readFile(consolePath()); }

}  // namespace qrvne2e
