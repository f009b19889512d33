// Jobs, their futures and the element that carries both through a work
// queue. A job is created by its caller and held in shared pointers; the
// queue element keeps a second reference, so a job nobody else holds is
// destroyed on the worker right after it ran and its future was completed.
#ifndef QRVN_NVR_WORKQUEUE_JOB_H
#define QRVN_NVR_WORKQUEUE_JOB_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

// A piece of background work. Implementations never throw: the worker
// catches nothing around run().
class IJobRoutine {
 public:
  virtual ~IJobRoutine() {}
  // The job's description for log lines and worker statistics. Called once
  // on the enqueuing thread and once on the worker; gives the same text both
  // times.
  virtual std::string getMeta() const = 0;
  // Does the work on a worker thread: 0 for success, -1 for failure. The
  // value becomes the result of the job's future.
  virtual int32_t run() = 0;
};

// The completion state of one queued job; polled, never waited on.
class IJobFuture {
 public:
  virtual ~IJobFuture() {}
  // True once a worker has finished the job; any thread.
  virtual bool isDone() const = 0;
  // What the job's run() returned; meaningful only after isDone() was true.
  virtual int32_t getResult() const = 0;
};

// The one future implementation. Written once by the worker that ran the job
// (result first, then done with release ordering), read by any thread.
class JobFuture : public IJobFuture {
 public:
  JobFuture() : done_(false), result_(0) {}
  bool isDone() const override { return done_.load(std::memory_order_acquire); }
  int32_t getResult() const override { return result_; }
  // Stores the job's result and publishes it. Worker thread, once.
  void complete(int32_t result) {
    result_ = result;
    done_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> done_;
  int32_t result_;  // Written before done_ is published; read after it is seen.
};

// One element of a work queue. An empty job is the quit sentinel: the worker
// that takes it leaves the pool.
struct JobWithFuture {
  std::shared_ptr<IJobRoutine> job;
  // Typed as the concrete future so that the worker can complete it; callers
  // see it through IJobFuture.
  std::shared_ptr<JobFuture> future;
};

#endif  // QRVN_NVR_WORKQUEUE_JOB_H
