// The media server client's construction in managing and attach mode and
// its keep-alive, against the stand-in evostreamms started the way the
// daemon starts it (from this executable's directory). Each test runs in
// private namespaces: port 7777 is fixed, old media servers are killed by
// name, and a failure sets the process-wide terminate flag.
#include <dirent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "nvr/media/evostream_api.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/processmgr.h"
#include "nvr/runtime/workqueue.h"
#include "tests/nvr/media/media_test_support.h"

namespace {

using qrvntest::MediaTest;
using qrvntest::readFile;
using qrvntest::SimEvostream;
using qrvntest::simEvostreamCalls;
using qrvntest::simEvostreamFail;
using qrvntest::simEvostreamGet;
using qrvntest::waitUntil;
using qrvntest::writeFile;

const char* const kFatal = " ALL THREADS SIGNALED TO TERMINATE";

// Working directories of the running evostreamms processes.
std::vector<std::string> mediaServerDirs() {
  std::vector<std::string> dirs;
  DIR* proc = opendir("/proc");
  while (struct dirent* entry = proc ? readdir(proc) : nullptr) {
    std::string base = std::string("/proc/") + entry->d_name;
    std::string cmdline = readFile(base + "/cmdline");
    if (cmdline.compare(0, 12, std::string("evostreamms") + '\0') != 0) continue;
    char cwd[PATH_MAX];
    ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
    dirs.push_back(n > 0 ? std::string(cwd, static_cast<size_t>(n)) : "?");
  }
  if (proc) closedir(proc);
  return dirs;
}

double cpuMs() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 +
         usage.ru_stime.tv_usec / 1000.0;
}

// The client is made on an event base of the test's own, as the daemon's
// start-up does: in managing mode its timer lives there.
class EvostreamProcessTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    configDir_ = tmp_.file("evostream");
    logDir_ = tmp_.file("logs");
    mkdir(configDir_.c_str(), 0755);
    mkdir(logDir_.c_str(), 0755);
    if (!qrvntest::inPrivateNamespaces()) return;
    ASSERT_EQ(0, evthread_use_pthreads());
    base_ = event_base_new();
    ASSERT_NE(nullptr, base_);
    ASSERT_EQ(0, event_base_priority_init(base_, 3));
  }
  void TearDown() override {
    if (base_) event_base_free(base_);
    MediaTest::TearDown();
  }
  std::unique_ptr<Evostream> make(int mode, int keepAlive, bool& ok, WorkQueue* queue = nullptr) {
    return std::unique_ptr<Evostream>(
        new Evostream(base_, queue, mode, keepAlive, 0, configDir_, logDir_, false, ok));
  }
  bool logHas(const std::string& text) { return logText().find(text) != std::string::npos; }

  std::string configDir_;
  std::string logDir_;
  struct event_base* base_ = nullptr;
};

TEST_F(EvostreamProcessTest, ManagingModeStartsTheServerFromItsTemplate) {
  QRVN_IN_PRIVATE_NAMESPACES();
  // A media server left from an earlier run is killed first.
  SimEvostream stale;
  ASSERT_TRUE(stale.start(tmp_.path()));
  ASSERT_TRUE(qrvntest::writeEvostreamTemplate(configDir_, "note = \"plain\""));
  ASSERT_TRUE(writeFile(configDir_ + "/pushPullSetup.xml", "stale setup"));
  ASSERT_TRUE(writeFile(configDir_ + "/config.lua", "stale config"));

  bool ok = false;
  std::unique_ptr<Evostream> evo = make(2, 0, ok);
  ASSERT_TRUE(ok) << logText();
  EXPECT_TRUE(evo->isEnabled());
  EXPECT_FALSE(stale.isRunning());
  EXPECT_TRUE(logHas("[EVO] ver=1.7.1, build=1680\n"));
  EXPECT_EQ("-- media server settings\nlogDir = \"" + logDir_ + "\",\nconfigDir = \"" + configDir_ +
                "\",\nlogCopy = \"" + logDir_ + "\",\nnote = \"plain\"\n",
            readFile(configDir_ + "/config.lua"));
  // The stale setup is gone; what is there now the new server wrote.
  EXPECT_EQ(std::string::npos, readFile(configDir_ + "/pushPullSetup.xml").find("stale"));
  // The child got the absolute path of config.lua and runs in our directory.
  EXPECT_NE(std::string::npos,
            readFile(logDir_ + "/evostream.log").find("started with " + configDir_ + "/config.lua"));
  EXPECT_EQ(std::vector<std::string>{qrvntest::selfDir()}, mediaServerDirs());

  evo.reset();
  EXPECT_TRUE(mediaServerDirs().empty());
}

TEST_F(EvostreamProcessTest, RelativeConfigDirectoryIsFoundFromTheExecutable) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string name = "evostream_rel_" + std::to_string(getpid());
  const std::string dir = qrvntest::selfDir() + "/" + name;
  mkdir(dir.c_str(), 0755);
  ASSERT_TRUE(qrvntest::writeEvostreamTemplate(dir));
  ASSERT_EQ(0, chdir(tmp_.path().c_str()));  // somewhere else
  bool ok = false;
  Evostream* evo = new Evostream(base_, nullptr, 2, 0, 0, name, logDir_, false, ok);
  EXPECT_TRUE(ok) << logText();
  delete evo;
  EXPECT_NE(std::string::npos, readFile(dir + "/config.lua").find("configDir = \"" + name + "\""));
  unlink((dir + "/config.lua").c_str());
  unlink((dir + "/config.lua.template").c_str());
  unlink((dir + "/pushPullSetup.xml").c_str());
  rmdir(dir.c_str());
}

TEST_F(EvostreamProcessTest, LateServerIsWaitedFor) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(qrvntest::writeEvostreamTemplate(configDir_, "simStartDelayMs = \"1500\""));
  bool ok = false;
  std::unique_ptr<Evostream> evo = make(2, 0, ok);
  EXPECT_TRUE(ok) << logText();
}

struct StartFailure {
  const char* name;
  const char* templateLines;  // null: no template at all
  std::vector<std::string> messages;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class EvostreamStartFailureTest : public EvostreamProcessTest,
                                  public ::testing::WithParamInterface<StartFailure> {};

TEST_P(EvostreamStartFailureTest, StopsTheStartUpAndLeavesNoChild) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const StartFailure& c = GetParam();
  if (c.templateLines) {
    ASSERT_TRUE(qrvntest::writeEvostreamTemplate(configDir_, c.templateLines));
  }
  ASSERT_TRUE(writeFile(configDir_ + "/pushPullSetup.xml", "stale setup"));
  ASSERT_TRUE(writeFile(configDir_ + "/config.lua", "stale config"));
  bool ok = true;
  std::unique_ptr<Evostream> evo = make(2, 0, ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(isTerminateSignaled());
  for (std::string message : c.messages) {
    if (message.find("%CONFIGDIR%") == 0) message = "Missing " + configDir_ + message.substr(11);
    EXPECT_TRUE(logHas(message)) << message;
  }
  if (!c.templateLines) {
    EXPECT_NE(0, access((configDir_ + "/config.lua").c_str(), F_OK));
    EXPECT_NE(0, access((configDir_ + "/pushPullSetup.xml").c_str(), F_OK));
  }
  evo.reset();
  EXPECT_TRUE(mediaServerDirs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, EvostreamStartFailureTest,
    ::testing::Values(
        StartFailure{"build1679",
                     "simBuild = \"1679\"",
                     {std::string("Evostream package is outdated, current buildID=1679, require=1680") + kFatal}},
        StartFailure{"buildText",
                     "simBuild = \"abc\"",
                     {std::string("Evostream package is outdated, current buildID=0, require=1680") + kFatal}},
        StartFailure{"exitsAtOnce", "simStart = \"exit\"", {std::string("Evostream not running") + kFatal}},
        // The server refuses a config.lua with a placeholder left in it.
        StartFailure{"placeholderLeft", "extra = \"__OTHER__\"", {std::string("Evostream not running") + kFatal}},
        StartFailure{"hangs",
                     "simStart = \"hang\"",
                     {"curl_easy_perform failure, res=28", std::string("Evostream not running") + kFatal}},
        StartFailure{"noTemplate",
                     nullptr,
                     {std::string("%CONFIGDIR%/config.lua.template") + kFatal,
                      std::string("EMS config template not found") + kFatal}}));

TEST_F(EvostreamProcessTest, ChildThatExitsEndsTheWaitAtOnce) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(qrvntest::writeEvostreamTemplate(configDir_, "simStart = \"exit\""));
  bool ok = true;
  std::unique_ptr<Evostream> evo = make(2, 0, ok);
  struct timespec returned;
  monotonicNow(returned);
  EXPECT_FALSE(ok);
  // The stand-in noted when it exited. The wait ends soon after that, not
  // at the end of the 5000 ms start-up wait; measured from the exit, the
  // bound does not depend on how long a loaded machine takes to start it.
  struct timespec exited = {0, 0};
  std::istringstream stamp(readFile(logDir_ + "/exited"));
  ASSERT_TRUE(stamp >> exited.tv_sec >> exited.tv_nsec) << "no exit stamp";
  EXPECT_LT(elapsedMs(exited, returned), 2500.0);
}

TEST_F(EvostreamProcessTest, AttachWithNothingListeningFailsAfterTheWaitWithoutSpinning) {
  QRVN_IN_PRIVATE_NAMESPACES();
  Deadline started(0);
  const double cpuBefore = cpuMs();
  bool ok = true;
  std::unique_ptr<Evostream> evo = make(1, 0, ok);
  const uint64_t waited = elapsedMsSince(started.start());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(logHas(std::string("Evostream not running") + kFatal));
  EXPECT_GE(waited, 5000u);
  EXPECT_LT(waited, 15000u) << "the wait did not end";
  // Back-to-back attempts would burn the whole wait on one core.
  EXPECT_LT(cpuMs() - cpuBefore, 2500.0);
}

TEST_F(EvostreamProcessTest, FakeModeStartsNothing) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimEvostream sim;
  ASSERT_TRUE(sim.start(tmp_.path()));
  bool ok = false;
  std::unique_ptr<Evostream> evo = make(0, 1, ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(evo->isEnabled());
  EXPECT_EQ(0, event_base_get_num_events(base_, EVENT_BASE_COUNT_ADDED));  // no keep-alive timer
  EXPECT_TRUE(simEvostreamCalls("version").empty());
  EXPECT_TRUE(sim.isRunning());  // not killed as a stale server
  evo.reset();
}

// ---- Keep-alive: an event base and work queue of the test's own ----

class EvostreamKeepAliveTest : public EvostreamProcessTest {
 protected:
  void SetUp() override {
    EvostreamProcessTest::SetUp();
    if (!qrvntest::inPrivateNamespaces() || HasFatalFailure()) return;
    bool ok = false;
    queue_.reset(new WorkQueue(2, ok));
    ASSERT_TRUE(ok);
  }
  void TearDown() override {
    if (loop_.joinable()) {
      event_base_loopbreak(base_);
      loop_.join();
    }
    if (queue_) queue_->terminate(2500);
    evo_.reset();  // after the queue: no check job runs any more
    queue_.reset();
    EvostreamProcessTest::TearDown();
  }
  void runLoop() {
    loop_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
  }
  // Keep-alive "version" requests seen by the server (start-up sent two).
  size_t checks() { return simEvostreamCalls("version").size() - 2; }

  std::unique_ptr<WorkQueue> queue_;
  std::unique_ptr<Evostream> evo_;
  std::thread loop_;
};

TEST_F(EvostreamKeepAliveTest, KilledServerIsNoticedWithinTheBound) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(qrvntest::writeEvostreamTemplate(configDir_));
  bool ok = false;
  evo_ = make(2, 1, ok, queue_.get());
  ASSERT_TRUE(ok) << logText();
  runLoop();
  ASSERT_TRUE(waitUntil([this] { return checks() >= 2; }, 5000));
  EXPECT_FALSE(isTerminateSignaled());
  ASSERT_EQ(0, killProcessesByCmdline("evostreamms"));
  // One tick period plus a check.
  EXPECT_TRUE(waitUntil([] { return isTerminateSignaled(); }, 2500));
  EXPECT_TRUE(waitUntil([this] { return logHas(std::string("Evostream runtime check failure") + kFatal); }, 1000));
}

// Without keep-alive the loop's timer only reaps a media server that ended:
// no zombie stays, the client goes on, and its teardown kills nothing.
TEST_F(EvostreamKeepAliveTest, WithoutKeepAliveAnEndedServerIsReaped) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(qrvntest::writeEvostreamTemplate(configDir_));
  bool ok = false;
  evo_ = make(2, 0, ok, queue_.get());
  ASSERT_TRUE(ok) << logText();
  runLoop();
  const std::vector<std::string> pids = qrvntest::pidsNamed("evostreamms");
  ASSERT_EQ(1u, pids.size());
  ASSERT_EQ(0, kill(atoi(pids[0].c_str()), SIGKILL));
  EXPECT_TRUE(waitUntil([&] { return qrvntest::processState(pids[0]) == 0; }, 3000))
      << "left in state " << qrvntest::processState(pids[0]);
  EXPECT_TRUE(waitUntil([this] { return logHas("Evostream process ended\n"); }, 1000)) << logText();
  EXPECT_FALSE(isTerminateSignaled());
}

TEST_F(EvostreamKeepAliveTest, HungServerFailsTheCheckWithinTheRequestTimeOut) {
  QRVN_IN_PRIVATE_NAMESPACES();
  setEvostreamRequestTimeouts(300, 600);
  SimEvostream sim;
  ASSERT_TRUE(sim.start(tmp_.path()));
  bool ok = false;
  evo_ = make(1, 1, ok, queue_.get());
  ASSERT_TRUE(ok) << logText();
  ASSERT_TRUE(simEvostreamFail("version", "never"));
  runLoop();
  EXPECT_TRUE(waitUntil([] { return isTerminateSignaled(); }, 3000));
  EXPECT_TRUE(logHas("curl_easy_perform failure, res=28"));
  EXPECT_TRUE(waitUntil([this] { return logHas(std::string("Evostream runtime check failure") + kFatal); }, 1000));
}

TEST_F(EvostreamKeepAliveTest, SlowCheckIsNotQueuedTwice) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimEvostream sim;
  ASSERT_TRUE(sim.start(tmp_.path()));
  bool ok = false;
  evo_ = make(1, 1, ok, queue_.get());
  ASSERT_TRUE(ok) << logText();
  ASSERT_TRUE(simEvostreamFail("version", "slow:2500"));
  runLoop();
  // Over three ticks the first check is still running: the queue never
  // holds a second one.
  int32_t most = 0;
  waitUntil(
      [&] {
        int32_t jobs = 0;
        queue_->checkState(&jobs);
        most = std::max(most, jobs);
        return false;
      },
      3500);
  EXPECT_EQ(1, most);
  EXPECT_FALSE(isTerminateSignaled());
}

}  // namespace
