// Jobs for the work queue tests: each counts its runs and may hold its worker
// at a gate until the test opens it.
#ifndef QRVN_TESTS_NVR_TEST_JOBS_H
#define QRVN_TESTS_NVR_TEST_JOBS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "nvr/runtime/workqueue_job.h"

namespace qrvntest {

// Holds jobs until opened; a job never waits longer than its budget.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  void pass(int budgetMs = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, std::chrono::milliseconds(budgetMs), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

class TestJob : public IJobRoutine {
 public:
  explicit TestJob(const std::string& meta, int32_t result = 0, Gate* gate = nullptr)
      : meta_(meta), result_(result), gate_(gate) {}
  std::string getMeta() const override { return meta_; }
  int32_t run() override {
    started_ = true;
    if (body_) body_();
    if (gate_) gate_->pass(gateBudgetMs_);
    ++runs_;
    return result_;
  }
  // How long the job waits at a gate that stays shut.
  void setGateBudgetMs(int ms) { gateBudgetMs_ = ms; }
  // Runs before the gate, on the worker.
  void setBody(const std::function<void()>& body) { body_ = body; }
  bool started() const { return started_; }
  int runs() const { return runs_; }

 private:
  std::string meta_;
  int32_t result_;
  Gate* gate_;
  std::function<void()> body_;
  int gateBudgetMs_ = 20000;
  std::atomic<bool> started_{false};
  std::atomic<int> runs_{0};
};

inline std::shared_ptr<TestJob> makeJob(const std::string& meta, Gate* gate = nullptr,
                                        int32_t result = 0) {
  return std::make_shared<TestJob>(meta, result, gate);
}

}  // namespace qrvntest

#endif  // QRVN_TESTS_NVR_TEST_JOBS_H
