// Worker loop and statistics table of the work queue.
//
// The table's mutex is held only to replace a row or to build a dump; nothing
// else is locked under it but the logger's mutexes.
#include "nvr/runtime/workqueue_worker.h"

#include <stdint.h>

#include <iomanip>
#include <sstream>

#include "nvr/runtime/common.h"

namespace {
const int32_t kBusyDumpIntervalMs = 10000;
const int64_t kNoDump = INT64_MIN;

int64_t toNs(const TpxTimeMoment& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

WorkerStatsTable::WorkerStatsTable() : lastDumpNs_(kNoDump) {}

WorkerStatsTable::~WorkerStatsTable() {}

void WorkerStatsTable::record(int32_t workerId, const std::shared_ptr<ThreadStats>& stats) {
  if (workerId < 0) return;
  std::shared_ptr<ThreadStats> previous;  // released after the lock
  AutoLock guard(mutex_);
  size_t row = static_cast<size_t>(workerId);
  if (threadStats_.size() < row + 1) threadStats_.resize(row + 1);
  previous.swap(threadStats_[row]);
  threadStats_[row] = stats;
}

void WorkerStatsTable::recordJob(int32_t workerId, const std::string& meta) {
  std::shared_ptr<ThreadStats> stats = std::make_shared<ThreadStats>();
  stats->meta = meta;
  monotonicNow(stats->startTime);
  record(workerId, stats);
}

void WorkerStatsTable::recordQuit(int32_t workerId) { recordJob(workerId, "Quit"); }

int WorkerStatsTable::dumpStatsIfDue(std::string& out, int32_t intervalMs) {
  TpxTimeMoment now;
  monotonicNow(now);
  int64_t last = lastDumpNs_.load(std::memory_order_relaxed);
  if (last != kNoDump && toNs(now) - last < static_cast<int64_t>(intervalMs) * 1000000) return -1;
  AutoLock guard(mutex_);
  if (lastDump_ && elapsedMs(*lastDump_, now) < intervalMs) return -1;
  lastDump_ = std::make_shared<TpxTimeMoment>(now);
  lastDumpNs_.store(toNs(now), std::memory_order_relaxed);
  std::ostringstream text;
  for (size_t i = 0; i < threadStats_.size(); ++i) {
    text << "\nWorker id=" << std::setw(3) << std::setfill('0') << i;
    const std::shared_ptr<ThreadStats>& row = threadStats_[i];
    if (row) {
      // A row recorded between reading the clock and taking the lock is
      // younger than now: it shows 0, not a negative time.
      double busy = elapsedMs(row->startTime, now);
      text << " busy=" << static_cast<int64_t>(busy < 0 ? 0 : busy)
           << " ms, with=" << row->meta;
    } else {
      text << " idle";
    }
  }
  out = text.str();
  return 0;
}

ThreadWorker::ThreadWorker(int32_t workerId, JobsQueue* jobsQueue, std::atomic<bool>* terminating,
                           std::atomic<uint32_t>* numThreadsTerminated,
                           std::atomic<uint32_t>* numJobsDone, WorkerStatsTable* workerStats)
    : jobsQueue_(jobsQueue),
      terminating_(terminating),
      numThreadsTerminated_(numThreadsTerminated),
      numJobsDone_(numJobsDone),
      workerId_(workerId),
      workerStats_(workerStats) {}

ThreadWorker::~ThreadWorker() { thread_.reset(); }

void ThreadWorker::adoptThread(std::unique_ptr<AutoThread> thread) { thread_ = std::move(thread); }

void ThreadWorker::leave() { numThreadsTerminated_->fetch_add(1); }

int ThreadWorker::run() {
  for (;;) {
    if (terminating_->load()) {
      workerStats_->recordQuit(workerId_);
      leave();
      return 0;
    }
    JobWithFuture element;
    try {
      jobsQueue_->pop(element);
    } catch (const tbb::user_abort&) {
      // The queue's abort is the one way to wake a worker blocked in the take.
      LOG_INFO("Caught tbb::user_abort exception, bailing out, workerId=" << workerId_);
      leave();
      return 0;
    }
    if (!element.job) {
      workerStats_->recordQuit(workerId_);
      element = JobWithFuture();
      leave();
      return 0;
    }
    workerStats_->recordJob(workerId_, element.job->getMeta());
    // A positive size means elements wait while no worker waits for one.
    if (jobsQueue_->size() > 0) {
      std::string stats;
      if (workerStats_->dumpStatsIfDue(stats, kBusyDumpIntervalMs) == 0) {
        LOG_WARN("WorkerId=" << workerId_ << " detected that all workers are busy, lags expected:"
                             << stats);
      }
    }
    int32_t result = element.job->run();
    // Counted before the future completes, so a caller that sees its job done
    // also finds it counted.
    numJobsDone_->fetch_add(1);
    workerStats_->record(workerId_, std::shared_ptr<ThreadStats>());
    if (element.future) element.future->complete(result);
  }
}
