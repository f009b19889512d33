// WorkQueue against a plain pool (one mutex, one condition variable, a deque)
// with the same jobs and worker counts, in one run:
//  - Latency: enqueue of one job to the moment it starts running, idle pool.
//  - Throughput: batches of jobs kept below the queue's bound (9 per worker;
//    WorkQueue refuses at 10 unfinished per worker), jobs per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nvr/runtime/common.h"
#include "nvr/runtime/workqueue.h"

namespace {

// Stamps when it starts and counts its runs.
class StampJob : public IJobRoutine {
 public:
  std::string getMeta() const override { return "bench"; }
  int32_t run() override {
    struct timespec now;
    monotonicNow(now);
    startNs.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec,
                  std::memory_order_relaxed);
    runs.fetch_add(1, std::memory_order_release);
    return 0;
  }
  std::atomic<int64_t> startNs{0};
  std::atomic<int64_t> runs{0};
};

int64_t nowNs() {
  struct timespec now;
  monotonicNow(now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The baseline: what a pool without bound, statistics or futures costs.
class PlainPool {
 public:
  explicit PlainPool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~PlainPool() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) t.join();
  }
  int enqueue(const std::shared_ptr<IJobRoutine>& job) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      jobs_.push_back(job);
    }
    cond_.notify_one();
    return 0;
  }

 private:
  void loop() {
    for (;;) {
      std::shared_ptr<IJobRoutine> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job->run();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::shared_ptr<IJobRoutine>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class WorkQueuePool {
 public:
  explicit WorkQueuePool(int workers) : queue_(workers, ok_) {}
  ~WorkQueuePool() { queue_.terminate(2500); }
  int enqueue(const std::shared_ptr<IJobRoutine>& job) {
    std::shared_ptr<IJobFuture> future;
    return queue_.enqueue(job, future);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  WorkQueue queue_;
};

bool ready(const PlainPool&) { return true; }
bool ready(const WorkQueuePool& p) { return p.ok(); }

void waitRuns(const StampJob& job, int64_t runs) {
  while (job.runs.load(std::memory_order_acquire) < runs) std::this_thread::yield();
}

template <class Pool>
void BM_Latency(benchmark::State& state) {
  Pool pool(static_cast<int>(state.range(0)));
  if (!ready(pool)) {
    state.SkipWithError("pool not created");
    return;
  }
  auto job = std::make_shared<StampJob>();
  int64_t runs = 0;
  for (auto _ : state) {
    int64_t start = nowNs();
    if (pool.enqueue(job) != 0) {
      state.SkipWithError("job refused");
      return;
    }
    waitRuns(*job, ++runs);
    state.SetIterationTime(static_cast<double>(job->startNs.load() - start) / 1e9);
    // Let the worker go back to sleep, so every sample starts on an idle pool.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

template <class Pool>
void BM_Throughput(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const int batch = 9 * workers;
  Pool pool(workers);
  if (!ready(pool)) {
    state.SkipWithError("pool not created");
    return;
  }
  auto job = std::make_shared<StampJob>();
  int64_t runs = 0;
  int64_t refused = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      while (pool.enqueue(job) != 0) {
        ++refused;
        std::this_thread::yield();
      }
    }
    runs += batch;
    waitRuns(*job, runs);
  }
  state.SetItemsProcessed(runs);
  state.counters["refused"] = static_cast<double>(refused);
}

// Plain pool and WorkQueue alternate per worker count, each measured several
// times; compare the medians.
#define QRVN_LATENCY(Pool, n)                                                     \
  BENCHMARK_TEMPLATE(BM_Latency, Pool)->Arg(n)->UseManualTime()->Repetitions(5) \
      ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)
#define QRVN_THROUGHPUT(Pool, n)                                                   \
  BENCHMARK_TEMPLATE(BM_Throughput, Pool)->Arg(n)->UseRealTime()->Repetitions(5) \
      ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)

QRVN_LATENCY(PlainPool, 2);
QRVN_LATENCY(WorkQueuePool, 2);
QRVN_LATENCY(PlainPool, 30);
QRVN_LATENCY(WorkQueuePool, 30);
QRVN_THROUGHPUT(PlainPool, 2);
QRVN_THROUGHPUT(WorkQueuePool, 2);
QRVN_THROUGHPUT(PlainPool, 4);
QRVN_THROUGHPUT(WorkQueuePool, 4);
QRVN_THROUGHPUT(PlainPool, 30);
QRVN_THROUGHPUT(WorkQueuePool, 30);

}  // namespace

int main(int argc, char** argv) {
  // The queue's all-busy warnings would interleave with the results.
  logToConsole = false;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
