// ManagedProcess against the stand-in child program built next to this test,
// and killProcessesByCmdline inside private pid namespaces.
#include "nvr/runtime/processmgr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "nvr/runtime/common.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::runInChild;
using qrvntest::selfDir;
using qrvntest::waitUntil;

const char* const kChild = "processmgr_child";

bool processGone(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Starts the stand-in with args, capturing its output; returns start's result.
int runChild(const std::string& args, std::string& output, int timeoutMs = 10000) {
  ManagedProcess child(kChild, "", args, 0);
  return child.start(&output, timeoutMs);
}

TEST(ManagedProcess, LogsPathsAndSplitsArguments) {
  testing::internal::CaptureStdout();
  ManagedProcess child(std::string("./") + kChild, "./", "  args   one \t two  ", 7);
  std::string output;
  int rc = child.start(&output, 10000);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, rc) << log;
  EXPECT_EQ("processmgr_child\nargs\none\ntwo\n", output);
  EXPECT_EQ(7, child.getFlag());
  const std::string dir = selfDir() + "/";
  EXPECT_NE(std::string::npos, log.find("[PROCMGR] curProcessFullPath=" + dir + "processmgr_test\n")) << log;
  EXPECT_NE(std::string::npos, log.find("[PROCMGR] moduleFullPath=" + dir + "./processmgr_child\n")) << log;
  EXPECT_NE(std::string::npos, log.find("[PROCMGR] moduleWorkingDirFullPath=" + dir + "./\n")) << log;
  EXPECT_NE(std::string::npos, log.find("[PROCMGR] moduleArgs=  args   one \t two  \n")) << log;
}

TEST(ManagedProcess, RunsInItsWorkingDirectoryAndCapturesAllBytes) {
  std::string output;
  ASSERT_EQ(0, runChild("pwd", output));
  EXPECT_EQ(selfDir(), output);

  const std::string json = "{\"devices\":[{\"mac\":\"00:11:22:33:44:55\"}]}";
  ASSERT_EQ(0, runChild("print " + json, output));
  EXPECT_EQ(json, output);
}

TEST(ManagedProcess, LargeOutputNeverStalls) {
  std::string output;
  ASSERT_EQ(0, runChild("flood 300000", output, 60000));
  EXPECT_EQ(300000u, output.size());
  EXPECT_EQ(std::string::npos, output.find_first_not_of('x'));
}

TEST(ManagedProcess, SilentChildEndsCaptureAtTimeOutAndDiesWithTheObject) {
  int64_t pid = 0;
  {
    ManagedProcess child(kChild, "", "silent 60000", 0);
    std::string output = "old";
    struct timespec started;
    monotonicNow(started);
    ASSERT_EQ(0, child.start(&output, 300));
    EXPECT_GE(elapsedMsSince(started), 300u);
    EXPECT_EQ("", output);
    pid = child.getPid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(child.isRunning(0));
  }
  EXPECT_TRUE(processGone(pid));  // killed and reaped by the destructor
}

TEST(ManagedProcess, ChildIgnoringSigtermStillEnds) {
  ManagedProcess child(kChild, "", "ignoreterm 60000", 0);
  std::string output;
  ASSERT_EQ(0, child.start(&output, 0));
  int64_t pid = child.getPid();
  ASSERT_TRUE(waitUntil([&] { return child.isRunning(0); }, 1000));
  EXPECT_EQ(0, child.kill());
  EXPECT_EQ(0, child.getPid());
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(0, child.kill());  // nothing left to kill
}

TEST(ManagedProcess, EndedChildIsReapedAndCanBeStartedAgain) {
  ManagedProcess child(kChild, "", "sleep 0", 0);
  ASSERT_EQ(0, child.start(nullptr, 0));
  int64_t first = child.getPid();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitUntil([&] { return !child.isRunning(0); }, 10000));
  EXPECT_EQ(0, child.getPid());
  EXPECT_FALSE(child.isRunning(0));
  EXPECT_TRUE(processGone(first));
  EXPECT_EQ(0, child.kill());
  ASSERT_EQ(0, child.start(nullptr, 0));
  EXPECT_GT(child.getPid(), 0);
}

TEST(ManagedProcess, StartWhileRunningLeavesEverythingAlone) {
  ManagedProcess child(kChild, "", "silent 60000", 0);
  ASSERT_EQ(0, child.start(nullptr, 0));
  int64_t pid = child.getPid();
  std::string output = "untouched";
  EXPECT_EQ(0, child.start(&output, 5000));
  EXPECT_EQ("untouched", output);
  EXPECT_EQ(pid, child.getPid());
}

TEST(ManagedProcess, IsRunningWaitsUpToItsBudget) {
  ManagedProcess child(kChild, "", "sleep 200", 0);
  ASSERT_EQ(0, child.start(nullptr, 0));
  EXPECT_TRUE(child.isRunning(0));
  EXPECT_FALSE(child.isRunning(20000));  // returns once the child has ended
  EXPECT_EQ(0, child.getPid());
}

TEST(ManagedProcess, FailuresBeforeTheChildRuns) {
  struct Case {
    const char* module;
    const char* workDir;
    const char* message;
  } cases[] = {
      {"processmgr_not_executable", "", "Executable file (processmgr_not_executable) attributes are incorrect\n"},
      {"no_such_program", "", "Executable file (no_such_program) attributes are incorrect\n"},
      {kChild, "no_such_dir/", "Failed to change directory, res=-1, errno=2\n"},
      {".", "", "Exec failed, res=-1\n"},  // a directory passes the access check
  };
  for (const Case& c : cases) {
    ManagedProcess child(c.module, c.workDir, "print x", 0);
    std::string output = "untouched";
    testing::internal::CaptureStdout();
    int rc = child.start(&output, 5000);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, rc) << c.module;
    EXPECT_EQ(0, child.getPid()) << c.module;
    EXPECT_EQ("untouched", output) << c.module;
    EXPECT_NE(std::string::npos, log.find(" in nvr/processmgr:")) << log;
    EXPECT_NE(std::string::npos, log.find(c.message)) << log;
  }
}

// The execute check must look at the file that is run, next to the
// executable, whatever the working directory is.
TEST(ManagedProcess, WorkingDirectoryOfTheCallerDoesNotMatter) {
  int status = runInChild(
      [] {
        if (chdir("/") != 0) return 2;
        std::string output;
        ManagedProcess child(kChild, "", "print ok", 0);
        return child.start(&output, 10000) == 0 && output == "ok" ? 0 : 1;
      },
      "/dev/null");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ManagedProcess, ChildInheritsNoDescriptors) {
  int file = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  std::string output;
  int rc = runChild("fds", output);
  close(file);
  close(sock);
  ASSERT_EQ(0, rc);
  EXPECT_EQ("0 1 2", output);
}

// A copy of this process that idles for at most a minute; -1 on failure.
pid_t forkTwin() {
  fflush(stdout);
  pid_t twin = fork();
  if (twin == 0) {
    sleepMs(60000);
    _exit(0);
  }
  return twin;
}

// Inside fresh pid namespaces: the only processes are this test and what it
// starts, so killing by name cannot touch anything else on the machine.
TEST(KillProcessesByCmdline, KillsByProgramNameSparesArgumentsAndSelf) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string text = "processmgr_test";

  // Another process started from this test's own path: must be killed.
  pid_t twin = forkTwin();
  ASSERT_GT(twin, 0);
  // The text only in a later argument: must be spared.
  ManagedProcess bystander(kChild, "", "sleep 60000 " + text, 0);
  ASSERT_EQ(0, bystander.start(nullptr, 0));

  // The caller's own command line holds the text too: it must spare itself.
  int status = runInChild([&] { return killProcessesByCmdline(text) == 0 ? 0 : 1; },
                          "/dev/null");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));

  int twinStatus = 0;
  ASSERT_TRUE(waitUntil([&] { return waitpid(twin, &twinStatus, WNOHANG) == twin; }, 10000));
  EXPECT_TRUE(WIFSIGNALED(twinStatus));
  EXPECT_EQ(SIGKILL, WTERMSIG(twinStatus));
  EXPECT_TRUE(bystander.isRunning(0));
}

TEST(KillProcessesByCmdline, LogsSelfAndTargets) {
  QRVN_IN_PRIVATE_NAMESPACES();
  pid_t twin = forkTwin();
  ASSERT_GT(twin, 0);
  testing::internal::CaptureStdout();
  int rc = killProcessesByCmdline("processmgr_test");
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, rc);
  EXPECT_NE(std::string::npos, log.find("[PROCMGR] Skipping self process id=" + std::to_string(getpid()) + "\n"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("[PROCMGR] Terminating process " + selfDir() + "/processmgr_test, id=" +
                     std::to_string(twin) + "\n"))
      << log;
  int twinStatus = 0;
  EXPECT_EQ(twin, waitpid(twin, &twinStatus, 0));
  EXPECT_EQ(0, killProcessesByCmdline("no process has this name"));
}

TEST(KillProcessesByCmdline, EmptyTextKillsNothing) {
  QRVN_IN_PRIVATE_NAMESPACES();
  pid_t twin = forkTwin();
  ASSERT_GT(twin, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, killProcessesByCmdline(""));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Empty command-line text, no process terminated")) << log;
  int twinStatus = 0;
  EXPECT_EQ(0, waitpid(twin, &twinStatus, WNOHANG));  // still alive
  ::kill(twin, SIGKILL);
  waitpid(twin, &twinStatus, 0);
}

}  // namespace
