// Worker loop and statistics table, on their own and inside a work queue.
#include "nvr/runtime/workqueue_worker.h"

#include <gtest/gtest.h>

#include <ctype.h>

#include "nvr/runtime/common.h"
#include "nvr/runtime/workqueue.h"
#include "tests/nvr/runtime/test_jobs.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::Gate;
using qrvntest::makeJob;
using qrvntest::LogCapture;
using qrvntest::waitUntil;

const int kWaitMs = 10000;

// The text with every busy time ("busy=1234 ms") written as "busy=N ms".
std::string maskBusy(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 5, "busy=") == 0) {
      out += "busy=N";
      i += 5;
      while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// "\nWorker id=NNN idle" for the rows first..last.
std::string idleRows(int first, int last) {
  std::string out;
  char row[32];
  for (int i = first; i <= last; ++i) {
    snprintf(row, sizeof row, "\nWorker id=%03d idle", i);
    out += row;
  }
  return out;
}

TEST(WorkerStatsTableTest, FirstDumpOfEmptyTableIsEmptyAndStartsInterval) {
  WorkerStatsTable table;
  std::string out = "old";
  EXPECT_EQ(0, table.dumpStatsIfDue(out, 10000));
  EXPECT_EQ("", out);
  out = "kept";
  EXPECT_EQ(-1, table.dumpStatsIfDue(out, 10000));
  EXPECT_EQ("kept", out);
  EXPECT_EQ(0, table.dumpStatsIfDue(out, 0));
}

struct RowCase {
  const char* name;
  std::function<void(WorkerStatsTable&)> fill;
  std::string dump;  // the whole dump, busy times masked
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class WorkerStatsRowsTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(WorkerStatsRowsTest, DumpShowsRows) {
  WorkerStatsTable table;
  GetParam().fill(table);
  std::string out;
  ASSERT_EQ(0, table.dumpStatsIfDue(out, 10000));
  EXPECT_EQ(GetParam().dump, maskBusy(out));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkerStatsRowsTest,
    ::testing::Values(
        RowCase{"HigherIdGrowsTableWithIdleRows",
                [](WorkerStatsTable& t) { t.recordJob(5, "sysStat"); },
                idleRows(0, 4) + "\nWorker id=005 busy=N ms, with=sysStat"},
        RowCase{"FourDigitIds", [](WorkerStatsTable& t) { t.recordJob(1000, "m"); },
                idleRows(0, 999) + "\nWorker id=1000 busy=N ms, with=m"},
        RowCase{"IdleAfterJobAndQuit",
                [](WorkerStatsTable& t) {
                  t.recordJob(0, "a");
                  t.record(0, std::shared_ptr<ThreadStats>());
                  t.recordQuit(1);
                },
                "\nWorker id=000 idle\nWorker id=001 busy=N ms, with=Quit"}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

TEST(WorkerStatsTableTest, BusyTimeIsWholeMillisecondsSinceTheJobStarted) {
  WorkerStatsTable table;
  auto stats = std::make_shared<ThreadStats>();
  stats->meta = "old";
  monotonicNow(stats->startTime);
  stats->startTime.tv_sec -= 2;  // taken 2000 ms ago
  table.record(0, stats);
  std::string out;
  ASSERT_EQ(0, table.dumpStatsIfDue(out, 0));
  const std::string prefix = "\nWorker id=000 busy=";
  ASSERT_EQ(0u, out.find(prefix)) << out;
  ASSERT_EQ("\nWorker id=000 busy=N ms, with=old", maskBusy(out));
  int ms = std::stoi(out.substr(prefix.size()));
  EXPECT_GE(ms, 2000);
  EXPECT_LT(ms, 2000 + kWaitMs);
}

// One worker outside a queue, with the queue's shared state.
struct WorkerRig {
  JobsQueue jobs;
  std::atomic<bool> terminating{false};
  std::atomic<uint32_t> left{0};
  std::atomic<uint32_t> done{0};
  WorkerStatsTable stats;
  ThreadWorker worker{7, &jobs, &terminating, &left, &done, &stats};
  void start() { worker.adoptThread(std::unique_ptr<AutoThread>(new AutoThread(worker))); }
  // A worker that a failed test left waiting must not block the join.
  ~WorkerRig() {
    if (left.load() == 0) jobs.push(JobWithFuture());
  }
};

struct LeaveCase {
  const char* name;
  void (*stop)(WorkerRig&);  // before the worker runs
  void (*wake)(WorkerRig&);  // once the worker waits in the take
  std::string dump;          // the table afterwards, busy times masked
  bool abortLine;
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class WorkerLeaveTest : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(WorkerLeaveTest, WorkerLeavesAndCountsItself) {
  LogCapture log;
  WorkerRig rig;
  const LeaveCase& c = GetParam();
  if (c.stop) c.stop(rig);
  rig.start();
  if (c.wake) {
    ASSERT_TRUE(waitUntil([&] { return rig.jobs.size() < 0; }, kWaitMs)) << "taker waiting";
    c.wake(rig);
  }
  ASSERT_TRUE(waitUntil([&] { return rig.left.load() == 1; }, kWaitMs));
  EXPECT_EQ(0u, rig.done.load());
  std::string out;
  ASSERT_EQ(0, rig.stats.dumpStatsIfDue(out, 0));
  EXPECT_EQ(c.dump, maskBusy(out));
  bool abortLine = log.text().find("Caught tbb::user_abort exception, bailing out, workerId=7\n") !=
                   std::string::npos;
  EXPECT_EQ(c.abortLine, abortLine) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WorkerLeaveTest,
    ::testing::Values(
        LeaveCase{"TerminatingFlag", [](WorkerRig& r) { r.terminating = true; }, nullptr,
                  idleRows(0, 6) + "\nWorker id=007 busy=N ms, with=Quit", false},
        LeaveCase{"QuitSentinel", nullptr, [](WorkerRig& r) { r.jobs.push(JobWithFuture()); },
                  idleRows(0, 6) + "\nWorker id=007 busy=N ms, with=Quit", false},
        LeaveCase{"QueueAbort", nullptr, [](WorkerRig& r) { r.jobs.abort(); }, "", true}),
    [](const ::testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.name); });

TEST(ThreadWorkerTest, RunsJobCountsItAndCompletesFuture) {
  WorkerRig rig;
  rig.start();
  auto job = makeJob("one", nullptr, -1);
  auto future = std::make_shared<JobFuture>();
  rig.jobs.push(JobWithFuture{job, future});
  ASSERT_TRUE(waitUntil([&] { return future->isDone(); }, kWaitMs));
  EXPECT_EQ(-1, future->getResult());
  EXPECT_EQ(1u, rig.done.load());
  // The worker goes on with the next job after a failed one.
  auto next = std::make_shared<JobFuture>();
  rig.jobs.push(JobWithFuture{makeJob("two"), next});
  ASSERT_TRUE(waitUntil([&] { return next->isDone(); }, kWaitMs));
  EXPECT_EQ(2u, rig.done.load());
  rig.jobs.push(JobWithFuture());
  ASSERT_TRUE(waitUntil([&] { return rig.left.load() == 1; }, kWaitMs));
}

TEST(ThreadWorkerTest, WarnsWhenAllWorkersAreBusy) {
  LogCapture log;
  Gate first, second, rest;
  bool ok = false;
  WorkQueue queue(2, ok);
  ASSERT_TRUE(ok);
  auto a = makeJob("A", &first);
  auto b = makeJob("B", &second);
  for (const auto& j : {a, b}) {
    ASSERT_EQ(0, queue.enqueueWithoutFuture(j));
    ASSERT_TRUE(waitUntil([&] { return j->started(); }, kWaitMs));
  }
  auto c = makeJob("C", &rest);
  auto d = makeJob("D", &rest);
  ASSERT_EQ(0, queue.enqueueWithoutFuture(c));
  ASSERT_EQ(0, queue.enqueueWithoutFuture(d));
  EXPECT_EQ(std::string::npos, log.text().find("all workers are busy"));
  // The worker of A takes C while D still waits and B still runs.
  first.open();
  ASSERT_TRUE(waitUntil([&] { return c->started(); }, kWaitMs));
  // The worker that took C knows its own row; B runs on the other one.
  const std::string warning = " detected that all workers are busy, lags expected:";
  std::string byZero = "WorkerId=0" + warning +
                       "\nWorker id=000 busy=N ms, with=C\nWorker id=001 busy=N ms, with=B\n";
  std::string byOne = "WorkerId=1" + warning +
                      "\nWorker id=000 busy=N ms, with=B\nWorker id=001 busy=N ms, with=C\n";
  std::string text = maskBusy(log.text());
  size_t at = text.find(byZero) != std::string::npos ? text.find(byZero) : text.find(byOne);
  ASSERT_NE(std::string::npos, at) << text;
  size_t lineStart = text.rfind('\n', at) + 1;  // npos + 1 == 0 for the first line
  EXPECT_EQ(0u, text.compare(lineStart, 4, "##W ")) << text;
  EXPECT_NE(std::string::npos, text.substr(lineStart, at - lineStart).find(" in nvr/workqueue_worker:"))
      << text;
  second.open();
  rest.open();
  ASSERT_TRUE(waitUntil([&] { return queue.checkState(nullptr); }, kWaitMs));
}

TEST(ThreadWorkerTest, PoolGrownFromInsideAJobStartsWorkersThatShowInStatistics) {
  LogCapture log;
  Gate gate;
  bool ok = false;
  WorkQueue queue(1, ok);
  ASSERT_TRUE(ok);
  std::atomic<int> grow{99}, same{99}, smaller{99};
  auto grower = makeJob("grower", &gate);
  grower->setBody([&] {
    grow = queue.growThreadsPool(3);
    same = queue.growThreadsPool(3);
    smaller = queue.growThreadsPool(1);
  });
  ASSERT_EQ(0, queue.enqueueWithoutFuture(grower));
  ASSERT_TRUE(waitUntil([&] { return smaller.load() != 99; }, kWaitMs));
  EXPECT_EQ(0, grow.load());
  EXPECT_EQ(0, same.load());
  EXPECT_EQ(0, smaller.load());
  EXPECT_EQ(1, queue.getInitialThreadCount());
  // The grower still holds worker 0, so these can only run on the new ones.
  for (const char* meta : {"second", "third"}) {
    auto job = makeJob(meta, &gate);
    ASSERT_EQ(0, queue.enqueueWithoutFuture(job));
    ASSERT_TRUE(waitUntil([&] { return job->started(); }, kWaitMs)) << meta;
  }
  // The bound is now 10 per worker for three workers.
  for (int i = 0; i < 27; ++i) ASSERT_EQ(0, queue.enqueueWithoutFuture(makeJob("filler"))) << i;
  EXPECT_EQ(-1, queue.enqueueWithoutFuture(makeJob("refused")));
  std::string text = maskBusy(log.text());
  const std::string head = "numJobsInQueue=30\nWorker id=000 busy=N ms, with=grower\n";
  EXPECT_TRUE(text.find(head + "Worker id=001 busy=N ms, with=second\n"
                               "Worker id=002 busy=N ms, with=third\n") != std::string::npos ||
              text.find(head + "Worker id=001 busy=N ms, with=third\n"
                               "Worker id=002 busy=N ms, with=second\n") != std::string::npos)
      << text;
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return queue.checkState(nullptr); }, kWaitMs));
  EXPECT_EQ(0, queue.terminate(2500));
}

}  // namespace
