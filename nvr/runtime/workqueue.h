// A pool of worker threads over a FIFO of jobs.
//
// Callers hand a job to enqueue() and return at once: the queue never blocks
// a caller on its workers. Jobs start in the order they were accepted, each
// on whichever worker is free. The queue refuses a job while the jobs it has
// accepted and not finished (waiting or running) number ten per worker. A
// future tells the caller whether its job has finished and with which result.
// terminate() makes every worker leave within a budget; jobs still waiting
// then are never run.
#ifndef QRVN_NVR_WORKQUEUE_H
#define QRVN_NVR_WORKQUEUE_H

#include <stdint.h>

#include <memory>

#include "nvr/runtime/workqueue_job.h"

class WorkQueue_impl;

class WorkQueue {
 public:
  // Starts numThreads workers. ok is true only when numThreads >= 1 and every
  // worker started (failures are reported fatally).
  WorkQueue(int32_t numThreads, bool& ok);
  // Stops workers that have not left yet as terminate() does and joins them.
  // Workers still running a job after a further bounded wait are left running
  // with the queue's state kept alive (reported as an error), never freed
  // under them. Owner's thread.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues job (an empty job is a quit sentinel for one worker). 0: accepted,
  // future now holds the job's new future. -1: refused (queue full, or the
  // counters are inconsistent), future unchanged and the job never runs. Any
  // thread, workers included.
  int enqueue(const std::shared_ptr<IJobRoutine>& job, std::shared_ptr<IJobFuture>& future);
  // enqueue() for callers that do not poll; 0 accepted, -1 refused.
  int enqueueWithoutFuture(const std::shared_ptr<IJobRoutine>& job);
  // enqueueWithoutFuture for work that must not take the room of the jobs
  // other callers queue with plain enqueue(): it is refused (logged) while
  // fewer places would stay free than reserved plus reservedPerAddedWorker
  // per worker added beyond the initial pool. reservedPerAddedWorker: 0 to
  // 9 (an added worker brings ten places).
  int enqueueWithReserve(const std::shared_ptr<IJobRoutine>& job, int32_t reserved, int32_t reservedPerAddedWorker);
  // Adds workers until the pool holds numThreads; never shrinks it. 0, or -1
  // when a worker thread could not start (fatal). Any thread, including a
  // worker of this queue.
  int growThreadsPool(int32_t numThreads);
  // True when no job waits or runs; jobsInQueue (may be null) receives the
  // count. Inconsistent counters are fatal: false, jobsInQueue untouched.
  // Any thread.
  bool checkState(int32_t* jobsInQueue);
  // Stops the pool: no worker takes a new job, waiting workers leave, a
  // running job finishes. 0 when every worker left within timeoutMs, -1
  // otherwise. A second call, or a call on a queue whose construction
  // failed, returns 0 at once. Owner's thread.
  int terminate(int32_t timeoutMs);
  // The worker count given to the constructor.
  int32_t getInitialThreadCount() const;

 private:
  WorkQueue_impl* impl_;  // owned; deliberately leaked when workers outlive ~WorkQueue
};

#endif  // QRVN_NVR_WORKQUEUE_H
