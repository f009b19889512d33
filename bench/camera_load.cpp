// CPU cost of managing N cameras: N simulated Lumo cameras (one sshd each),
// N connected camera objects, each pinged every 200 ms and read for motion
// every 50 ms, as the recorder's timers do. Over one measuring window it
// compares the CPU time of this process (the camera objects and the driver)
// with the CPU time of the cameras' sshd processes and the commands they ran.
// The cameras' streamers run in a child process, counted on neither side.
//
// Run by scripts/bench_cameras.sh inside fresh namespaces; arguments: the
// camera counts (default 1 10 50) and the window in seconds (-s, default 10).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_cpu.h"
#include "nvr/camera/camera_api.h"
#include "nvr/runtime/common.h"
#include "tests/nvr/camera/lumo_test_camera.h"
#include "tests/nvr/ssh/ssh_test_session.h"

namespace {

const int kPingPeriodMs = 200;
const int kMotionPeriodMs = 50;

double cpuMsOfSelf() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

CpuByPid sampleCameras(const std::vector<std::unique_ptr<qrvntest::LumoTestCamera>>& cams) {
  CpuByPid cpu;
  for (const auto& c : cams) sampleCpu(c->camera.processes(), cpu);
  return cpu;
}

void sleepUntil(const struct timespec& t) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

void addMs(struct timespec& t, int ms) {
  t.tv_nsec += static_cast<long>(ms) * 1000000L;
  while (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
}

struct Counters {
  std::atomic<long> pings{0}, pingFailures{0}, reads{0}, readFailures{0}, lateTicks{0};
};

// Calls op every periodMs until stop, on its own thread.
void periodic(std::atomic<bool>& stop, int periodMs, Counters& counters, const std::function<bool()>& op,
              std::atomic<long>& done, std::atomic<long>& failed) {
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!stop.load()) {
    (op() ? done : failed).fetch_add(1);
    addMs(next, periodMs);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) {
      counters.lateTicks.fetch_add(1);
      next = now;
    }
    sleepUntil(next);
  }
}

int runOnce(int count, int windowSeconds) {
  std::vector<std::unique_ptr<qrvntest::LumoTestCamera>> cams;
  for (int i = 0; i < count; ++i) {
    cams.emplace_back(new qrvntest::LumoTestCamera("bench" + std::to_string(i)));
    std::string err;
    if (cams.back()->camera.start(err) != 0 || !qrvnsim::installLumoCamera(cams.back()->camera)) {
      fprintf(stderr, "camera %d: %s\n", i, err.c_str());
      return -1;
    }
  }
  fprintf(stderr, "camera_load: %d cameras started\n", count);
  // The streamers write in a child process of their own.
  fflush(stdout);
  pid_t streamers = fork();
  if (streamers == 0) {
    std::vector<std::unique_ptr<qrvnsim::LumoStreamer>> running;
    for (auto& c : cams) {
      running.emplace_back(new qrvnsim::LumoStreamer(c->camera));
      running.back()->start();
    }
    for (;;) pause();
  }
  std::vector<std::shared_ptr<CameraApiSSH>> objects(count);
  {
    std::vector<std::thread> connects;
    for (int i = 0; i < count; ++i) {
      connects.emplace_back([&, i] {
        CameraInfo info;
        std::string status;
        objects[i] = cams[i]->connect(cams[i]->params("bench-" + std::to_string(i)), info, status);
        if (!objects[i]) fprintf(stderr, "connect %d: %s\n", i, status.c_str());
      });
    }
    for (std::thread& t : connects) t.join();
  }
  int result = 0;
  for (const auto& o : objects) result = o ? result : -1;
  fprintf(stderr, "camera_load: %d cameras connected\n", count);
  if (result == 0) {
    Counters counters;
    std::atomic<bool> stop(false);
    std::vector<std::thread> drivers;
    for (auto& o : objects) {
      CameraApiSSH* camera = o.get();
      drivers.emplace_back([&, camera] {
        periodic(stop, kPingPeriodMs, counters, [camera] {
          bool alive = false;
          return camera->ping(alive) == 0 && alive;
        }, counters.pings, counters.pingFailures);
      });
      drivers.emplace_back([&, camera] {
        periodic(stop, kMotionPeriodMs, counters, [camera] {
          MvData grid;
          return camera->getMotion(grid) == 0;
        }, counters.reads, counters.readFailures);
      });
    }
    sleepMs(1000);  // warm-up
    struct timespec sampleStart;
    monotonicNow(sampleStart);
    CpuByPid camerasBefore = sampleCameras(cams);
    struct timespec start;
    monotonicNow(start);
    double selfBefore = cpuMsOfSelf();
    long pingsBefore = counters.pings.load(), readsBefore = counters.reads.load();
    sleepMs(windowSeconds * 1000);
    double self = cpuMsOfSelf() - selfBefore;
    long pings = counters.pings.load() - pingsBefore, reads = counters.reads.load() - readsBefore;
    struct timespec end;
    monotonicNow(end);
    double cameras = cpuBetween(camerasBefore, sampleCameras(cams));
    double windowMs = elapsedMs(start, end);
    stop.store(true);
    for (std::thread& t : drivers) t.join();
    // The cameras' CPU spans the two samples as well: compare rates.
    double samplingMs = elapsedMsSince(sampleStart);
    double ours = self / windowMs, theirs = cameras / samplingMs;
    printf("| %d | %.1f s | %ld | %ld | %ld / %ld | %ld | %.1f %% | %.1f %% | %.2f |\n", count, windowMs / 1000,
           pings, reads, counters.pingFailures.load(), counters.readFailures.load(), counters.lateTicks.load(),
           100 * ours, 100 * theirs, theirs > 0 ? ours / theirs : 0.0);
    fflush(stdout);
  }
  objects.clear();
  kill(streamers, SIGKILL);
  waitpid(streamers, nullptr, 0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("QRVN_TEST_IN_NAMESPACES")) {
    fprintf(stderr, "camera_load: run it through scripts/bench_cameras.sh (private namespaces)\n");
    return 1;
  }
  int window = 10;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      window = atoi(argv[++i]);
    } else {
      counts.push_back(atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {1, 10, 50};
  qrvntest::ensureLibssh2();
  printf("| cameras | window | pings | motion reads | failed pings / reads | late ticks | our CPU (cores) | "
         "cameras' sshd CPU (cores) | ours / theirs |\n|---|---|---|---|---|---|---|---|---|\n");
  for (int n : counts) {
    if (runOnce(n, window) != 0) return 1;
  }
  return 0;
}
