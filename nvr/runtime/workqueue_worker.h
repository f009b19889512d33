// The workers of a work queue and the per-worker statistics table.
//
// A worker knows its queue only through the pointers it is given when made;
// the queue owns the workers and outlives every access a worker makes. A
// worker loops: check the terminating flag, take the next element (sleeping
// in the queue's blocking take), run the job, count it, complete its future.
// It leaves on the flag, on the quit sentinel or on the queue's abort, and
// raises the queue's numThreadsTerminated as its very last access.
//
// The statistics table tells which job each worker runs and for how long; it
// is printed at most once per interval, the interval being shared by all who
// ask for a dump of one queue.
#ifndef QRVN_NVR_WORKQUEUE_WORKER_H
#define QRVN_NVR_WORKQUEUE_WORKER_H

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <tbb/concurrent_queue.h>

#include "nvr/runtime/common_pthread.h"
#include "nvr/runtime/workqueue_job.h"

// One time stamp of the monotonic clock.
typedef struct timespec TpxTimeMoment;

// The FIFO between enqueuing threads and workers. No capacity is set, so a
// push never blocks.
typedef tbb::concurrent_bounded_queue<JobWithFuture> JobsQueue;

// One row of the statistics table.
struct ThreadStats {
  std::string meta;           // the running job's meta, or "Quit" once left
  TpxTimeMoment startTime;    // when that job was taken, or when the worker left
};

// What each worker of one queue is doing. All methods are thread-safe.
class WorkerStatsTable {
 public:
  WorkerStatsTable();
  ~WorkerStatsTable();
  WorkerStatsTable(const WorkerStatsTable&) = delete;
  WorkerStatsTable& operator=(const WorkerStatsTable&) = delete;

  // Replaces the row of workerId (empty = idle), growing the table with idle
  // rows when needed.
  void record(int32_t workerId, const std::shared_ptr<ThreadStats>& stats);
  // Records that workerId ran a job with this meta from now on.
  void recordJob(int32_t workerId, const std::string& meta);
  // Records that workerId has left its loop, now.
  void recordQuit(int32_t workerId);

  // When no dump was made during the last intervalMs, writes the table into
  // out ("\nWorker id=NNN busy=<ms> ms, with=<meta>" or "\nWorker id=NNN idle"
  // per row), restarts the interval and returns 0; otherwise returns -1 and
  // leaves out alone.
  int dumpStatsIfDue(std::string& out, int32_t intervalMs);

 private:
  AutoMutex mutex_;
  std::vector<std::shared_ptr<ThreadStats>> threadStats_;  // Guarded by mutex_
  std::shared_ptr<TpxTimeMoment> lastDump_;                 // Guarded by mutex_
  // lastDump_ in nanoseconds, written under mutex_ and read without it, so
  // that the busy workers' frequent "not due yet" answers take no lock.
  std::atomic<int64_t> lastDumpNs_;
};

// One worker thread of a queue. Made and owned by the queue's pool growth;
// the pointers it is given must outlive its thread.
class ThreadWorker : public IThreadRoutine {
 public:
  ThreadWorker(int32_t workerId, JobsQueue* jobsQueue, std::atomic<bool>* terminating,
               std::atomic<uint32_t>* numThreadsTerminated, std::atomic<uint32_t>* numJobsDone,
               WorkerStatsTable* workerStats);
  // Joins the worker's thread (waiting for a job it still runs).
  ~ThreadWorker() override;
  ThreadWorker(const ThreadWorker&) = delete;
  ThreadWorker& operator=(const ThreadWorker&) = delete;

  // The worker loop, on the worker's own thread; returns 0 when it leaves.
  int run() override;
  // Takes ownership of the thread that runs this worker. Called once by the
  // creating thread; the loop never touches the thread object.
  void adoptThread(std::unique_ptr<AutoThread> thread);
  int32_t workerId() const { return workerId_; }

 private:
  void leave();

  std::unique_ptr<AutoThread> thread_;
  JobsQueue* jobsQueue_;
  std::atomic<bool>* terminating_;
  std::atomic<uint32_t>* numThreadsTerminated_;
  std::atomic<uint32_t>* numJobsDone_;
  int32_t workerId_;
  WorkerStatsTable* workerStats_;
};

#endif  // QRVN_NVR_WORKQUEUE_WORKER_H
