#include "tests/discover/responder_host.h"

#include <event2/event.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "nvr/core/nvrqrvndiscover.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/sysinfo.h"

namespace qrvntest {

namespace {

const int kHandshakeMs = 10000;
// The host stops by itself after this even when nobody kills it.
const int kHostLifetimeMs = 120000;
const char kEssid[] = "00000000-0000-0000-0000-000000000000";

void runHost(int toParent, int fromParent, const std::string& tag) {
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) _exit(1);
  char c = 'n';
  if (write(toParent, &c, 1) != 1 || read(fromParent, &c, 1) != 1) _exit(1);
  TPXSysInfo sysInfo;
  std::vector<NetworkInterfaceRecord> interfaces;
  if (sysInfo.getNetworkInterfaces(interfaces) != 0) _exit(1);
  struct event_base* base = event_base_new();
  if (!base || event_base_priority_init(base, 3) != 0) _exit(1);
  {
    std::unique_ptr<NVRQrvnDiscover> responder =
        startDiscoveryResponder(base, &interfaces, 0, tag, 1, 7443, kEssid);
    c = responder ? 'r' : 'f';
    if (write(toParent, &c, 1) != 1) _exit(1);
    struct timeval lifetime = msToTimeval(kHostLifetimeMs);
    event_base_loopexit(base, &lifetime);
    event_base_dispatch(base);
  }
  event_base_free(base);
  _exit(0);
}

}  // namespace

ResponderHost::ResponderHost(int index, const std::string& tag) : index_(index) {
  int down[2];
  int up[2];
  if (pipe(down) != 0) return;
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    return;
  }
  fflush(stdout);
  fflush(stderr);
  pid_ = fork();
  if (pid_ == 0) {
    close(down[1]);
    close(up[0]);
    runHost(up[1], down[0], tag);
  }
  close(down[0]);
  close(up[1]);
  toHost_.reset(down[1]);
  fromHost_.reset(up[0]);
  if (pid_ > 0 && !readByte('n')) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

ResponderHost::~ResponderHost() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool ResponderHost::readByte(char expected) {
  struct pollfd p = {fromHost_.get(), POLLIN, 0};
  char c = 0;
  return poll(&p, 1, kHandshakeMs) == 1 && read(fromHost_.get(), &c, 1) == 1 && c == expected;
}

bool ResponderHost::addLink(int link) {
  if (pid_ <= 0) return false;
  const std::string hl = std::to_string(index_) + std::to_string(link);
  const std::string macTail = "0" + std::to_string(index_) + ":0" + std::to_string(link);
  const std::string net = "10.20." + hl + ".";
  const std::string pid = std::to_string(pid_);
  std::string script =
      "ip link add dA" + hl + " address 02:00:00:00:" + macTail + " type veth peer name dB" + hl +
      " address 02:00:00:01:" + macTail + " netns " + pid + " && ip addr add " + net +
      "1/24 dev dA" + hl + " && ip link set dA" + hl + " up && nsenter -t " + pid +
      " -n sh -c 'ip addr add " + net + "2/24 dev dB" + hl + " && ip link set dB" + hl + " up'";
  return system(script.c_str()) == 0;
}

bool ResponderHost::start() {
  char go = 'g';
  return pid_ > 0 && write(toHost_.get(), &go, 1) == 1 && readByte('r');
}

}  // namespace qrvntest
