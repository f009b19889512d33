// The daemon under a slow-drip attack on its RPC port: qrvn.nvr in managing
// mode with one simulated Lumo camera, then local peers (SimDripPeers) that
// hold as many connections open as they can by sending one byte of a never
// ending request each second. Over one window without and one with the
// attack it gives the camera pings the daemon made (the camera's command
// log), the daemon's CPU, and the controller's own "ping" requests (one a
// second: how many were answered and the slowest round trip). The daemon
// runs with a descriptor limit of 1024, a common default; this process
// raises its own to the hard limit for the attackers.
//
// Run by scripts/bench_drip.sh inside fresh namespaces; arguments:
// -s <window s> (default 10), -n <attacking connections> (default 2000),
// -u <uid> the attackers' user (default 0, root: as the controller's user,
// they are served; another user's connections are refused at the accept).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/proc_cpu.h"
#include "nvr/runtime/common.h"
#include "tests/e2e/e2e_system.h"
#include "tests/sim/sim_drip_peers.h"
#include "tests/support/test_support.h"

namespace {

using qrvne2e::rpcRequest;
using qrvne2e::RunningSystem;

const rlim_t kDaemonDescriptors = 1024;

size_t cameraPings(const qrvne2e::SystemCamera& camera) {
  size_t n = 0;
  for (const std::string& command : camera.camera.commands())
    if (command.compare(0, 17, "vy2mgr set 10000 ") == 0) ++n;
  return n;
}

struct Window {
  double seconds = 0;
  double pingsPerSecond = 0;
  double daemonCpu = 0;  // cores
  int controllerPings = 0, answered = 0;
  double slowestMs = 0;
  bool daemonRan = true;
};

// One window: the controller pings once a second, then the figures.
Window measure(RunningSystem& system, const qrvne2e::SystemCamera& camera, int seconds, int& msgId) {
  Window w;
  ProcessCpu before, after;
  readProcessCpu(system.daemonPid(), before);
  const size_t pingsBefore = cameraPings(camera);
  struct timespec start;
  monotonicNow(start);
  for (int i = 0; i < seconds; ++i) {
    struct timespec sent;
    monotonicNow(sent);
    ++w.controllerPings;
    if (system.send(rpcRequest("ping", ++msgId)) == "") {
      ++w.answered;
      w.slowestMs = std::max(w.slowestMs, static_cast<double>(elapsedMsSince(sent)));
    }
    const double next = (i + 1) * 1000.0 - elapsedMsSince(start);
    if (next > 0) sleepMs(static_cast<int>(next));
  }
  w.seconds = elapsedMsSince(start) / 1000.0;
  w.daemonRan = system.running();
  if (w.daemonRan && readProcessCpu(system.daemonPid(), after))
    w.daemonCpu = (after.cpuMs - before.cpuMs) / 1000 / w.seconds;
  const size_t pingsAfter = cameraPings(camera);
  w.pingsPerSecond = pingsAfter >= pingsBefore ? (pingsAfter - pingsBefore) / w.seconds : -1;
  return w;
}

void printRow(const char* phase, const Window& w, const std::string& attackers) {
  printf("| %s | %.1f s | %.1f | %.1f %% | %d of %d, slowest %.0f ms | %s | %s |\n", phase, w.seconds,
         w.pingsPerSecond, 100 * w.daemonCpu, w.answered, w.controllerPings, w.slowestMs, attackers.c_str(),
         w.daemonRan ? "running" : "exited");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qrvntest::inPrivateNamespaces()) {
    fprintf(stderr, "rpc_drip_attack: run it through scripts/bench_drip.sh (private namespaces)\n");
    return 1;
  }
  int window = 10, peers = 2000, attackerUid = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-s") == 0) window = atoi(argv[i + 1]);
    if (strcmp(argv[i], "-n") == 0) peers = atoi(argv[i + 1]);
    if (strcmp(argv[i], "-u") == 0) attackerUid = atoi(argv[i + 1]);
  }
  qrvne2e::SystemCamera camera("drip0");
  std::string err;
  if (camera.start(false, err) != 0) {
    fprintf(stderr, "rpc_drip_attack: camera: %s\n", err.c_str());
    return 1;
  }
  qrvntest::TempDir tmp;
  RunningSystem system(tmp.path());
  qrvne2e::SystemOptions options;
  options.extra = {"-verboseRpc", "0"};
  // The daemon inherits the limit; this process keeps its own for the peers.
  // Only the soft limit moves: raising a hard limit again may be refused.
  struct rlimit own;
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  struct rlimit daemonLimit = {kDaemonDescriptors, own.rlim_max};
  setrlimit(RLIMIT_NOFILE, &daemonLimit);
  const int started = system.start(options, err);
  setrlimit(RLIMIT_NOFILE, &own);
  if (started != 0) {
    fprintf(stderr, "rpc_drip_attack: %s\n", err.c_str());
    return 1;
  }
  int msgId = 0;
  if (system.send(rpcRequest("addCamera", ++msgId, camera.addPayload("drip-0"))) != "" ||
      system.reply(msgId, 60000).find("\"status\": \"rpc.sts.ok\"") == std::string::npos) {
    fprintf(stderr, "rpc_drip_attack: the camera was not added\n");
    return 1;
  }
  sleepMs(2000);  // timers settle
  printf("| phase | window | camera pings/s | daemon CPU | controller pings answered | attackers | daemon |\n"
         "|---|---|---|---|---|---|---|\n");
  printRow("no attack", measure(system, camera, window, msgId), "-");
  qrvnsim::SimDripPeers attackers(system.rpcPort(), peers, 1000);
  // The attackers' poll thread, and so their sockets, belong to attackerUid.
  if (!qrvntest::runAsUser(static_cast<uid_t>(attackerUid), [&] { attackers.start(); })) {
    fprintf(stderr, "rpc_drip_attack: cannot run as uid %d\n", attackerUid);
    return 1;
  }
  const Window attacked = measure(system, camera, window, msgId);
  const std::string held = std::to_string(attackers.open()) + " open, " + std::to_string(attackers.opened()) +
                           " opened, " + std::to_string(attackers.closedByServer()) + " closed by the daemon";
  attackers.stop();
  printRow(attackerUid == 0 ? "slow drip (root)" : "slow drip (other user)", attacked, held);
  if (!attacked.daemonRan) {
    printf("\nThe daemon exited with status %d during the attack.\n", system.waitExit(5000));
    return 0;
  }
  printRow("after", measure(system, camera, window, msgId), "-");
  system.send(rpcRequest("quit", ++msgId));
  if (system.waitExit(20000) != 0) fprintf(stderr, "rpc_drip_attack: the daemon did not stop in order\n");
  return 0;
}
