// Motion latency of the whole daemon: from a motion frame written on a
// simulated camera to the "motion" notification at the controller.
//
// N simulated Lumo cameras (an sshd each) are added to qrvn.nvr in managing
// mode with motion notification on (zone 0, sensitivity 0). The bench's own
// writer plays each camera's streamer: every 40 ms it publishes /tmp/mv_data
// by rename, quiet frames (all cells 0) and, for each event, a burst of four
// motion frames whose cells carry the event's number. The daemon notifies
// the start of the motion (frontier 0) with the grid it read; the bench finds
// the event by that number, waits for the motion's end (frontier 1) and
// starts the next event after a random pause, so frames fall on every phase
// of the daemon's motion timer.
//
// An inotify watch on each camera's /tmp shows the camera's side of every
// download: the move of /tmp/mv_data to its temporary name (the download's
// start) and the first read of the moved file by the camera's SFTP server
// (its bytes leave for the daemon). With the
// daemon's own stamp of the reading (the notification's stampTvSec and
// stampTvUsec) and the controller's arrival time, each event splits into:
//
//   wait    frame written        -> download start    (the motion timer)
//   read    download start       -> the camera reads the moved file (the
//                                   requests before the data: remove, move, open)
//   store   the camera's read    -> the daemon's stamp (the data's way back, what
//                                   the download does after it, parse, analytics)
//   notify  the daemon's stamp   -> "motion" at the controller (job and RPC)
//   total   frame written        -> "motion" at the controller
//
// All times are the wall clock of this machine (the daemon's stamp is one).
// Then per run: downloads per camera per second (from the camera's side), the
// daemon's CPU and the cameras' sshd CPU per camera. With -t <s>, a last
// phase counts the daemon's system calls (strace -c -f) for <s> seconds with
// motion on and again with motion off; their difference per download is the
// cost of one motion read.
//
// Run by scripts/bench_motion.sh inside fresh namespaces. Arguments: camera
// counts (default 1 10), -n <events per camera> (200), -r <runs> (3),
// -t <strace seconds> (0: none), -d <qrvn.nvr> (repeatable: the runs
// alternate between the binaries; default QRVN_BENCH_DAEMON, else this
// build's daemon).
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_cpu.h"
#include "nvr/runtime/base64.h"
#include "nvr/runtime/common.h"
#include "tests/e2e/e2e_system.h"
#include "tests/sim/sim_lumo.h"
#include "tests/support/test_support.h"

namespace {

using qrvne2e::rpcRequest;
using qrvne2e::RunningSystem;

const int kFramePeriodMs = 40;     // the camera's streamer rate (25 Hz)
const int kBurstFrames = 4;        // a motion lasts 160 ms: longer than the daemon's 100 ms between reads
const int kIdBits = 16;            // cells 0..15 carry the event number, most significant first
const int kMarkerCells = 32;       // cells 16..47 always move, so zone 0 fires
const int kEventTimeoutMs = 6000;  // an event whose start or end never came is counted lost
const char* const kMotionPath = "/tmp/mv_data";
const char* const kMovedName = "mv_data_tmp_sftp";

double wallMs(const struct timespec& t) {
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

double wallNowMs() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return wallMs(t);
}

struct Event {
  double written = 0;  // first motion frame published
  double taken = 0;    // the first download start after it
  double read = 0;     // the camera's server read that download's bytes
  double stored = 0;   // the daemon's stamp of the reading
  double arrived = 0;  // its "motion" start at the controller
  bool ended = false;  // its "motion" end arrived
  bool lost = false;
};

std::string frame(uint32_t cols, uint32_t rows, int event) {
  std::string out = qrvnsim::lumoMotionFile(cols, rows, 0);
  std::fill(out.begin() + 12, out.end(), '\0');
  if (event < 0) return out;
  for (int b = 0; b < kIdBits; ++b) out[12 + b] = ((event >> (kIdBits - 1 - b)) & 1) ? 63 : 0;
  for (int i = 0; i < kMarkerCells; ++i) out[12 + kIdBits + i] = 63;
  return out;
}

// The event number in a notification's "motionData", -1 when it carries none.
int eventOf(const std::string& motionData) {
  std::vector<uint8_t> bits;
  if (base64Codec.decode(motionData, bits) != 0 || bits.size() * 8 < kIdBits + kMarkerCells) return -1;
  auto bit = [&](int i) { return (bits[i / 8] >> (7 - i % 8)) & 1; };
  for (int i = 0; i < kMarkerCells; ++i)
    if (!bit(kIdBits + i)) return -1;
  int event = 0;
  for (int b = 0; b < kIdBits; ++b) event = (event << 1) | bit(b);
  return event;
}

std::string member(const std::string& text, const std::string& name) {
  size_t at = text.find("\"" + name + "\": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  if (text[at] == '"') return text.substr(at + 1, text.find('"', at + 1) - at - 1);
  return text.substr(at, text.find_first_of(",}", at) - at);
}

// One camera of the bench: the simulated camera, its writer thread and the
// events it played.
struct BenchCamera {
  explicit BenchCamera(int index) : system("mlat" + std::to_string(index)), uuid("mlat-" + std::to_string(index)) {}

  void writeFrame(const std::string& bytes, const std::string& temp) {
    system.camera.writeFile(temp, bytes, 0644, true);
    rename(system.camera.hostPath(temp).c_str(), system.camera.hostPath(kMotionPath).c_str());
  }

  // The streamer: quiet frames, and target events one after another.
  void play(int target, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause(0, 200);
    struct timespec tick;
    clock_gettime(CLOCK_MONOTONIC, &tick);
    double nextStart = wallNowMs() + 500 + pause(random);
    int burst = 0, current = -1;
    const std::string quiet = frame(qrvnsim::kLumoGridCols, qrvnsim::kLumoGridRows, -1);
    std::string moving;
    while (!stop.load()) {
      if (burst > 0) {
        // The first frame of an event goes under a name of its own, so the
        // watcher knows which publication the next download takes.
        bool first = burst == kBurstFrames;
        writeFrame(moving, first ? "/tmp/.bench.m" + std::to_string(current) : "/tmp/.bench.M");
        if (first) {
          std::lock_guard<std::mutex> lock(mutex);
          events[current].written = wallNowMs();
        }
        --burst;
      } else {
        writeFrame(quiet, "/tmp/.bench.q");
      }
      const double now = wallNowMs();
      if (burst == 0 && current + 1 < target) {
        bool settled = true;
        if (current >= 0) {
          std::lock_guard<std::mutex> lock(mutex);
          Event& e = events[current];
          if (!e.ended && now - e.written > kEventTimeoutMs) e.lost = true;
          settled = e.ended || e.lost;
          if (settled && nextStart == 0) nextStart = now + pause(random);
        }
        if (settled && nextStart > 0 && now >= nextStart) {
          ++current;
          {
            std::lock_guard<std::mutex> lock(mutex);
            events.emplace_back();
          }
          moving = frame(qrvnsim::kLumoGridCols, qrvnsim::kLumoGridRows, current);
          burst = kBurstFrames;
          nextStart = 0;
        }
      }
      if (current + 1 >= target && burst == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        Event& e = events[current];
        if (!e.ended && now - e.written > kEventTimeoutMs) e.lost = true;
        if (e.ended || e.lost) done.store(true);
      }
      tick.tv_nsec += kFramePeriodMs * 1000000L;
      if (tick.tv_nsec >= 1000000000L) {
        tick.tv_nsec -= 1000000000L;
        ++tick.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
    }
  }

  // What the watcher saw, in the order of the camera's file system.
  void onPublished(int event) {
    pending = event;
    taking = -1;
  }
  void onDownloadStart(double at) {
    downloads.fetch_add(1);
    if (pending < 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (pending < static_cast<int>(events.size())) events[pending].taken = at;
    taking = pending;
    pending = -1;
  }
  void onDownloadRead(double at) {
    if (taking < 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (taking < static_cast<int>(events.size())) events[taking].read = at;
    taking = -1;
  }

  qrvne2e::SystemCamera system;
  std::string uuid;
  std::thread writer;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<long> downloads{0};
  std::mutex mutex;
  std::vector<Event> events;  // guarded by mutex
  int pending = -1;           // watcher thread only
  int taking = -1;            // watcher thread only
};

// One inotify instance over every camera's /tmp, read on a thread of its
// own; each batch of events gets the wall time at which it was read.
class Watcher {
 public:
  explicit Watcher(std::vector<std::unique_ptr<BenchCamera>>& cams) : cams_(cams) {}
  ~Watcher() { stop(); }

  bool start() {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) return false;
    for (size_t i = 0; i < cams_.size(); ++i) {
      int wd = inotify_add_watch(fd_, cams_[i]->system.camera.hostPath("/tmp").c_str(),
                                 IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ACCESS);
      if (wd < 0) return false;
      byWatch_[wd] = cams_[i].get();
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void run() {
    alignas(struct inotify_event) char buffer[65536];
    while (!stop_.load()) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      const double at = wallNowMs();
      for (ssize_t off = 0; off < n;) {
        const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buffer + off);
        off += sizeof(struct inotify_event) + e->len;
        auto cam = byWatch_.find(e->wd);
        if (cam == byWatch_.end() || e->len == 0) continue;
        const std::string name = e->name;
        if ((e->mask & IN_MOVED_FROM) && name.compare(0, 8, ".bench.m") == 0) {
          cam->second->onPublished(atoi(name.c_str() + 8));
        } else if ((e->mask & (IN_CREATE | IN_MOVED_TO)) && name == kMovedName) {
          cam->second->onDownloadStart(at);
        } else if ((e->mask & IN_ACCESS) && name == kMovedName) {
          cam->second->onDownloadRead(at);
        }
      }
    }
  }

  std::vector<std::unique_ptr<BenchCamera>>& cams_;
  std::map<int, BenchCamera*> byWatch_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

CpuByPid sampleCameras(const std::vector<std::unique_ptr<BenchCamera>>& cams) {
  CpuByPid cpu;
  for (const auto& c : cams) sampleCpu(c->system.camera.processes(), cpu);
  return cpu;
}

bool setMotion(RunningSystem& system, const std::vector<std::unique_ptr<BenchCamera>>& cams, bool on, int& msgId) {
  std::vector<std::pair<std::string, std::string>> requests;
  for (const auto& c : cams) {
    requests.emplace_back("setRecordingParams", "{\"uuid\": \"" + c->uuid +
                                                    "\", \"notifyMotion\": " + (on ? "1" : "0") +
                                                    ", \"zones\": [{\"zid\": 0, \"sensitivity\": 0}]}");
  }
  std::string err;
  if (system.callAll(requests, msgId, err) == 0) return true;
  fprintf(stderr, "motion_latency: motion notification refused: %s\n", err.c_str());
  return false;
}

// Counts of each system call of the daemon's threads over seconds, from
// strace -c -f (its summary table); empty when strace failed.
std::map<std::string, long> countSyscalls(pid_t daemon, int seconds, const std::string& dir) {
  const std::string out = dir + "/strace.txt";
  const std::string pid = std::to_string(daemon);
  pid_t tracer = fork();
  if (tracer == 0) {
    execlp("strace", "strace", "-c", "-f", "-q", "-o", out.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::map<std::string, long> counts;
  if (tracer < 0) return counts;
  sleepMs(seconds * 1000);
  kill(tracer, SIGINT);
  int status = 0;
  waitpid(tracer, &status, 0);
  std::istringstream lines(qrvntest::readFile(out));
  std::string line;
  while (std::getline(lines, line)) {
    // "% time seconds usecs/call calls errors syscall": errors may be blank.
    std::istringstream words(line);
    std::vector<std::string> w;
    std::string word;
    while (words >> word) w.push_back(word);
    if (w.size() < 5 || !isdigit(static_cast<unsigned char>(w[0][0]))) continue;
    const std::string& name = w.back();
    if (name == "total") continue;
    counts[name] = atol(w[3].c_str());
  }
  return counts;
}

long total(const std::map<std::string, long>& counts) {
  long sum = 0;
  for (const auto& c : counts) sum += c.second;
  return sum;
}

struct RunResult {
  std::vector<double> span[5];
  int events = 0, lost = 0;
  double downloadsPerCamSec = 0, daemonCpu = 0, camerasCpuPerCam = 0;
  std::string syscalls;  // the strace phase's table, if any
};

const char* const kSpanNames[5] = {"wait", "read", "store", "notify", "total"};

int runOnce(const std::string& daemonPath, const std::string& label, int count, int target, int straceSeconds,
            RunResult& result) {
  std::vector<std::unique_ptr<BenchCamera>> cams;
  for (int i = 0; i < count; ++i) {
    cams.emplace_back(new BenchCamera(i));
    std::string err;
    if (cams.back()->system.start(false, err) != 0) {
      fprintf(stderr, "motion_latency: camera %d: %s\n", i, err.c_str());
      return -1;
    }
  }
  auto stopWriters = [&] {
    for (auto& c : cams) c->stop.store(true);
    for (auto& c : cams) {
      if (c->writer.joinable()) c->writer.join();
    }
  };
  qrvntest::TempDir tmp;
  RunningSystem system(tmp.path());
  qrvne2e::SystemOptions options;
  options.extra = {"-maxManagedCams", "100", "-verboseRpc", "0"};
  options.daemonPath = daemonPath;
  std::string err;
  if (system.start(options, err) != 0) {
    fprintf(stderr, "motion_latency: %s\n", err.c_str());
    stopWriters();
    return -1;
  }
  const pid_t daemon = system.daemonPid();
  int msgId = 0;
  std::vector<std::pair<std::string, std::string>> adds;
  for (auto& c : cams) adds.emplace_back("addCamera", c->system.addPayload(c->uuid));
  if (system.callAll(adds, msgId, err) != 0) {
    fprintf(stderr, "motion_latency: cameras not added: %s\n%s\n", err.c_str(), system.log().c_str());
    stopWriters();
    return -1;
  }
  // The camera's own streamer served the connect (its snapshots too); from
  // here the bench writes the motion file itself.
  for (size_t i = 0; i < cams.size(); ++i) {
    BenchCamera* c = cams[i].get();
    c->system.streamer.stop();
    c->writer = std::thread([c, target, i] { c->play(target, static_cast<unsigned>(1000 + i)); });
  }
  if (!setMotion(system, cams, true, msgId)) {
    stopWriters();
    return -1;
  }
  Watcher watcher(cams);
  if (!watcher.start()) {
    fprintf(stderr, "motion_latency: inotify: %s\n", strerror(errno));
    stopWriters();
    return -1;
  }
  sleepMs(300);
  std::map<std::string, BenchCamera*> byUuid;
  for (auto& c : cams) byUuid[c->uuid] = c.get();
  const long downloadsBefore = [&] {
    long d = 0;
    for (auto& c : cams) d += c->downloads.load();
    return d;
  }();
  CpuByPid camerasBefore = sampleCameras(cams);
  const double daemonBefore = processCpuMs(daemon);
  const double startMs = wallNowMs();
  size_t seen = 0;
  // Generous: the events' own pace is about 1.4 s.
  Deadline deadline(target * 8000 + 30000);
  for (;;) {
    for (const qrvnsim::SimReceived& r : system.controller().receivedSince(seen)) {
      ++seen;
      if (member(r.text, "target") != "motion") continue;
      const std::string payload = qrvne2e::payloadOf(r.text);
      auto cam = byUuid.find(member(payload, "uuid"));
      const int event = eventOf(member(payload, "motionData"));
      if (cam == byUuid.end() || event < 0) continue;
      std::lock_guard<std::mutex> lock(cam->second->mutex);
      if (event >= static_cast<int>(cam->second->events.size())) continue;
      Event& e = cam->second->events[event];
      if (member(payload, "frontier") == "0") {
        e.stored = atoll(member(payload, "stampTvSec").c_str()) * 1000.0 +
                   atoll(member(payload, "stampTvUsec").c_str()) / 1000.0;
        e.arrived = wallMs(r.arrived);
      } else {
        e.ended = true;
      }
    }
    bool all = true;
    for (auto& c : cams) all = all && c->done.load();
    if (all || deadline.expired()) break;
    sleepMs(1);
  }
  const double windowMs = wallNowMs() - startMs;
  const double daemonMs = processCpuMs(daemon) - daemonBefore;
  const double camerasMs = cpuBetween(camerasBefore, sampleCameras(cams));
  long downloads = -downloadsBefore;
  for (auto& c : cams) downloads += c->downloads.load();
  result.downloadsPerCamSec = downloads * 1000.0 / windowMs / count;
  result.daemonCpu = 100 * daemonMs / windowMs;
  result.camerasCpuPerCam = 100 * camerasMs / windowMs / count;
  for (auto& c : cams) {
    std::lock_guard<std::mutex> lock(c->mutex);
    for (const Event& e : c->events) {
      ++result.events;
      if (e.arrived == 0 || e.taken == 0 || e.read == 0) {
        if (getenv("QRVN_BENCH_DEBUG"))
          fprintf(stderr, "lost: written %.1f taken %.1f read %.1f stored %.1f arrived %.1f ended %d\n", e.written,
                  e.taken, e.read, e.stored, e.arrived, e.ended);
        ++result.lost;
        continue;
      }
      const double spans[5] = {e.taken - e.written, e.read - e.taken, e.stored - e.read, e.arrived - e.stored,
                               e.arrived - e.written};
      for (int s = 0; s < 5; ++s) result.span[s].push_back(spans[s]);
    }
  }

  if (straceSeconds > 0) {
    // The writers go on with quiet frames; motion on, then off.
    long before = 0;
    for (auto& c : cams) before += c->downloads.load();
    std::map<std::string, long> on = countSyscalls(daemon, straceSeconds, tmp.path());
    long reads = -before;
    for (auto& c : cams) reads += c->downloads.load();
    setMotion(system, cams, false, msgId);
    sleepMs(500);
    std::map<std::string, long> off = countSyscalls(daemon, straceSeconds, tmp.path());
    std::ostringstream text;
    if (on.empty() || reads <= 0) {
      text << "\n" << label << ", " << count << " cameras: strace failed or no download\n";
    } else {
      text << "\n"
           << label << ", " << count << " cameras, " << straceSeconds << " s with motion on (" << reads
           << " downloads), then " << straceSeconds << " s with motion off: the daemon's system calls\n\n"
           << "| syscall | motion on | motion off | per download |\n|---|---|---|---|\n";
      std::map<std::string, long> names = on;
      for (const auto& o : off) names[o.first] += 0;
      char row[160];
      for (const auto& n : names) {
        const long a = on.count(n.first) ? on[n.first] : 0, b = off.count(n.first) ? off[n.first] : 0;
        if ((a - b) * 20 < reads) continue;  // under 0.05 a download
        snprintf(row, sizeof row, "| %s | %ld | %ld | %.1f |\n", n.first.c_str(), a, b,
                 static_cast<double>(a - b) / reads);
        text << row;
      }
      snprintf(row, sizeof row, "| all | %ld | %ld | %.1f |\n", total(on), total(off),
               static_cast<double>(total(on) - total(off)) / reads);
      text << row;
    }
    result.syscalls = text.str();
  }
  watcher.stop();
  stopWriters();
  system.send(rpcRequest("quit", ++msgId));
  if (system.waitExit(20000) != 0) fprintf(stderr, "motion_latency: the daemon did not stop in order\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qrvntest::inPrivateNamespaces()) {
    fprintf(stderr, "motion_latency: run it through scripts/bench_motion.sh (private namespaces)\n");
    return 1;
  }
  int target = 200, runs = 3, straceSeconds = 0;
  std::vector<int> counts;
  std::vector<std::string> daemons;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      target = atoi(argv[++i]);
    } else if (strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      straceSeconds = atoi(argv[++i]);
    } else if (strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
      daemons.push_back(argv[++i]);
    } else {
      counts.push_back(atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {1, 10};
  if (daemons.empty()) daemons.push_back(getenv("QRVN_BENCH_DAEMON") ? getenv("QRVN_BENCH_DAEMON") : "");
  if (target < 1 || target >= (1 << kIdBits) || runs < 1) {
    fprintf(stderr, "motion_latency: bad -n or -r\n");
    return 1;
  }
  std::string syscalls;
  std::string load = qrvntest::readFile("/proc/loadavg");
  printf("Load average at the start: %s", load.c_str());
  for (size_t d = 0; d < daemons.size(); ++d)
    printf("daemon %zu: %s\n", d + 1, daemons[d].empty() ? "this build's qrvn.nvr" : daemons[d].c_str());
  printf(
      "\n| daemon | cameras | run | events (lost) | downloads/camera/s | daemon CPU | cameras' sshd CPU per camera "
      "| span | p50 ms | p95 ms | p99 ms | max ms |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  fflush(stdout);
  for (int run = 1; run <= runs; ++run) {
    for (int n : counts) {
      for (size_t d = 0; d < daemons.size(); ++d) {
        RunResult r;
        const std::string label = "daemon " + std::to_string(d + 1);
        int rc = runOnce(daemons[d], label, n, target, run == runs ? straceSeconds : 0, r);
        if (rc != 0) return rc;
        for (int s = 0; s < 5; ++s) {
          if (s == 0) {
            printf("| %zu | %d | %d | %d (%d) | %.1f | %.1f %% | %.1f %% ", d + 1, n, run, r.events, r.lost,
                   r.downloadsPerCamSec, r.daemonCpu, r.camerasCpuPerCam);
          } else {
            printf("| | | | | | | ");
          }
          printf("| %s | %.1f | %.1f | %.1f | %.1f |\n", kSpanNames[s], percentile(r.span[s], 0.5),
                 percentile(r.span[s], 0.95), percentile(r.span[s], 0.99), percentile(r.span[s], 1.0));
        }
        syscalls += r.syscalls;
        fflush(stdout);
      }
    }
  }
  printf("Load average at the end: %s", qrvntest::readFile("/proc/loadavg").c_str());
  printf("%s", syscalls.c_str());
  return 0;
}
