// The whole daemon under load: qrvn.nvr in managing mode (media server
// stand-in, keep-alive on) managing N simulated Lumo cameras added through
// the controller's "addCamera", with their 200 ms ping timers and (unless
// -m 0) motion notification on, so their 50 ms motion timers read the
// cameras' motion files as a recorder in use does (the streamer's pattern
// keeps every camera in motion). Over one window it compares the daemon's
// CPU with the cameras' sshd CPU (the sshd sessions and the commands they
// ran), and gives the daemon's resident memory per camera (against the same daemon before
// any camera was added). Then the controller's request rate for
// "listCameras" and "camStat": one request at a time, each counted when its
// reply has arrived at the controller.
//
// Run by scripts/bench_system.sh inside fresh namespaces; arguments: camera
// counts (default 1 10 50 100), -s <window s> (default 10), -r <requests per
// rate> (default 200), -m <0|1> (motion notification, default 1), -d <an
// absolute path of the qrvn.nvr to run> (default this build's).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/proc_cpu.h"
#include "nvr/runtime/common.h"
#include "tests/e2e/e2e_system.h"
#include "tests/sim/sim_lumo.h"
#include "tests/support/test_support.h"

namespace {

using qrvne2e::payloadOf;
using qrvne2e::rpcRequest;
using qrvne2e::RunningSystem;

long residentKb(pid_t pid) {
  std::string status = qrvntest::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

CpuByPid sampleCameras(const std::vector<std::unique_ptr<qrvne2e::SystemCamera>>& cams) {
  CpuByPid cpu;
  for (const auto& c : cams) sampleCpu(c->camera.processes(), cpu);
  return cpu;
}

// Requests per second for count requests of target, one at a time, each
// waited for until its reply came (polled every 20 us, so the wait adds
// little to the round trip); -1 when one got none within 10 s.
double requestRate(RunningSystem& system, const std::string& target, const std::string& payload, int count,
                   int& msgId) {
  struct timespec start;
  monotonicNow(start);
  for (int i = 0; i < count; ++i) {
    const size_t before = system.controller().receivedCount();
    if (system.send(rpcRequest(target, ++msgId, payload)) != "") return -1;
    Deadline deadline(10000);
    while (system.controller().receivedCount() == before) {
      if (deadline.expired()) return -1;
      usleep(20);
    }
  }
  const double rate = count * 1000.0 / elapsedMsSince(start);
  // Every reply answered its own request.
  return system.reply(msgId, 0).empty() ? -1 : rate;
}

int runOnce(int count, int windowSeconds, int requests, bool motion, const std::string& daemonPath) {
  std::vector<std::unique_ptr<qrvne2e::SystemCamera>> cams;
  for (int i = 0; i < count; ++i) {
    cams.emplace_back(new qrvne2e::SystemCamera("load" + std::to_string(i)));
    std::string err;
    if (cams.back()->start(false, err) != 0) {
      fprintf(stderr, "system_load: camera %d: %s\n", i, err.c_str());
      return -1;
    }
  }
  qrvntest::TempDir tmp;
  RunningSystem system(tmp.path());
  qrvne2e::SystemOptions options;
  options.extra = {"-maxManagedCams", "100", "-verboseRpc", "0"};
  options.daemonPath = daemonPath;
  std::string err;
  if (system.start(options, err) != 0) {
    fprintf(stderr, "system_load: %s\n", err.c_str());
    return -1;
  }
  const pid_t daemon = system.daemonPid();
  sleepMs(500);
  const long idleKb = residentKb(daemon);
  int msgId = 0;
  std::vector<std::pair<std::string, std::string>> adds, motions;
  for (int i = 0; i < count; ++i) {
    const std::string uuid = "load-" + std::to_string(i);
    adds.emplace_back("addCamera", cams[i]->addPayload(uuid));
    motions.emplace_back(
        "setRecordingParams",
        "{\"uuid\": \"" + uuid + "\", \"notifyMotion\": 1, \"zones\": [{\"zid\": 0, \"sensitivity\": 100}]}");
  }
  int rc = system.callAll(adds, msgId, err);
  if (rc == 1) {
    fprintf(stderr, "system_load: the daemon refuses \"addCamera\" (%s): camera requests are not built\n", err.c_str());
    return 3;
  }
  if (rc == 0 && motion) rc = system.callAll(motions, msgId, err);
  if (rc != 0) {
    fprintf(stderr, "system_load: cameras not added or motion refused: %s\n", err.c_str());
    return -1;
  }
  sleepMs(2000);  // timers settle
  const long busyKb = residentKb(daemon);
  CpuByPid camerasBefore = sampleCameras(cams);
  const double daemonBefore = processCpuMs(daemon);
  struct timespec start;
  monotonicNow(start);
  sleepMs(windowSeconds * 1000);
  const double daemonMs = processCpuMs(daemon) - daemonBefore;
  const double camerasMs = cpuBetween(camerasBefore, sampleCameras(cams));
  const double windowMs = elapsedMsSince(start);
  const size_t lost = system.notifications("lostCamera").size();

  const double listRate = requestRate(system, "listCameras", "", requests, msgId);
  const double statRate = requestRate(system, "camStat", "{\"uuid\": \"load-0\"}", requests, msgId);

  printf("| %d | %.1f s | %.1f %% | %.1f %% | %.2f | %ld MiB | %.0f KiB | %.0f | %.0f | %zu |\n", count,
         windowMs / 1000, 100 * daemonMs / windowMs, 100 * camerasMs / windowMs,
         camerasMs > 0 ? daemonMs / camerasMs : 0.0, busyKb / 1024, (busyKb - idleKb) / static_cast<double>(count),
         listRate, statRate, lost);
  fflush(stdout);
  system.send(rpcRequest("quit", ++msgId));
  if (system.waitExit(20000) != 0) fprintf(stderr, "system_load: the daemon did not stop in order\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qrvntest::inPrivateNamespaces()) {
    fprintf(stderr, "system_load: run it through scripts/bench_system.sh (private namespaces)\n");
    return 1;
  }
  int window = 10, requests = 200;
  bool motion = true;
  std::string daemonPath;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      window = atoi(argv[++i]);
    } else if (strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      requests = atoi(argv[++i]);
    } else if (strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
      daemonPath = argv[++i];
    } else if (strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
      motion = atoi(argv[++i]) != 0;
    } else {
      counts.push_back(atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {1, 10, 50, 100};
  printf("| cameras | window | daemon CPU (cores) | cameras' sshd CPU (cores) | daemon / cameras | daemon RSS | "
         "RSS per camera | listCameras/s | camStat/s | lostCamera |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (int n : counts) {
    int result = runOnce(n, window, requests, motion, daemonPath);
    if (result != 0) return result;
  }
  return 0;
}
