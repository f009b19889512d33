// qrvn.nvr run as a program, as the system runs it: the command line, start-up
// with the simulated controller, the ways the loop ends and their exit
// statuses, and crash reports. The daemon listens on fixed ports and kills
// other copies of itself by name, so every run is inside private namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "nvr/runtime/common.h"
#include "tests/sim/sim_controller.h"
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

namespace {

using Words = std::vector<std::string>;
using qrvnsim::SimAnswer;
using qrvnsim::SimController;

// The daemon as a child process with its console in a file.
class Daemon {
 public:
  Daemon(const Words& args, const std::string& dir, const char* program = QRVN_DAEMON_PATH)
      : out_(dir + "/daemon.out") {
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
      std::vector<char*> argv{const_cast<char*>(program)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once the daemon ended within budgetMs; -1 otherwise
  // (still running), -2 when it ended by a signal.
  int waitExit(int budgetMs) {
    Deadline deadline(budgetMs);
    while (status_ < 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        break;
      }
      if (deadline.expired()) return -1;
      sleepMs(5);
    }
    return status_;
  }
  void signal(int sig) { kill(pid_, sig); }
  std::string log() const { return qrvntest::readFile(out_); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  pid_t pid() const { return pid_; }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs the daemon with only a command line (no start-up reached): exit status
// and console.
struct CommandLineRun {
  int status;
  std::string out;
};
CommandLineRun runCommandLine(const Words& args) {
  qrvntest::TempDir tmp;
  Daemon daemon(args, tmp.path());
  CommandLineRun run{daemon.waitExit(10000), daemon.log()};
  return run;
}

std::string request(const std::string& target, int msgId, const std::string& nameFrom = "controller") {
  return "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"" + nameFrom + "\", \"msgId\": " +
         std::to_string(msgId) + ", \"inResponseTo\": -1, \"target\": \"" + target + "\"}}";
}

// A running daemon in fake media server mode with the simulated controller
// at its -portJava port.
class RunningDaemonTest : public ::testing::Test {
 protected:
  // Call first in the test body, inside the namespaces.
  void start(const Words& extra = {}) {
    std::string err;
    controllerPort_ = controller_.listen(0, err);
    ASSERT_GT(controllerPort_, 0) << err;
    Words args{"-portJava", std::to_string(controllerPort_), "-evoControl", "0", "-dscvrEnabled", "0",
               "-logColor", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_.reset(new Daemon(args, tmp_.path()));
    ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() >= 1; }, 10000)) << daemon_->log();
  }
  std::string send(const std::string& text, int port = 10012) {
    std::string answer, err;
    if (SimController::request(port, text, answer, err) != 0) return "FAILED: " + err;
    return answer;
  }

  qrvntest::TempDir tmp_;
  SimController controller_;
  int controllerPort_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

TEST(DaemonCommandLine, NoArgumentPrintsBannerAndUsage) {
  CommandLineRun run = runCommandLine({});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(0u, run.out.find("qrvn.nvr v")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find(")\nUsage:  qrvn.nvr  options\n  -portJava <i>         (mandatory)"));
  EXPECT_EQ(run.out.size() - 2, run.out.find("\n\n")) << "usage ends with an empty line";
}

TEST(DaemonCommandLine, RefusedValuesExit255) {
  struct Case {
    Words args;
    const char* message;
  } cases[] = {
      {{"-portJava"}, "portJava must be set"},
      {{"-portJava", "1", "-nope", "1"}, "Unrecognized option: -nope"},
      {{"-portJava", "1", "-evoControl", "-1"}, "evoControl must be one of 0|1|2"},
      {{"-portJava", "1", "-dscvrWebPort", "65536"}, "dscvrWebPort must be a valid port number"},
      // Reported on the plain console even when the log settings say otherwise.
      {{"-portJava", "1", "-logTerm", "0", "-logFile", "/nonexistent/x", "-verboseEvo", "3"},
       "verboseEvo must be one of 0|1"},
  };
  for (const Case& c : cases) {
    CommandLineRun run = runCommandLine(c.args);
    EXPECT_EQ(255, run.status) << c.message;
    EXPECT_NE(std::string::npos, run.out.find(std::string(c.message) + kFatalSuffix + "\n")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("\x1b[")) << "no colour before the log settings apply";
  }
}

TEST_F(RunningDaemonTest, LaunchNotificationAndSignalShutdown) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  EXPECT_EQ(
      "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"nvr@00000000-0000-0000-0000-000000000000\", "
      "\"msgId\": 0, \"inResponseTo\": -1, \"target\": \"nvrConnection\"}, \"payload\": {\"portFrom\": 10012}}",
      controller_.received()[0].text);
  daemon_->signal(SIGTERM);
  EXPECT_EQ(0, daemon_->waitExit(10000)) << daemon_->log();
  std::string log = daemon_->log();
  for (const char* line : {"Running with cmdline = ", "[RPC] started on localhost:10012", "[LIBEVENT] event loop started",
                           "Got EXIT signal - quitting\n", "[LIBEVENT] event loop finished\n",
                           "[WORKQUEUE] all threads finished\n"})
    EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
}

// The controller's port is taken: the launch notification names the next one.
TEST_F(RunningDaemonTest, TakenPortMovesTheListenerUp) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimController squatter;
  std::string err;
  ASSERT_EQ(10012, squatter.listen(10012, err)) << err;
  start();
  EXPECT_NE(std::string::npos, controller_.received()[0].text.find("{\"portFrom\": 10013}"));
  EXPECT_EQ("", send(request("ping", 1), 10013));
}

TEST_F(RunningDaemonTest, QuitDrainsAndExits) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  EXPECT_EQ("", send(request("quit", 1)));
  EXPECT_EQ(0, daemon_->waitExit(5000)) << daemon_->log();
  EXPECT_FALSE(daemon_->logHas("Got EXIT signal"));
}

TEST_F(RunningDaemonTest, MissingPingsEndTheRun) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start({"-pingsTimeoutMs", "1000"});
  EXPECT_EQ("", send(request("ping", 1)));
  EXPECT_EQ(0, daemon_->waitExit(8000)) << daemon_->log();
  EXPECT_TRUE(daemon_->logHas("NVR did not receive Veyra pings for 1000 ms, terminating\n")) << daemon_->log();
}

// A fatal error during the run (here a request from another NVR) ends the
// loop through the terminate flag: a failure, exit 255.
TEST_F(RunningDaemonTest, FatalErrorExits255) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  EXPECT_EQ("err", send(request("ping", 1, "nvr@other")));
  EXPECT_EQ(255, daemon_->waitExit(5000)) << daemon_->log();
  EXPECT_TRUE(daemon_->logHas("Some thread requested the process to terminate\n")) << daemon_->log();
}

TEST_F(RunningDaemonTest, SecondDaemonKillsTheFirst) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  qrvntest::TempDir otherDir;
  Daemon second({"-portJava", std::to_string(controllerPort_), "-evoControl", "0", "-dscvrEnabled", "0"},
                otherDir.path());
  EXPECT_EQ(-2, daemon_->waitExit(10000)) << "killed by a signal";
  ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() >= 2; }, 10000)) << second.log();
  second.signal(SIGINT);
  EXPECT_EQ(0, second.waitExit(10000)) << second.log();
}

TEST_F(RunningDaemonTest, CrashLeavesAPrivateDump) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  daemon_->signal(SIGSEGV);
  EXPECT_EQ(-2, daemon_->waitExit(10000));
  std::string dir = tmp_.path() + "/crashreports";
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  std::vector<std::string> dumps;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(nullptr, d);
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') dumps.push_back(e->d_name);
  closedir(d);
  ASSERT_EQ(1u, dumps.size());
  ASSERT_EQ(0, stat((dir + "/" + dumps[0]).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_GT(st.st_size, 0);
  EXPECT_TRUE(daemon_->logHas("[CRASH] A critical error intercepted, report saved in ./crashreports/" + dumps[0] + "\n"))
      << daemon_->log();
}

// Processes of this pid namespace whose program name is comm.
int countProcesses(const std::string& comm) {
  int count = 0;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string name = qrvntest::readFile(std::string("/proc/") + e->d_name + "/comm");
    if (name == comm + "\n") ++count;
  }
  closedir(d);
  return count;
}

// Managing mode: the daemon starts the media server stand-in from its own
// directory (a copy of the daemon with the stand-in beside it), and takes it
// down again at shutdown; with keep-alive on, a media server that dies stops
// the daemon.
class ManagedDaemonTest : public RunningDaemonTest {
 protected:
  // A copy of the daemon in its own folder, with the programs it starts from
  // there linked beside it, run with args after -portJava.
  void startFromOwnFolder(const Words& args, const std::string& discoverTool = QRVN_DISCOVER_PATH) {
    const std::string app = tmp_.path() + "/app";
    ASSERT_EQ(0, mkdir(app.c_str(), 0755));
    ASSERT_TRUE(qrvntest::writeFile(app + "/qrvn.nvr", qrvntest::readFile(QRVN_DAEMON_PATH)));
    ASSERT_EQ(0, chmod((app + "/qrvn.nvr").c_str(), 0755));
    ASSERT_EQ(0, symlink(QRVN_EVOSTREAMMS_PATH, (app + "/evostreamms").c_str()));
    ASSERT_EQ(0, symlink(discoverTool.c_str(), (app + "/qrvn.discover").c_str()));
    std::string err;
    controllerPort_ = controller_.listen(0, err);
    ASSERT_GT(controllerPort_, 0) << err;
    Words all{"-portJava", std::to_string(controllerPort_), "-logColor", "0"};
    all.insert(all.end(), args.begin(), args.end());
    const std::string program = app + "/qrvn.nvr";
    daemon_.reset(new Daemon(all, tmp_.path(), program.c_str()));
    ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() >= 1; }, 15000)) << daemon_->log();
  }
  void startManaged() {
    const std::string config = tmp_.path() + "/evostream";
    ASSERT_EQ(0, mkdir(config.c_str(), 0755));
    ASSERT_TRUE(qrvntest::writeEvostreamTemplate(config));
    startFromOwnFolder({"-evoConfigDir", config, "-evoLogDir", tmp_.path(), "-evoKeepAlive", "1",
                        "-dscvrEnabled", "0"});
    EXPECT_TRUE(daemon_->logHas("[EVO] ver=")) << daemon_->log();
    EXPECT_EQ(1, countProcesses("evostreamms"));
  }
};

TEST_F(ManagedDaemonTest, MediaServerEndsWithTheDaemon) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startManaged();
  daemon_->signal(SIGTERM);
  EXPECT_EQ(0, daemon_->waitExit(10000)) << daemon_->log();
  EXPECT_TRUE(qrvntest::waitUntil([] { return countProcesses("evostreamms") == 0; }, 5000));
}

TEST_F(ManagedDaemonTest, DeadMediaServerStopsTheDaemon) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startManaged();
  ASSERT_EQ(0, system("pkill -KILL -x evostreamms"));
  EXPECT_EQ(255, daemon_->waitExit(10000)) << daemon_->log();
  EXPECT_TRUE(daemon_->logHas("Some thread requested the process to terminate")) << daemon_->log();
}

// "runDiscoverClient" runs the discovery tool beside the daemon, which finds
// the daemon's own responder in these namespaces.
TEST_F(ManagedDaemonTest, DiscoveryFindsTheDaemonItself) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startFromOwnFolder({"-evoControl", "0", "-dscvrEssid", "essid-7"});
  EXPECT_EQ("", send(request("runDiscoverClient", 41)));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() >= 2; }, 15000)) << daemon_->log();
  std::string reply = controller_.received()[1].text;
  EXPECT_EQ(0u, reply.find("{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"nvr@essid-7\", \"msgId\": 1, "
                           "\"inResponseTo\": 41, \"target\": \"runDiscoverClient\"}, \"payload\": [{"))
      << reply;
  EXPECT_NE(std::string::npos, reply.find("\"essid\": \"essid-7\"")) << reply;
  EXPECT_EQ(std::string::npos, reply.find("}, {")) << "one device: " << reply;
}

// What the tool prints decides the reply: the family's devices in the tool's
// order, or no reply at all for output the job cannot read.
TEST_F(ManagedDaemonTest, DiscoveryReplyKeepsTheFamilyDevices) {
  QRVN_IN_PRIVATE_NAMESPACES();
  struct Case {
    const char* printed;
    const char* payload;  // null: no reply
    const char* logged;
  } cases[] = {
      {"{\"devices\": [{\"product\": \"Veyra\", \"ipv4\": \"10.0.0.1\"}, {\"product\": \"Printer\"}, "
       "{\"product\": \"LumoDome\", \"ipv4\": \"10.0.0.2\"}]}",
       "[{\"product\": \"Veyra\", \"ipv4\": \"10.0.0.1\"}, {\"product\": \"LumoDome\", \"ipv4\": \"10.0.0.2\"}]",
       nullptr},
      {"{\"devices\": []}", "[]", nullptr},
      {"{\"devices\": [{\"product\": \"Veyra\"}, {\"ipv4\": \"10.0.0.3\"}]}", nullptr,
       "Failed to parse JSON results of QRVN discovery protocol"},
      {"Usage: qrvn.discover ...", nullptr, "Failed to parse JSON results of QRVN discovery protocol"},
  };
  const std::string tool = tmp_.path() + "/fake-discover";
  ASSERT_TRUE(qrvntest::writeFile(tool, "#!/bin/sh\ncat \"$(dirname \"$0\")/printed\"\n"));
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  startFromOwnFolder({"-evoControl", "0", "-dscvrEnabled", "0"}, tool);
  for (const Case& c : cases) {
    ASSERT_TRUE(qrvntest::writeFile(tmp_.path() + "/app/printed", c.printed));
    size_t before = controller_.receivedCount();
    auto logged = [&] {
      std::string log = daemon_->log();
      size_t n = 0;
      for (size_t at = log.find(c.logged ? c.logged : "\x01"); at != std::string::npos; at = log.find(c.logged, at + 1))
        ++n;
      return n;
    };
    const size_t loggedBefore = logged();
    EXPECT_EQ("", send(request("runDiscoverClient", 9)));
    if (c.payload) {
      ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() > before; }, 15000)) << c.printed;
      std::string reply = controller_.received().back().text;
      EXPECT_EQ(std::string("\"payload\": ") + c.payload + "}", reply.substr(reply.find("\"payload\": "))) << reply;
    } else {
      EXPECT_TRUE(qrvntest::waitUntil([&] { return logged() > loggedBefore; }, 15000)) << c.printed;
      EXPECT_EQ("", send(request("ping", 10))) << "the daemon runs on";
      EXPECT_EQ(before, controller_.receivedCount());
    }
  }
}

// Without the tool beside the daemon there is no reply and the daemon runs on.
TEST_F(RunningDaemonTest, DiscoveryWithoutTheToolSendsNoReply) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  EXPECT_EQ("", send(request("runDiscoverClient", 3)));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return daemon_->logHas("Missing qrvn.discover executable"); }, 5000));
  EXPECT_EQ("", send(request("ping", 4)));
  EXPECT_EQ(1u, controller_.receivedCount());
}

}  // namespace
