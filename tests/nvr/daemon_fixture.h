// qrvn.nvr run as a child program for the daemon tests, with the simulated
// controller at its -portJava port. The daemon listens on fixed ports and
// kills other copies of itself by name: start it only inside private
// namespaces (QRVN_IN_PRIVATE_NAMESPACES).
#ifndef QRVN_TESTS_NVR_DAEMON_FIXTURE_H
#define QRVN_TESTS_NVR_DAEMON_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/sim/sim_controller.h"
#include "tests/support/test_support.h"

#ifndef QRVN_DAEMON_PATH
#error "QRVN_DAEMON_PATH must name the built daemon"
#endif

namespace daemontest {

using Words = std::vector<std::string>;

// The daemon as a child process in dir with its console in dir/daemon.out.
// With a launcher (a program and its arguments, e.g. prlimit), the daemon
// runs through it.
class Daemon : public qrvntest::ChildProgram {
 public:
  Daemon(const Words& args, const std::string& dir, const std::string& program = QRVN_DAEMON_PATH,
         const Words& launcher = {})
      : out_(dir + "/daemon.out") {
    if (launcher.empty()) {
      start(program, args, dir, out_);
      return;
    }
    Words all(launcher.begin() + 1, launcher.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    start(launcher[0], all, dir, out_);
  }
  std::string log() const { return qrvntest::readFile(out_); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

 private:
  std::string out_;
};

// The payload text of the controller's reply to msgId once it has come
// within budgetMs; empty when it has not.
inline std::string replyPayload(qrvnsim::SimController& controller, int msgId, int budgetMs = 10000) {
  const std::string found = controller.replyTo(msgId, budgetMs);
  size_t at = found.find("\"payload\": ");
  return at == std::string::npos ? "" : found.substr(at + 11, found.size() - at - 12);
}

// A copy of the daemon in the new folder app, with the programs it starts
// from its own folder linked beside it: mediaServer as evostreamms and, when
// not empty, discoverTool as qrvn.discover. The copy's path; empty when the
// folder could not be made.
inline std::string makeDaemonFolder(const std::string& app, const std::string& mediaServer,
                                    const std::string& discoverTool = "") {
  const std::string program = app + "/qrvn.nvr";
  if (mkdir(app.c_str(), 0755) != 0 || !qrvntest::writeFile(program, qrvntest::readFile(QRVN_DAEMON_PATH)) ||
      chmod(program.c_str(), 0755) != 0 || symlink(mediaServer.c_str(), (app + "/evostreamms").c_str()) != 0)
    return "";
  if (!discoverTool.empty() && symlink(discoverTool.c_str(), (app + "/qrvn.discover").c_str()) != 0) return "";
  return program;
}

// A running daemon in fake media server mode with the simulated controller
// at its -portJava port.
class RunningDaemonTest : public ::testing::Test {
 protected:
  // Call first in the test body, inside the namespaces. The controller
  // listens on a free port unless the test chose its port already; returns
  // once the daemon's first message has reached it.
  void start(const Words& extra = {}, const Words& launcher = {}) {
    launch(extra, launcher);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() >= 1; }, 10000)) << daemon_->log();
  }
  // start without waiting for the daemon's first message.
  void launch(const Words& extra = {}, const Words& launcher = {}) {
    std::string err;
    if (controllerPort_ == 0) controllerPort_ = controller_.listen(0, err);
    ASSERT_GT(controllerPort_, 0) << err;
    Words args{"-portJava", std::to_string(controllerPort_), "-evoControl", "0", "-dscvrEnabled", "0",
               "-logColor", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_.reset(new Daemon(args, tmp_.path(), QRVN_DAEMON_PATH, launcher));
  }
  std::string send(const std::string& text, int port = 10012,
                   qrvnsim::SimFamily family = qrvnsim::SimFamily::kIpv4) {
    std::string answer, err;
    if (qrvnsim::SimController::request(port, text, answer, err, 10000, family) != 0) return "FAILED: " + err;
    return answer;
  }

  qrvntest::TempDir tmp_;
  qrvnsim::SimController controller_;
  int controllerPort_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace daemontest

#endif  // QRVN_TESTS_NVR_DAEMON_FIXTURE_H
