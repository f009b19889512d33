// Work queue: the bound, the job FIFO, pool growth and termination.
//
// enqueue takes no lock of its own: the bound test is two counter reads and
// a compare-and-swap that counts the job only if no other caller counted one
// in between; the push goes into an unbounded concurrent queue. The counters are 32-bit and
// may wrap; jobs in queue is their difference read as a signed number.
// numJobsDone is read before numJobsSubmitted: a job is counted as submitted
// before a worker can take it, so in that order the difference never goes
// below zero, whatever runs in between.
//
// Termination: set the terminating flag (a worker that finishes its job then
// leaves), queue one quit sentinel per worker (wakes the workers blocked in
// the take), then abort the queue (wakes any taker still blocked). The abort
// reaches only takers blocked at that moment; a take that starts later blocks
// again, which is why every worker tests the flag before each take and the
// sentinels go in first.
//
// Lock order: workersMutex and the statistics table's mutex are never held
// together; the logger's mutexes are innermost.
#include "nvr/runtime/workqueue.h"

#include <algorithm>
#include <list>

#include "nvr/runtime/common.h"
#include "nvr/runtime/common_pthread.h"
#include "nvr/runtime/workqueue_worker.h"

namespace {
const int32_t kJobsPerWorker = 10;
const int32_t kFullDumpIntervalMs = 10000;
const int32_t kTerminateDumpIntervalMs = 1000;
const int kTerminatePollMs = 10;
// How long the destructor waits for workers that still run a job.
const int kDestroyBudgetMs = 5000;
}  // namespace

class WorkQueue_impl {
 public:
  WorkQueue_impl(int32_t numThreads, bool& ok);
  ~WorkQueue_impl();

  // With a reserve: refused while fewer places than reserved plus
  // reservedPerAddedWorker per added worker would stay free.
  int enqueue(const std::shared_ptr<IJobRoutine>& job, std::shared_ptr<IJobFuture>& future, int32_t reserved = 0,
              int32_t reservedPerAddedWorker = 0);
  int growThreadsPool(int32_t numThreads);
  bool checkState(int32_t* jobsInQueue);
  int terminate(int32_t timeoutMs);
  int32_t getInitialThreadCount() const { return initialThreads_; }
  // Stops the workers that have not left and waits for them up to
  // kDestroyBudgetMs. 0 when all left, so the state may be freed.
  int stopForDestruction();

 private:
  // Jobs accepted and not finished, with the two counters for messages.
  // 0, or -1 after the fatal report of a negative count.
  int countJobsInQueue(int32_t& inQueue, uint32_t& submitted, uint32_t& done) const;
  void stopWorkers();
  bool allWorkersLeft() const {
    return static_cast<int64_t>(numThreadsTerminated_.load()) >= workersListSize_.load();
  }

  bool initialized_;
  int32_t initialThreads_;
  std::atomic<bool> terminating_;
  std::atomic<uint32_t> numThreadsTerminated_;
  std::atomic<uint32_t> numJobsSubmitted_;
  std::atomic<uint32_t> numJobsDone_;
  std::list<std::shared_ptr<ThreadWorker>> workersList_;  // Guarded by workersMutex_
  std::atomic<int32_t> workersListSize_;
  AutoMutex workersMutex_;
  JobsQueue jobsQueue_;
  WorkerStatsTable workerStats_;
};

WorkQueue_impl::WorkQueue_impl(int32_t numThreads, bool& ok)
    : initialized_(false),
      initialThreads_(numThreads),
      terminating_(false),
      numThreadsTerminated_(0),
      numJobsSubmitted_(0),
      numJobsDone_(0),
      workersListSize_(0) {
  ok = false;
  if (numThreads < 1) {
    LOG_FATAL("Invalid work queue construction parameters");
    return;
  }
  if (growThreadsPool(numThreads) != 0) {
    LOG_FATAL("Failed to create initial thread pool");
    return;
  }
  initialized_ = true;
  ok = true;
}

WorkQueue_impl::~WorkQueue_impl() {
  // Join the threads while everything they pointed to still exists.
  workersList_.clear();
}

int WorkQueue_impl::countJobsInQueue(int32_t& inQueue, uint32_t& submitted,
                                     uint32_t& done) const {
  // This order keeps the difference >= 0 (see the top of the file).
  done = numJobsDone_.load();
  submitted = numJobsSubmitted_.load();
  inQueue = static_cast<int32_t>(submitted - done);
  if (inQueue >= 0) return 0;
  LOG_FATAL("Workqueue state corrupt, numJobsSubmitted=" << submitted << ", numJobsDone=" << done
                                                         << ", numJobsInQueue=" << inQueue);
  return -1;
}

int WorkQueue_impl::enqueue(const std::shared_ptr<IJobRoutine>& job, std::shared_ptr<IJobFuture>& future,
                            int32_t reserved, int32_t reservedPerAddedWorker) {
  std::string meta = job ? job->getMeta() : std::string("metaEmpty");
  // The bound test and the count are one step: the slot is taken by moving
  // numJobsSubmitted from exactly the value that was tested, so callers at
  // the same moment cannot all pass on one free slot. A job counted before
  // a worker can take it keeps numJobsDone from running ahead. The bound
  // and the reserve come from one read of the pool's size: a growth after
  // it adds more places than it keeps, so the test stays on the safe side.
  int32_t inQueue = 0;
  uint32_t submitted = 0;
  uint32_t done = 0;
  for (;;) {
    if (countJobsInQueue(inQueue, submitted, done) != 0) return -1;
    const int64_t workers = workersListSize_.load();
    const int64_t bound = static_cast<int64_t>(kJobsPerWorker) * workers;
    const int64_t reserve =
        reserved + static_cast<int64_t>(reservedPerAddedWorker) * std::max<int64_t>(0, workers - initialThreads_);
    if (inQueue >= bound - reserve) {
      std::string stats;
      workerStats_.dumpStatsIfDue(stats, kFullDumpIntervalMs);
      const bool full = inQueue >= bound;
      LOG_ERROR("Work queue is full" << (full ? "" : " up to its reserve") << ", failed to enqueue meta=" << meta
                                     << ", numJobsSubmitted=" << submitted << ", numJobsDone=" << done
                                     << ", numJobsInQueue=" << inQueue
                                     << (full ? std::string() : ", reserve=" + std::to_string(reserve)) << stats);
      return -1;
    }
    if (numJobsSubmitted_.compare_exchange_weak(submitted, submitted + 1)) break;
  }
  std::shared_ptr<JobFuture> jobFuture = std::make_shared<JobFuture>();
  if (!jobsQueue_.try_push(JobWithFuture{job, jobFuture})) {
    numJobsSubmitted_.fetch_sub(1);
    LOG_ERROR("Failed enqueue meta=" << meta);
    return -1;
  }
  future = jobFuture;
  return 0;
}

int WorkQueue_impl::growThreadsPool(int32_t numThreads) {
  AutoLock guard(workersMutex_);
  while (workersListSize_.load() < numThreads) {
    std::shared_ptr<ThreadWorker> worker =
        std::make_shared<ThreadWorker>(workersListSize_.load(), &jobsQueue_, &terminating_,
                                       &numThreadsTerminated_, &numJobsDone_, &workerStats_);
    // The worker's loop may start before the worker is counted; it touches
    // only what its own pointers reach.
    std::unique_ptr<AutoThread> thread(new AutoThread(*worker));
    if (!thread->isStarted()) {
      LOG_FATAL("AutoThread creation failed");
      LOG_FATAL("Failed to create worker thread");
      return -1;
    }
    worker->adoptThread(std::move(thread));
    workersListSize_.fetch_add(1);
    workersList_.push_back(worker);
  }
  return 0;
}

bool WorkQueue_impl::checkState(int32_t* jobsInQueueOut) {
  int32_t inQueue = 0;
  uint32_t submitted = 0;
  uint32_t done = 0;
  if (countJobsInQueue(inQueue, submitted, done) != 0) return false;
  if (jobsInQueueOut) *jobsInQueueOut = inQueue;
  return inQueue == 0;
}

void WorkQueue_impl::stopWorkers() {
  // The size is read again after each sentinel: the pool may grow meanwhile.
  for (int32_t i = 0; i < workersListSize_.load(); ++i) {
    std::shared_ptr<IJobFuture> ignored;
    enqueue(std::shared_ptr<IJobRoutine>(), ignored);
  }
  jobsQueue_.abort();
}

int WorkQueue_impl::terminate(int32_t timeoutMs) {
  if (!initialized_ || terminating_.exchange(true)) return 0;
  stopWorkers();
  Deadline deadline(timeoutMs);
  for (bool firstPass = true;; firstPass = false) {
    // The workers are looked at once more after the deadline has passed: on
    // a loaded host this thread may wake from its sleep long after the
    // deadline, and workers that left meanwhile did not take too long.
    if (allWorkersLeft()) return 0;
    if (!firstPass && deadline.expired()) {
      LOG_ERROR("Failed to terminate queue, some workers took longer than "
                << timeoutMs << " ms to terminate");
      return -1;
    }
    std::string stats;
    if (workerStats_.dumpStatsIfDue(stats, kTerminateDumpIntervalMs) == 0 && !firstPass) {
      LOG_WARN("numThreadsTerminated=" << numThreadsTerminated_.load()
                                       << ", workersListSize=" << workersListSize_.load()
                                       << ", jobsQueue.empty()=" << (jobsQueue_.empty() ? 1 : 0)
                                       << stats);
    }
    sleepMs(kTerminatePollMs);
  }
}

int WorkQueue_impl::stopForDestruction() {
  if (allWorkersLeft()) return 0;
  // Also reached without terminate(), or after a construction that failed
  // half-way, when terminate() does nothing.
  if (!terminating_.exchange(true)) stopWorkers();
  Deadline deadline(kDestroyBudgetMs);
  while (!allWorkersLeft()) {
    if (deadline.expired()) return -1;
    // The abort is not sticky: repeat it for a take that began after the last.
    jobsQueue_.abort();
    sleepMs(kTerminatePollMs);
  }
  return 0;
}

WorkQueue::WorkQueue(int32_t numThreads, bool& ok) : impl_(new WorkQueue_impl(numThreads, ok)) {}

WorkQueue::~WorkQueue() {
  if (impl_->stopForDestruction() == 0) {
    delete impl_;
    return;
  }
  // Freeing the state would pull it from under the running jobs' workers.
  LOG_ERROR("Work queue workers still running after " << kDestroyBudgetMs
                                                      << " ms, queue state left to them");
}

int WorkQueue::enqueue(const std::shared_ptr<IJobRoutine>& job,
                       std::shared_ptr<IJobFuture>& future) {
  return impl_->enqueue(job, future);
}

int WorkQueue::enqueueWithoutFuture(const std::shared_ptr<IJobRoutine>& job) {
  std::shared_ptr<IJobFuture> dropped;
  return impl_->enqueue(job, dropped);
}

int WorkQueue::enqueueWithReserve(const std::shared_ptr<IJobRoutine>& job, int32_t reserved,
                                  int32_t reservedPerAddedWorker) {
  std::shared_ptr<IJobFuture> dropped;
  return impl_->enqueue(job, dropped, reserved, reservedPerAddedWorker);
}

int WorkQueue::growThreadsPool(int32_t numThreads) { return impl_->growThreadsPool(numThreads); }

bool WorkQueue::checkState(int32_t* jobsInQueue) { return impl_->checkState(jobsInQueue); }

int WorkQueue::terminate(int32_t timeoutMs) { return impl_->terminate(timeoutMs); }

int32_t WorkQueue::getInitialThreadCount() const { return impl_->getInitialThreadCount(); }
