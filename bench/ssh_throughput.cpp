// Throughput of the SSH layer against OpenSSH's own clients, on one
// simulated camera (a real sshd on loopback) in one run: SCP and SFTP bulk
// transfers of a 30 MiB - 1 file both ways, the round trip of sshExec on an
// open session, and one handshake against three parallel ones.
//
// Needs a private mount namespace (the camera's chroot): run it through
// scripts/bench_ssh.sh. Prints a Markdown report on standard output.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <memory>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nvr/runtime/common.h"
#include "nvr/ssh/libssh2_api.h"
#include "tests/nvr/ssh/ssh_test_session.h"
#include "tests/sim/sim_camera.h"

namespace {

const size_t kBulkBytes = 31457279;  // the largest file a camera may hand over
const int kRuns = 5;

// One unmeasured warm-up run (the camera's tmpfs pages, caches), then the
// median of runs.
double medianMs(const std::function<bool()>& run, int runs = kRuns) {
  if (!run()) return -1;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    struct timespec a, b;
    monotonicNow(a);
    if (!run()) return -1;
    monotonicNow(b);
    times.push_back(elapsedMs(a, b));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double mibPerS(double ms) { return ms > 0 ? (kBulkBytes / 1048576.0) / (ms / 1000.0) : 0; }

bool shell(const std::string& command) {
  int rc = system(command.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

}  // namespace

int main() {
  if (!getenv("QRVN_TEST_IN_NAMESPACES")) {
    fprintf(stderr, "run me through scripts/bench_ssh.sh (I need private namespaces)\n");
    return 2;
  }
  qrvnsim::SimCamera cam;
  std::string err;
  if (cam.start(err) != 0) {
    fprintf(stderr, "camera: %s\n", err.c_str());
    return 1;
  }
  qrvntest::SshTestSession ssh;
  if (ssh.open(cam, err) != 0) {
    fprintf(stderr, "session: %s\n", err.c_str());
    return 1;
  }

  ByteBuffer data(kBulkBytes);
  std::mt19937 gen(7);
  for (unsigned char& b : data) b = static_cast<unsigned char>(gen());
  char dir[] = "/tmp/qrvnbench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string local = std::string(dir) + "/bulk";
  const std::string back = std::string(dir) + "/back";
  FILE* f = fopen(local.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  cam.writeFile("/tmp/bulk_src0", std::string(data.begin(), data.end()));

  // ---- this layer ----
  double scpUp = medianMs([&] {
    int rc = -1;
    { AutoScpSend send(ssh.context, data, "/tmp/bulk_scp", 60000, rc); }
    return rc == 0;
  });
  // The receive buffer is kept across runs: its first-touch page faults are
  // the allocator's cost, not the transfer's.
  ByteBuffer got;
  double scpDown = medianMs([&] {
    int rc = -1;
    { AutoScpRecv recv(ssh.context, got, "/tmp/bulk_src0", 60000, rc); }
    return rc == 0 && got.size() == kBulkBytes;
  });
  double sftpUp = medianMs([&] { return sftpSend(ssh.context, ssh.sftp, "/tmp/bulk_sftp", data, 60000) == 0; });
  double sftpDown = medianMs([&] {
    return sftpRecv(ssh.context, ssh.sftp, "/tmp/bulk_src0", got, 60000) == 0 && got.size() == kBulkBytes;
  });
  const int kExecs = 200;
  double execMs = medianMs(
                      [&] {
                        for (int i = 0; i < kExecs; ++i) {
                          if (sshExec(ssh.context, "true", nullptr, nullptr, 5000) != 0) return false;
                        }
                        return true;
                      },
                      3) /
                  kExecs;

  // ---- OpenSSH's clients on the same sshd ----
  // Every client run reuses one logged-in master connection (ControlMaster),
  // as this layer reuses its open session, so start-up, key exchange and
  // login stay out of the times; the small remainder (the client process
  // and its channel) is taken off with a run that moves a tiny file.
  const std::string ctl = std::string(dir) + "/ctl";
  const std::string env = "SSH_ASKPASS=" + cam.askpassPath() + " SSH_ASKPASS_REQUIRE=force setsid -w ";
  const std::string common = "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                             "-o ControlPath=" + ctl + " ";
  const std::string login = cam.user() + "@" + cam.host();
  if (!shell(env + "ssh -M -N -f -p " + std::to_string(cam.port()) + " " + common + login + " </dev/null")) {
    fprintf(stderr, "OpenSSH master connection failed\n");
    return 1;
  }
  const std::string opts = common + "-P " + std::to_string(cam.port()) + " ";
  const std::string target = login + ":";
  const std::string scp = "scp -O -q " + opts;  // -O: the classic SCP protocol, as this layer uses
  auto net = [](double run, double empty) { return run > 0 && empty > 0 ? run - empty : -1; };
  double osshScpEmpty = medianMs([&] { return shell(scp + target + "/etc/group " + back + ".small </dev/null"); });
  double osshScpUp = net(medianMs([&] { return shell(scp + local + " " + target + "/tmp/bulk_o </dev/null"); }),
                         osshScpEmpty);
  double osshScpDown =
      net(medianMs([&] { return shell(scp + target + "/tmp/bulk_src0 " + back + " </dev/null"); }), osshScpEmpty);
  auto sftpBatch = [&](const std::string& line) {
    std::string batch = std::string(dir) + "/batch";
    FILE* b = fopen(batch.c_str(), "w");
    fprintf(b, "%s\n", line.c_str());
    fclose(b);
    return shell("sftp -q -b " + batch + " " + opts + login + " >/dev/null </dev/null");
  };
  double osshSftpEmpty = medianMs([&] { return sftpBatch("get /etc/group " + back + ".small"); });
  double osshSftpUp = net(medianMs([&] { return sftpBatch("put " + local + " /tmp/bulk_os"); }), osshSftpEmpty);
  double osshSftpDown = net(medianMs([&] { return sftpBatch("get /tmp/bulk_src0 " + back); }), osshSftpEmpty);
  const int kSshRuns = 20;
  double osshExecMs =
      medianMs([&] {
        for (int i = 0; i < kSshRuns; ++i) {
          if (!shell("ssh -p " + std::to_string(cam.port()) + " " + common + login + " true </dev/null")) return false;
        }
        return true;
      }, 3) / kSshRuns;
  shell("ssh -O exit " + common + login + " 2>/dev/null");

  // ---- handshakes: one, then three at once ----
  auto handshakes = [&](int count) {
    std::vector<std::unique_ptr<qrvntest::SshTestSession>> s;
    std::vector<LIBSSH2_SESSION*> sessions;
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
      s.emplace_back(new qrvntest::SshTestSession);
      int fd = -1;
      bool ok = false;
      s.back()->socket.reset(new AutoSocket(cam.host(), cam.port(), fd, ok));
      if (!ok) return -1.0;
      s.back()->context.socket = fd;
      s.back()->context.session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
      s.back()->session.reset(new AutoSshSession(s.back()->context));
      libssh2_session_set_blocking(s.back()->context.session, 0);
      sessions.push_back(s.back()->context.session);
      sockets.push_back(fd);
    }
    struct timespec a, b;
    monotonicNow(a);
    int rc = timed_libssh2_session_handshake_many(sessions.data(), sockets.data(), count, 30000);
    monotonicNow(b);
    return rc == 0 ? elapsedMs(a, b) : -1.0;
  };
  std::vector<double> one, three;
  for (int i = 0; i < kRuns; ++i) {
    one.push_back(handshakes(1));
    three.push_back(handshakes(3));
  }
  std::sort(one.begin(), one.end());
  std::sort(three.begin(), three.end());

  shell(std::string("rm -rf ") + dir);
  cam.stop();

  auto row = [](const char* what, double oursMs, double theirsMs) {
    double ratio = theirsMs > 0 ? mibPerS(oursMs) / mibPerS(theirsMs) : 0;
    printf("| %s | %.0f ms, %.1f MiB/s | %.0f ms, %.1f MiB/s | %.2f |\n", what, oursMs, mibPerS(oursMs), theirsMs,
           mibPerS(theirsMs), ratio);
  };
  printf("Bulk transfer of %zu bytes (30 MiB - 1) on loopback, median of %d runs.\n\n", kBulkBytes, kRuns);
  printf("OpenSSH's clients run over one logged-in master connection; a run that moves a tiny file\n"
         "(%.0f ms for scp, %.0f ms for sftp) is taken off their times.\n\n", osshScpEmpty, osshSftpEmpty);
  printf("| transfer | this layer | OpenSSH client | ratio (goal >= 0.8) |\n|---|---|---|---|\n");
  row("SCP upload", scpUp, osshScpUp);
  row("SCP download", scpDown, osshScpDown);
  row("SFTP upload", sftpUp, osshSftpUp);
  row("SFTP download", sftpDown, osshSftpDown);
  printf("\nRound trip of the command \"true\" on an open session: sshExec %.2f ms (median of 3 x %d); "
         "OpenSSH's ssh over its master connection %.2f ms (median of 3 x %d, its process start included).\n",
         execMs, kExecs, osshExecMs, kSshRuns);
  printf("Handshake: one alone %.1f ms, three in parallel %.1f ms (medians of %d).\n", one[kRuns / 2],
         three[kRuns / 2], kRuns);
  return 0;
}
