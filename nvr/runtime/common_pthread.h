// Resource wrappers over POSIX threads: a mutex, a scoped lock, a condition on
// the monotonic clock and a joinable thread. None of them throws: a failing
// system call is reported fatally (message + kFatalSuffix, signalTerminate)
// and the operation returns -1 or leaves the object uninitialised.
#ifndef QRVN_NVR_COMMON_PTHREAD_H
#define QRVN_NVR_COMMON_PTHREAD_H

#include <pthread.h>

// A default (non-recursive, non-checking) mutex.
class AutoMutex {
 public:
  AutoMutex();
  ~AutoMutex();
  AutoMutex(const AutoMutex&) = delete;
  AutoMutex& operator=(const AutoMutex&) = delete;

  // 0 when locked; -1 after a fatal report.
  int lock();
  // 0 when unlocked; -1 after a fatal report.
  int unlock();
  bool isInitialized() const { return initialized_; }
  // The underlying mutex, for AutoCondition.
  pthread_mutex_t* native() { return &mutex_; }

 private:
  bool initialized_;
  pthread_mutex_t mutex_;
};

// Scoped lock of one AutoMutex. A failed lock is already fatal, so the guarded
// code runs either way.
class AutoLock {
 public:
  explicit AutoLock(AutoMutex& mutex) : mutex_(&mutex) { mutex_->lock(); }
  ~AutoLock() { mutex_->unlock(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  AutoMutex* mutex_;
};

// A condition variable whose timed waits run on CLOCK_MONOTONIC.
class AutoCondition {
 public:
  AutoCondition();
  ~AutoCondition();
  AutoCondition(const AutoCondition&) = delete;
  AutoCondition& operator=(const AutoCondition&) = delete;

  // REQUIRES: mutex locked by the caller. ms 0 waits until signalled; ms > 0
  // waits until signalled or ms have passed (not told apart: callers keep a
  // predicate). elapsedMs receives the whole milliseconds waited (0 for an
  // untimed wait). 0, or -1 after a fatal report (also for ms < 0).
  int wait(AutoMutex& mutex, int ms, int& elapsedMs);
  // Wakes one waiter (a signal with no waiter is lost). 0 or -1 (fatal).
  int signal();
  bool isInitialized() const { return initialized_; }

 private:
  bool initialized_;
  pthread_cond_t cond_;
};

// What an AutoThread runs. run() returns 0 for success, -1 for failure.
class IThreadRoutine {
 public:
  virtual ~IThreadRoutine() {}
  virtual int run() = 0;
};

// A joinable thread running routine.run() on an alternate signal stack of
// its own (for crash reports). The routine is not owned and must outlive the
// thread; the destructor joins (a failed join is fatal).
class AutoThread {
 public:
  explicit AutoThread(IThreadRoutine& routine);
  ~AutoThread();
  AutoThread(const AutoThread&) = delete;
  AutoThread& operator=(const AutoThread&) = delete;

  bool isStarted() const { return started_; }

 private:
  bool started_;
  pthread_t thread_;
};

// POSIX start routine: runs the IThreadRoutine passed as arg and returns its
// result, sign-extended to pointer size.
extern "C" void* threadRoutineEntry(void* arg);

#endif  // QRVN_NVR_COMMON_PTHREAD_H
