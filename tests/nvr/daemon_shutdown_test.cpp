// The end of the daemon's run with real work queues: queues whose jobs heed
// the stop let it go on to the teardown; a job that ignores the stop makes
// the process end on the spot with the failed result, before the job is
// done, so that nothing is destroyed under its worker. Each case runs in a
// child: the stop is process-wide, and the failing case ends the process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "nvr/daemon_shutdown.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/stop_signal.h"
#include "nvr/runtime/workqueue.h"
#include "tests/nvr/runtime/test_jobs.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::TestJob;

const int kBusyMs = 20000;  // far longer than both queues' budgets together

// A job that stays busy for kBusyMs, either ending at the stop (as every job
// that waits on a peer does) or ignoring it, then writes done into a file.
std::shared_ptr<TestJob> busyJob(bool heedsStop, const std::string& doneFile, std::atomic<bool>* started) {
  auto job = std::make_shared<TestJob>(heedsStop ? "heedsStop" : "ignoresStop");
  job->setBody([=] {
    *started = true;
    Deadline busy(kBusyMs);
    while (!busy.expired() && !(heedsStop && isStopSignaled())) sleepMs(5);
    qrvntest::writeFile(doneFile, "done");
  });
  return job;
}

struct ShutdownCase {
  const char* name;
  bool queue1HeedsStop;
  int exitStatus;        // of the child
  const char* logged;    // a line the shutdown writes
  bool jobDoneAtExit;    // the job's file exists once the child has exited
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

const ShutdownCase kCases[] = {
    {"JobsEndAtTheStop", true, 0, "teardown\n", true},
    {"JobIgnoresTheStop", false, 255, "WorkQueue1 termination failed ALL THREADS SIGNALED TO TERMINATE\n", false},
};

class DaemonShutdownTest : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(DaemonShutdownTest, QueuesStopOrTheProcessEnds) {
  const ShutdownCase& c = GetParam();
  qrvntest::TempDir tmp;
  const std::string doneFile = tmp.file("done");
  struct timespec start;
  monotonicNow(start);
  int status = qrvntest::runInChild(
      [&] {
        bool ok1 = false, ok2 = false;
        WorkQueue queue1(30, ok1);
        WorkQueue queue2(2, ok2);
        if (!ok1 || !ok2) return 10;
        std::atomic<bool> started1{false}, started2{false};
        if (queue1.enqueueWithoutFuture(busyJob(c.queue1HeedsStop, doneFile, &started1)) != 0) return 11;
        if (queue2.enqueueWithoutFuture(busyJob(true, tmp.file("done2"), &started2)) != 0) return 12;
        if (!qrvntest::waitUntil([&] { return started1 && started2; }, 10000)) return 13;
        if (stopWorkQueuesOrExit(&queue1, &queue2) != 0) return 14;
        LOG_INFO("teardown");
        return 0;
      },
      tmp.file("child.out"));
  const uint64_t ms = elapsedMsSince(start);
  const std::string out = qrvntest::readFile(tmp.file("child.out"));
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(c.exitStatus, WEXITSTATUS(status)) << out;
  EXPECT_NE(std::string::npos, out.find(c.logged)) << out;
  EXPECT_EQ(c.jobDoneAtExit, !qrvntest::readFile(doneFile).empty()) << out;
  // Well before the job's own end: the stop ended it, or the process did.
  EXPECT_LT(ms, static_cast<uint64_t>(kBusyMs - 1000)) << out;
}

INSTANTIATE_TEST_SUITE_P(Queues, DaemonShutdownTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ShutdownCase>& info) { return info.param.name; });

}  // namespace
