// The discovery responder of the running daemon under hostile traffic:
// qrvn.nvr in managing mode with its responder on, managing one simulated
// Lumo camera (its 200 ms ping timer running), measured over three windows
// of one run:
// - quiet: no discovery traffic;
// - flood: one local client, then four, send requests as fast as they can
//   and read the answers;
// - self-addressed: after one request spoofed from 127.0.0.1:10001 (the
//   daemon's own address and port) to the daemon.
// Per window: the camera's pings a second, the daemon's CPU (all threads, in
// % of one core), the flood's requests and answers a second, and, without a
// flood, the UDP datagrams a second that the namespace sent (the daemon's
// answers).
//
// Run by scripts/bench_discovery.sh inside fresh namespaces; argument:
// -s <window s> (default 10).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench/proc_cpu.h"
#include "nvr/runtime/common.h"
#include "tests/e2e/e2e_discovery.h"
#include "tests/e2e/e2e_system.h"
#include "tests/support/raw_udp.h"
#include "tests/support/test_support.h"

namespace {

using qrvne2e::payloadOf;
using qrvne2e::rpcRequest;

struct Window {
  double ms = 0;
  int pings = 0;
  double daemonCpuMs = 0;
  long udpSent = 0;
};

double daemonCpuMs(pid_t pid) {
  ProcessCpu cpu;
  return readProcessCpu(pid, cpu) ? cpu.cpuMs : 0;
}

Window measure(const qrvne2e::RunningSystem& system, const qrvne2e::SystemCamera& camera, int seconds) {
  Window w;
  const int pings = camera.pings();
  const double cpu = daemonCpuMs(system.daemonPid());
  const long udp = qrvntest::udpOutDatagrams();
  struct timespec start;
  monotonicNow(start);
  sleepMs(seconds * 1000);
  w.ms = elapsedMsSince(start);
  w.pings = camera.pings() - pings;
  w.daemonCpuMs = daemonCpuMs(system.daemonPid()) - cpu;
  w.udpSent = qrvntest::udpOutDatagrams() - udp;
  return w;
}

// The flood's own requests count among the namespace's UDP datagrams, so its
// rows show the answers it received instead.
void print(const char* phase, const Window& w, bool flood, long requests, long answers) {
  const double s = w.ms / 1000;
  const std::string udp = flood ? std::string("-") : std::to_string(static_cast<long>(w.udpSent / s));
  printf("| %s | %.1f s | %.1f | %.1f %% | %.0f | %.0f | %s |\n", phase, s, w.pings / s, 100 * w.daemonCpuMs / w.ms,
         requests / s, answers / s, udp.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qrvntest::inPrivateNamespaces()) {
    fprintf(stderr, "discovery_flood: run it through scripts/bench_discovery.sh (private namespaces)\n");
    return 1;
  }
  int seconds = 10;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) seconds = atoi(argv[++i]);

  qrvne2e::SystemCamera camera("floodcam");
  std::string err;
  if (camera.start(false, err) != 0) {
    fprintf(stderr, "discovery_flood: camera: %s\n", err.c_str());
    return 1;
  }
  qrvntest::TempDir tmp;
  qrvne2e::RunningSystem system(tmp.path());
  qrvne2e::SystemOptions options;
  options.discovery = true;
  options.keepAlive = false;
  if (system.start(options, err) != 0) {
    fprintf(stderr, "discovery_flood: %s\n", err.c_str());
    return 1;
  }
  if (system.send(rpcRequest("addCamera", 1, camera.addPayload("flood-cam"))) != "" ||
      payloadOf(system.reply(1, 30000)).find("\"status\": \"rpc.sts.ok\"") == std::string::npos) {
    fprintf(stderr, "discovery_flood: the camera was not added\n%s\n", system.log().c_str());
    return 1;
  }
  sleepMs(2000);  // the timers settle

  printf(
      "| phase | window | camera pings/s | daemon CPU | flood requests/s | flood answers/s | UDP datagrams sent/s |\n"
      "|---|---|---|---|---|---|---|\n");
  print("quiet", measure(system, camera, seconds), false, 0, 0);

  for (int senders : {1, 4}) {
    qrvne2e::DiscoveryFlood flood;
    flood.start(senders);
    sleepMs(200);  // at full speed before the window opens
    const long requests = flood.requests(), answers = flood.answers();
    const Window flooded = measure(system, camera, seconds);
    const std::string phase = "flood, " + std::to_string(senders) + (senders == 1 ? " sender" : " senders");
    print(phase.c_str(), flooded, true, flood.requests() - requests, flood.answers() - answers);
    flood.stop();
    // What the flood left in the daemon's socket drains before the next window.
    sleepMs(2000);
  }

  if (qrvntest::sendSpoofedUdp("127.0.0.1", qrvne2e::kDiscoveryPort, "127.0.0.1", qrvne2e::kDiscoveryPort,
                              std::string(qrvne2e::kDiscoveryRequest, sizeof(qrvne2e::kDiscoveryRequest)), err) != 0) {
    fprintf(stderr, "discovery_flood: %s\n", err.c_str());
    return 1;
  }
  print("self-addressed", measure(system, camera, seconds), false, 0, 0);
  const size_t lost = system.notifications("lostCamera").size();
  if (lost > 0) printf("\n\"lostCamera\" notifications: %zu\n", lost);
  return 0;
}
