// Work queue: the bound, futures, order, quit sentinels, checkState,
// termination and destruction.
#include "nvr/runtime/workqueue.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvr/runtime/common.h"
#include "tests/nvr/runtime/test_jobs.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::Gate;
using qrvntest::makeJob;
using qrvntest::LogCapture;
using qrvntest::TestJob;
using qrvntest::waitUntil;

const int kWaitMs = 10000;

TEST(WorkQueueTest, JobBeyondTenPerWorkerIsRefusedAndNeverRuns) {
  LogCapture log;
  Gate gate;
  bool ok = false;
  WorkQueue queue(2, ok);
  ASSERT_TRUE(ok);
  // One at a time: a worker that takes a job while another still waits in
  // the queue would make the statistics dump that the refusal shows below.
  for (int i = 0; i < 2; ++i) {
    auto held = makeJob("held", &gate);
    ASSERT_EQ(0, queue.enqueueWithoutFuture(held));
    ASSERT_TRUE(waitUntil([&] { return held->started(); }, kWaitMs));
  }
  std::vector<std::shared_ptr<TestJob>> waiting;
  for (int i = 0; i < 18; ++i) {
    waiting.push_back(makeJob("waiting"));
    ASSERT_EQ(0, queue.enqueueWithoutFuture(waiting.back())) << i;
  }
  auto refused = makeJob("refused");
  std::shared_ptr<IJobFuture> marker = std::make_shared<JobFuture>();
  std::shared_ptr<IJobFuture> future = marker;
  EXPECT_EQ(-1, queue.enqueue(refused, future));
  EXPECT_EQ(marker, future);
  EXPECT_EQ(-1, queue.enqueueWithoutFuture(refused));

  gate.open();
  ASSERT_TRUE(waitUntil([&] { return queue.checkState(nullptr); }, kWaitMs));
  EXPECT_EQ(0, refused->runs());
  for (const auto& j : waiting) EXPECT_EQ(1, j->runs());
  // Room again after the drain, yet the refused job was not kept.
  EXPECT_EQ(0, queue.enqueueWithoutFuture(makeJob("later")));
  ASSERT_TRUE(waitUntil([&] { return queue.checkState(nullptr); }, kWaitMs));
  EXPECT_EQ(0, refused->runs());
  EXPECT_NE(std::string::npos,
            log.text().find("Work queue is full, failed to enqueue meta=refused, "
                            "numJobsSubmitted=20, numJobsDone=0, numJobsInQueue=20\n"
                            "Worker id=000 busy="))
      << log.text();
}

// A job whose meta text is given only once every caller of a burst has
// asked for one: the callers are then all inside enqueue together.
// The count is shared: a worker asks again when it runs the job.
class BurstJob : public TestJob {
 public:
  BurstJob(const std::shared_ptr<std::atomic<int>>& inside, int callers)
      : TestJob("burst"), inside_(inside), callers_(callers) {}
  std::string getMeta() const override {
    ++*inside_;
    waitUntil([this] { return inside_->load() >= callers_; }, kWaitMs);
    return TestJob::getMeta();
  }

 private:
  std::shared_ptr<std::atomic<int>> inside_;
  int callers_;
};

// Enqueues one BurstJob from each of callers threads at once; the number
// accepted.
int enqueueBurst(int callers, const std::function<int(const std::shared_ptr<IJobRoutine>&)>& enqueue) {
  auto inside = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> accepted(0);
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      if (enqueue(std::make_shared<BurstJob>(inside, callers)) == 0) ++accepted;
    });
  }
  for (std::thread& t : threads) t.join();
  return accepted.load();
}

// Callers that enqueue at the same moment never take the queue past its
// bound: with the only worker held, nine of twelve are accepted.
TEST(WorkQueueTest, ConcurrentCallersNeverOvershootTheBound) {
  LogCapture log;  // the refusals are logged
  bool ok = false;
  WorkQueue queue(1, ok);
  ASSERT_TRUE(ok);
  Gate gate;
  auto held = makeJob("held", &gate);
  ASSERT_EQ(0, queue.enqueueWithoutFuture(held));
  ASSERT_TRUE(waitUntil([&] { return held->started(); }, kWaitMs));
  const int accepted =
      enqueueBurst(12, [&](const std::shared_ptr<IJobRoutine>& job) { return queue.enqueueWithoutFuture(job); });
  int32_t inQueue = 0;
  queue.checkState(&inQueue);
  EXPECT_EQ(9, accepted);
  EXPECT_EQ(10, inQueue);
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return queue.checkState(nullptr); }, kWaitMs));
}

// Callers with a reserve leave room for plain callers: the places reserved
// (here one) plus those per worker added beyond the initial pool (here two
// each). Reserve callers at the same moment never take a kept place; plain
// callers still fill the queue to its bound.
TEST(WorkQueueTest, ReservedPlacesStayForPlainCallers) {
  LogCapture log;
  bool ok = false;
  WorkQueue initial(2, ok);
  ASSERT_TRUE(ok);
  Gate gate;
  int accepted = 0;
  while (accepted <= 20 && initial.enqueueWithReserve(makeJob("held", &gate), 1, 2) == 0) ++accepted;
  EXPECT_EQ(19, accepted) << "no worker added: only the one reserved place kept";

  WorkQueue queue(1, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(0, queue.growThreadsPool(3));
  for (int i = 0; i < 3; ++i) {
    auto held = makeJob("held", &gate);
    ASSERT_EQ(0, queue.enqueueWithoutFuture(held));
    ASSERT_TRUE(waitUntil([&] { return held->started(); }, kWaitMs));
  }
  // 30 places, 5 kept, 3 taken by the held jobs: 22 of the burst get in.
  EXPECT_EQ(22, enqueueBurst(
                    30, [&](const std::shared_ptr<IJobRoutine>& job) { return queue.enqueueWithReserve(job, 1, 2); }));
  EXPECT_NE(std::string::npos, log.text().find("Work queue is full up to its reserve, failed to enqueue meta=burst, "
                                               "numJobsSubmitted=25, numJobsDone=0, numJobsInQueue=25, reserve=5\n"))
      << log.text();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, queue.enqueueWithoutFuture(makeJob("timer"))) << i;
  EXPECT_EQ(-1, queue.enqueueWithoutFuture(makeJob("timer")));
  EXPECT_NE(std::string::npos, log.text().find("Work queue is full, failed to enqueue meta=timer, "
                                               "numJobsSubmitted=30, numJobsDone=0, numJobsInQueue=30"))
      << log.text();
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return queue.checkState(nullptr) && initial.checkState(nullptr); }, kWaitMs));
}

TEST(WorkQueueTest, FutureReportsDoneAndResultOnlyAfterJobEnds) {
  bool ok = false;
  WorkQueue queue(2, ok);
  ASSERT_TRUE(ok);
  for (int32_t result : {0, -1, 7}) {
    Gate gate;
    auto job = makeJob("future", &gate, result);
    std::shared_ptr<IJobFuture> future;
    ASSERT_EQ(0, queue.enqueue(job, future));
    ASSERT_TRUE(future);
    ASSERT_TRUE(waitUntil([&] { return job->started(); }, kWaitMs));
    EXPECT_FALSE(future->isDone());
    EXPECT_EQ(0, future->getResult());
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return future->isDone(); }, kWaitMs));
    EXPECT_EQ(result, future->getResult());
    EXPECT_EQ(1, job->runs());
  }
}

TEST(WorkQueueTest, JobsStartInAcceptanceOrder) {
  bool ok = false;
  WorkQueue queue(1, ok);
  ASSERT_TRUE(ok);
  std::mutex m;
  std::vector<int> order;
  for (int i = 0; i < 10; ++i) {
    auto job = makeJob("order");
    job->setBody([&m, &order, i] {
      std::lock_guard<std::mutex> guard(m);
      order.push_back(i);
    });
    ASSERT_EQ(0, queue.enqueueWithoutFuture(job));
  }
  ASSERT_TRUE(waitUntil([&] { return queue.checkState(nullptr); }, kWaitMs));
  std::lock_guard<std::mutex> guard(m);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), order);
}

TEST(WorkQueueTest, CheckStateCountsWaitingAndRunningJobs) {
  bool ok = false;
  WorkQueue queue(1, ok);
  ASSERT_TRUE(ok);
  int32_t count = -5;
  EXPECT_TRUE(queue.checkState(&count));
  EXPECT_EQ(0, count);
  EXPECT_TRUE(queue.checkState(nullptr));
  Gate gate;
  auto held = makeJob("held", &gate);
  ASSERT_EQ(0, queue.enqueueWithoutFuture(held));
  ASSERT_TRUE(waitUntil([&] { return held->started(); }, kWaitMs));
  EXPECT_FALSE(queue.checkState(&count));
  EXPECT_EQ(1, count);
  ASSERT_EQ(0, queue.enqueueWithoutFuture(makeJob("waiting")));
  EXPECT_FALSE(queue.checkState(&count));
  EXPECT_EQ(2, count);
  gate.open();
  EXPECT_TRUE(waitUntil([&] { return queue.checkState(&count); }, kWaitMs));
  EXPECT_EQ(0, count);
}

TEST(WorkQueueTest, EmptyJobMakesOneWorkerLeave) {
  auto behind = makeJob("behind");
  std::shared_ptr<IJobFuture> sentinelFuture;
  std::shared_ptr<IJobFuture> behindFuture;
  {
    bool ok = false;
    WorkQueue queue(1, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(0, queue.enqueue(std::shared_ptr<IJobRoutine>(), sentinelFuture));
    ASSERT_EQ(0, queue.enqueue(behind, behindFuture));
    EXPECT_EQ(1, queue.getInitialThreadCount());
  }
  // The only worker took the sentinel first and left, so nothing ran the job.
  EXPECT_EQ(0, behind->runs());
  EXPECT_FALSE(behindFuture->isDone());
  EXPECT_FALSE(sentinelFuture->isDone());
}

TEST(WorkQueueTest, TerminateIdlePoolReturnsZero) {
  for (int workers : {1, 4, 30}) {
    bool ok = false;
    WorkQueue queue(workers, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(0, queue.terminate(2500)) << workers;
    EXPECT_EQ(0, queue.terminate(0)) << "second call, " << workers;
  }
}

TEST(WorkQueueTest, TerminateDuringLongJobTimesOutAndJobStillCompletes) {
  LogCapture log;
  Gate gate;
  auto longJob = makeJob("long", &gate, -1);
  std::vector<std::shared_ptr<TestJob>> queued = {makeJob("queued"), makeJob("queued")};
  std::shared_ptr<IJobFuture> longFuture;
  std::vector<std::shared_ptr<IJobFuture>> queuedFutures(queued.size());
  {
    bool ok = false;
    WorkQueue queue(1, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(0, queue.enqueue(longJob, longFuture));
    ASSERT_TRUE(waitUntil([&] { return longJob->started(); }, kWaitMs));
    for (size_t i = 0; i < queued.size(); ++i)
      ASSERT_EQ(0, queue.enqueue(queued[i], queuedFutures[i]));

    Deadline budget(300);
    EXPECT_EQ(-1, queue.terminate(300));
    EXPECT_TRUE(budget.expired());
    EXPECT_FALSE(longFuture->isDone());
    EXPECT_EQ(0, queue.terminate(300)) << "second call";
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return longFuture->isDone(); }, kWaitMs));
    EXPECT_EQ(-1, longFuture->getResult());
  }
  for (size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(0, queued[i]->runs());
    EXPECT_FALSE(queuedFutures[i]->isDone());
  }
  EXPECT_NE(std::string::npos, log.text().find("Failed to terminate queue, some workers took "
                                               "longer than 300 ms to terminate\n"))
      << log.text();
}

TEST(WorkQueueTest, TerminateReportsRunningWorkersOncePerSecondButNotOnFirstPass) {
  struct Case {
    int budgetMs;
    bool warns;
  };
  // The second budget leaves a loaded machine 1500 ms in which to make a
  // pass after the first second.
  for (const Case& c : {Case{300, false}, Case{2500, true}}) {
    LogCapture log;
    Gate gate;
    auto held = makeJob("held", &gate);
    bool ok = false;
    WorkQueue queue(1, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(0, queue.enqueueWithoutFuture(held));
    ASSERT_TRUE(waitUntil([&] { return held->started(); }, kWaitMs));
    EXPECT_EQ(-1, queue.terminate(c.budgetMs));
    gate.open();
    // The busy worker has not taken its sentinel, so the queue is not empty.
    bool warned = log.text().find("numThreadsTerminated=0, workersListSize=1, "
                                  "jobsQueue.empty()=0\nWorker id=000 busy=") !=
                  std::string::npos;
    EXPECT_EQ(c.warns, warned) << c.budgetMs << "\n" << log.text();
  }
}

// The first two CPUs this thread may run on; false when it has fewer.
bool firstTwoCpus(int& first, int& second) {
  cpu_set_t set;
  if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0) return false;
  first = second = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    (first < 0 ? first : second) = cpu;
  }
  return second >= 0;
}

bool pinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Gives the calling thread its CPUs back at the end of a test.
class AffinityGuard {
 public:
  AffinityGuard() { saved_ = pthread_getaffinity_np(pthread_self(), sizeof(set_), &set_) == 0; }
  ~AffinityGuard() {
    if (saved_) pthread_setaffinity_np(pthread_self(), sizeof(set_), &set_);
  }

 private:
  cpu_set_t set_;
  bool saved_;
};

// A caller that a loaded host keeps off its CPU past terminate's budget (here
// a real-time thread holds that CPU) looks at the workers once more before it
// gives up: a worker that left meanwhile did not take too long.
TEST(WorkQueueTest, TerminateCountsWorkersThatLeftWhileTheCallerWasKeptOffItsCpu) {
  const int kBudgetMs = 300;
  const int kHoldMs = 2 * kBudgetMs;
  int callerCpu = -1, workerCpu = -1;
  if (!firstTwoCpus(callerCpu, workerCpu)) GTEST_SKIP() << "needs two CPUs";
  AffinityGuard affinity;
  Gate gate;
  auto held = makeJob("held", &gate);
  // The worker runs where the thread that made the queue ran.
  ASSERT_TRUE(pinThisThread(workerCpu));
  bool ok = false;
  WorkQueue queue(1, ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(pinThisThread(callerCpu));
  ASSERT_EQ(0, queue.enqueueWithoutFuture(held));
  ASSERT_TRUE(waitUntil([&] { return held->started(); }, kWaitMs));

  // The holder: real-time on the caller's CPU, spinning once told to.
  Gate go;
  enum { kSettingUp, kCannot, kReady, kHolding };
  std::atomic<int> holder{kSettingUp};
  std::thread holderThread([&] {
    struct sched_param param = {};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (!pinThisThread(callerCpu) || pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
      holder = kCannot;
      return;
    }
    holder = kReady;
    go.pass(kWaitMs);
    holder = kHolding;
    Deadline hold(kHoldMs);
    while (!hold.expired()) {
    }
  });
  const bool holderReady = waitUntil([&] { return holder != kSettingUp; }, kWaitMs) && holder == kReady;
  if (!holderReady) {
    gate.open();
    holderThread.join();
    GTEST_SKIP() << "no real-time thread could hold a CPU";
  }
  // Once terminate has queued its sentinel and sleeps between two looks,
  // the caller's CPU is taken from it, and only then does the job end.
  const std::string callerWchan = "/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/wchan";
  bool callerSlept = false;
  std::thread helper([&] {
    pinThisThread(workerCpu);
    int32_t jobs = 0;
    callerSlept = waitUntil([&] { return !queue.checkState(&jobs) && jobs == 2; }, kWaitMs) &&
                  waitUntil([&] { return qrvntest::readFile(callerWchan).find("nanosleep") != std::string::npos; },
                            kWaitMs);
    go.open();
    waitUntil([&] { return holder == kHolding; }, kWaitMs);
    gate.open();
  });
  int result = 0;
  uint64_t ms = 0;
  std::string logged;
  {
    LogCapture log;
    struct timespec start;
    monotonicNow(start);
    result = queue.terminate(kBudgetMs);
    ms = elapsedMsSince(start);
    logged = log.text();
  }
  helper.join();
  holderThread.join();
  EXPECT_TRUE(callerSlept) << "terminate was not seen sleeping between its looks";
  EXPECT_GE(ms, static_cast<uint64_t>(kBudgetMs)) << "the caller was not kept past its budget";
  EXPECT_EQ(0, result) << logged;
  EXPECT_EQ("", logged);
}

TEST(WorkQueueTest, DestroyWithoutTerminateStopsWorkersAndDropsWaitingJobs) {
  Gate shut;
  auto running = makeJob("running", &shut);
  // Long enough for the destructor to stop the pool while the job runs.
  running->setGateBudgetMs(1000);
  auto waiting = makeJob("waiting");
  {
    bool ok = false;
    WorkQueue queue(1, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(0, queue.enqueueWithoutFuture(running));
    ASSERT_TRUE(waitUntil([&] { return running->started(); }, kWaitMs));
    ASSERT_EQ(0, queue.enqueueWithoutFuture(waiting));
  }
  EXPECT_EQ(1, running->runs());
  EXPECT_EQ(0, waiting->runs());
}

// Runs body in a child with the console log in the returned text; the child's
// exit code must be 0.
std::string logOfChild(const std::function<int()>& body) {
  qrvntest::TempDir dir;
  std::string out = dir.file("stdout");
  int status = qrvntest::runInChild(body, out);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  return qrvntest::readFile(out);
}

TEST(WorkQueueTest, ZeroWorkersIsFatalAndTerminateDoesNothing) {
  std::string log = logOfChild([] {
    bool ok = true;
    WorkQueue queue(0, ok);
    if (ok || !isTerminateSignaled()) return 1;
    if (queue.terminate(100) != 0) return 2;
    if (queue.enqueueWithoutFuture(makeJob("none")) != -1) return 3;
    return 0;
  });
  EXPECT_NE(std::string::npos, log.find(" in nvr/workqueue:"));
  EXPECT_NE(std::string::npos, log.find("Invalid work queue construction parameters ALL THREADS "
                                        "SIGNALED TO TERMINATE\n"))
      << log;
}

// The address-space limit that makes thread stacks fail: what the process
// maps now plus a little.
bool limitAddressSpace() {
  std::string statm = qrvntest::readFile("/proc/self/statm");
  long pages = atol(statm.c_str());
  if (pages <= 0) return false;
  struct rlimit limit;
  limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
  limit.rlim_max = RLIM_INFINITY;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

void liftAddressSpaceLimit() {
  struct rlimit limit;
  limit.rlim_cur = RLIM_INFINITY;
  limit.rlim_max = RLIM_INFINITY;
  setrlimit(RLIMIT_AS, &limit);
}

TEST(WorkQueueTest, ThreadsThatCannotStartAreFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need the address space that this test takes away";
#endif
  std::string log = logOfChild([] {
    bool ok = false;
    WorkQueue queue(1, ok);
    if (!ok) return 1;
    if (!limitAddressSpace()) return 2;
    int grown = queue.growThreadsPool(3);
    bool created = true;
    WorkQueue* failed = new WorkQueue(2, created);
    liftAddressSpaceLimit();
    if (grown != -1 || created || !isTerminateSignaled()) return 3;
    if (failed->terminate(100) != 0) return 7;
    delete failed;
    // The first worker still serves.
    auto job = makeJob("after");
    std::shared_ptr<IJobFuture> future;
    if (queue.enqueue(job, future) != 0) return 4;
    if (!waitUntil([&] { return future->isDone(); }, kWaitMs)) return 5;
    return queue.terminate(2500) == 0 ? 0 : 6;
  });
  EXPECT_NE(std::string::npos, log.find("pthread_create failed ALL THREADS SIGNALED TO TERMINATE\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("AutoThread creation failed ALL THREADS SIGNALED TO "
                                        "TERMINATE\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("Failed to create worker thread ALL THREADS SIGNALED TO "
                                        "TERMINATE\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("Failed to create initial thread pool ALL THREADS "
                                        "SIGNALED TO TERMINATE\n"))
      << log;
}

TEST(WorkQueueTest, DestroyLeavesStateToAJobThatOutlivesTheWait) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the worker thread is left unjoined on purpose";
#endif
  // In a child: the state kept for the still running worker is never freed.
  std::string log = logOfChild([] {
    Gate gate;
    auto job = makeJob("endless", &gate, 3);
    std::shared_ptr<IJobFuture> future;
    {
      bool ok = false;
      WorkQueue* queue = new WorkQueue(1, ok);
      if (!ok || queue->enqueue(job, future) != 0) return 1;
      if (!waitUntil([&] { return job->started(); }, kWaitMs)) return 2;
      delete queue;
    }
    if (future->isDone()) return 3;
    gate.open();
    if (!waitUntil([&] { return future->isDone(); }, kWaitMs)) return 4;
    return future->getResult() == 3 ? 0 : 5;
  });
  EXPECT_NE(std::string::npos,
            log.find("Work queue workers still running after 5000 ms, queue state left to them"))
      << log;
}

}  // namespace
