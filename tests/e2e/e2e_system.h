// The whole system as it runs in production, for the end-to-end suite, the
// demo of `make run` and the load bench: the real qrvn.nvr binary, copied
// into a folder of its own with the programs it starts beside it (the media
// server stand-in evostreamms and qrvn.discover), started in managing mode
// (it starts and keeps alive the media server itself) with the simulated
// controller at its -portJava port.
//
// The daemon listens on fixed ports, kills other copies of itself by name and
// may broadcast (discovery): a RunningSystem may only be started inside
// private namespaces (QRVN_IN_PRIVATE_NAMESPACES, or scripts/run.sh).
//
// Not thread-safe: one thread drives it; the controller records frames on
// its own thread.
#ifndef QRVN_TESTS_E2E_E2E_SYSTEM_H
#define QRVN_TESTS_E2E_E2E_SYSTEM_H

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include "tests/sim/rtsp_source.h"
#include "tests/sim/sim_controller.h"
#include "tests/sim/sim_lumo.h"
#include "tests/support/test_support.h"

namespace qrvne2e {

using Words = std::vector<std::string>;

// The essid the system runs with, and so its nvrId "nvr@" + kEssid.
extern const char* const kEssid;
extern const char* const kNvrId;

struct SystemOptions {
  bool keepAlive = true;       // -evoKeepAlive 1
  bool discovery = false;      // -dscvrEnabled (the responder broadcasts nothing, but answers)
  bool realMedia = false;      // the stand-in moves media with ffmpeg
  Words extra;                 // more daemon options, appended last
  std::string daemonPath;      // the qrvn.nvr to run; empty: the one of this build
};

// A request in the controller's form (the simulated controller's builder).
using qrvnsim::rpcRequest;

// What the harness allows the daemon's start, from its fork to the launch
// notification. It outlasts the daemon's own budgets on that way, so that a
// start that fails ends with the daemon's own message: in managing mode the
// media server's exec (5 s), its first "version" answer (5 s), the version
// asked once more (a request's 5 s) and the delivery of the launch
// notification (6 s), 21 s in all. The rest is for the steps that have no
// budget of their own, mostly loading the programs: in the sanitizer build
// the daemon's main thread alone needs 0.5 to 0.9 s of CPU for its start,
// which took 12 s when the test had a twentieth of a core.
const int kStartBudgetMs = 40000;

// The line a daemon writes when it stops itself on a fatal error.
const char* const kFatal = "ALL THREADS SIGNALED TO TERMINATE";

class RunningSystem;

// The daemon's start or stop as the test sees it, step by step, for the
// failure output of a time bound: from begin() on, every console line the
// daemon writes (its error lines carry its own uptime too) and every line of
// the media server's log, the media server's start and end, and the daemon's
// exit, each stamped with the milliseconds since begin() on the test's
// clock; and how long the daemon's main thread (it runs the start and the
// stop) was on a CPU and how long it waited for one: a loaded host shows
// there.
//
// In a sanitizer build the daemon's exit runs the leak check (a tracer
// stops the whole process, then scans some 20 MB of the instrumented
// program's data and its heap: about 250 ms of CPU on a quiet host, seconds
// on a loaded one). That cost belongs to the test build, not to the daemon:
// its start is a step of its own, and the daemon's stop ends there.
class SystemSteps {
 public:
  explicit SystemSteps(RunningSystem& system) : system_(system) {}
  // Starts the clock and notes what (the daemon must have been started).
  void begin(const std::string& what);
  // One look at the system, noting what changed; the daemon's exit status
  // as RunningSystem::waitExit gives it (-1 while it runs).
  int look();
  // Looks until the daemon has exited, up to budgetMs; notes the exit.
  int waitExit(int budgetMs);
  void note(const std::string& step);
  uint64_t elapsedMs() const;
  // Milliseconds from begin() to the end of the daemon's own stop: the start
  // of the leak check in a sanitizer build when it was seen, else the exit
  // (or the give-up without one). After waitExit.
  uint64_t stopMs() const { return leakCheckMs_ > 0 ? leakCheckMs_ : exitMs_; }
  uint64_t exitMs() const { return exitMs_; }
  // One line per step ("  <ms> ms  <step>"), then the main thread's use.
  std::string text() const;

 private:
  // The lines of path past seen, each noted with prefix; seen moves on.
  void noteNewLines(const std::string& path, size_t& seen, const char* prefix);

  RunningSystem& system_;
  struct timespec start_ = {0, 0};
  size_t consoleSeen_ = 0;
  size_t mediaLogSeen_ = 0;
  pid_t mediaServer_ = 0;
  bool mediaServerGone_ = false;
  int status_ = -1;
  // The main thread's schedstat (ns on a CPU, ns waiting) at begin() and at
  // the last look while it ran.
  unsigned long long onCpu0_ = 0, waited0_ = 0, onCpu_ = 0, waited_ = 0;
  bool sampled_ = false;
  uint64_t leakCheckMs_ = 0;
  uint64_t exitMs_ = 0;
  std::string steps_;
};

class RunningSystem {
 public:
  // Everything lives under dir: app/ (daemon, evostreamms, qrvn.discover),
  // evostream/ (media server configuration), liveHls/, logs/ (the daemon's
  // tee log files and crash reports) and daemon.out (its console).
  explicit RunningSystem(const std::string& dir);
  // Kills a daemon still running (SIGKILL) and reaps it (through daemon_).
  ~RunningSystem();
  RunningSystem(const RunningSystem&) = delete;
  RunningSystem& operator=(const RunningSystem&) = delete;

  // Starts the daemon and waits up to budgetMs for its launch notification.
  // 0, or -1 with the reason and the start's steps in err.
  int start(const SystemOptions& options, std::string& err, int budgetMs = kStartBudgetMs);
  // The steps of the last start up to its launch notification.
  std::string startSteps() const { return startSteps_.text(); }

  // Sends one request to the daemon's RPC port: its synchronous answer, or
  // "FAILED: <reason>" when none came (with the daemon's console when it
  // has exited).
  std::string send(const std::string& request);
  // Raw bytes on a new connection to the RPC port; the answer frame's
  // payload, or "CLOSED" when the daemon closed without one within budgetMs.
  std::string sendRaw(const std::string& bytes, int budgetMs = 5000);

  // The whole message that answers msgId, waited for up to budgetMs; empty
  // when none came.
  std::string reply(int msgId, int budgetMs = 15000);
  // Sends each request (target, payload) with the msgIds after msgId, all
  // before any reply is awaited, then waits up to budgetMs for each reply.
  // 0 when every reply has "rpc.sts.ok"; 1 when the daemon refused a
  // request (its answer in err); -1 with the reply that had another status,
  // or the one that did not come, in err.
  int callAll(const std::vector<std::pair<std::string, std::string>>& requests, int& msgId, std::string& err,
              int budgetMs = 60000);
  // Every notification received (inResponseTo -1) whose target is target.
  std::vector<std::string> notifications(const std::string& target) const;
  // Every frame the controller received, in order.
  std::vector<std::string> received() const;

  // The exit status once the daemon ended within budgetMs; -1 while it runs,
  // -2 when a signal ended it.
  int waitExit(int budgetMs);
  void signal(int sig);
  bool running();

  pid_t daemonPid() const { return daemon_.pid(); }
  // The media server stand-in the daemon started (its child), 0 if none.
  pid_t mediaServerPid() const;
  int rpcPort() const { return rpcPort_; }

  std::string log() const;
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

  qrvnsim::SimController& controller() { return controller_; }
  const std::string& dir() const { return dir_; }
  std::string liveHlsDir() const { return dir_ + "/liveHls"; }
  std::string logDir() const { return dir_ + "/logs"; }
  std::string consolePath() const { return dir_ + "/daemon.out"; }
  // The media server stand-in's own log (it writes there, in -evoLogDir).
  std::string mediaServerLogPath() const { return logDir() + "/evostream.log"; }

 private:
  std::string dir_;
  qrvnsim::SimController controller_;
  int controllerPort_ = 0;
  int rpcPort_ = 0;
  SystemSteps startSteps_{*this};
  // Last, so a daemon still running is killed before the controller closes.
  qrvntest::ChildProgram daemon_;
};

// One simulated Lumo camera as the system sees it: its sshd with the
// camera's files and streamer, and (withVideo) GStreamer's RTSP server
// serving its four channels without a login, as the camera's configuration
// says. Stops everything it
// started on destruction.
class SystemCamera {
 public:
  // mac: what the camera reports as its MAC (each camera of a run has its
  // own, as real cameras do).
  explicit SystemCamera(const std::string& name, const std::string& mac = qrvnsim::kLumoMac);
  SystemCamera(const SystemCamera&) = delete;
  SystemCamera& operator=(const SystemCamera&) = delete;

  // Inside private namespaces only. With video, the clip (H.264 and AAC) is
  // served on /live/ch00_0 to /live/ch03_0. 0, or -1 with the reason in err.
  int start(bool withVideo, std::string& err);
  // The "addCamera" payload that adds this camera as uuid.
  std::string addPayload(const std::string& uuid) const;
  // The daemon's pings (one management program call each) so far.
  int pings() const;

  qrvnsim::SimCamera camera;
  qrvnsim::LumoStreamer streamer;
  qrvnsim::RtspSource rtsp;
  const std::string mac;
};

// The payload text of a whole message ("" when it has none).
std::string payloadOf(const std::string& message);

// Processes of this pid namespace whose program name (comm) is name.
using qrvntest::countProcesses;

}  // namespace qrvne2e

#endif  // QRVN_TESTS_E2E_E2E_SYSTEM_H
