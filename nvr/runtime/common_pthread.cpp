// POSIX thread wrappers. Every failure is fatal: it is logged with the fatal
// suffix, signalTerminate() follows, and the caller unwinds with -1.
#include "nvr/runtime/common_pthread.h"

#include <errno.h>
#include <stdint.h>
#include <time.h>

#include "nvr/runtime/common.h"
#include "nvr/runtime/crash_handler.h"

AutoMutex::AutoMutex() : initialized_(false) {
  if (pthread_mutex_init(&mutex_, nullptr) != 0) {
    LOG_FATAL("pthread_mutex_init failed");
    return;
  }
  initialized_ = true;
}

AutoMutex::~AutoMutex() {
  if (initialized_) pthread_mutex_destroy(&mutex_);
}

int AutoMutex::lock() {
  if (!initialized_) {
    LOG_FATAL("AutoMutex not initialized");
    return -1;
  }
  if (pthread_mutex_lock(&mutex_) != 0) {
    LOG_FATAL("pthread_mutex_lock failed");
    return -1;
  }
  return 0;
}

int AutoMutex::unlock() {
  if (!initialized_) {
    LOG_FATAL("AutoMutex not initialized");
    return -1;
  }
  if (pthread_mutex_unlock(&mutex_) != 0) {
    LOG_FATAL("pthread_mutex_unlock failed");
    return -1;
  }
  return 0;
}

AutoCondition::AutoCondition() : initialized_(false) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) {
    LOG_FATAL("pthread_condattr_init failed");
    return;
  }
  if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0) {
    LOG_FATAL("pthread_condattr_setclock failed");
  } else if (pthread_cond_init(&cond_, &attr) != 0) {
    LOG_FATAL("pthread_cond_init failed");
  } else {
    initialized_ = true;
  }
  pthread_condattr_destroy(&attr);
}

AutoCondition::~AutoCondition() {
  if (initialized_) pthread_cond_destroy(&cond_);
}

int AutoCondition::wait(AutoMutex& mutex, int ms, int& elapsedMs) {
  if (!initialized_) {
    LOG_FATAL("AutoCondition not initialized");
    return -1;
  }
  if (ms < 0) {
    LOG_FATAL("AutoCondition timeout must be non-negative");
    return -1;
  }
  elapsedMs = 0;
  if (ms == 0) {
    if (pthread_cond_wait(&cond_, mutex.native()) != 0) {
      LOG_FATAL("pthread_cond_wait failed");
      return -1;
    }
    return 0;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct timespec deadline = start;
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
  }
  int res = pthread_cond_timedwait(&cond_, mutex.native(), &deadline);
  if (res != 0 && res != ETIMEDOUT) {
    LOG_FATAL("pthread_cond_timedwait failed, res=" << res);
    return -1;
  }
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  elapsedMs = static_cast<int>((end.tv_sec - start.tv_sec) * 1000 +
                               (end.tv_nsec - start.tv_nsec) / 1000000);
  return 0;
}

int AutoCondition::signal() {
  if (!initialized_) {
    LOG_FATAL("AutoCondition not initialized");
    return -1;
  }
  if (pthread_cond_signal(&cond_) != 0) {
    LOG_FATAL("pthread_cond_signal failed");
    return -1;
  }
  return 0;
}

extern "C" void* threadRoutineEntry(void* arg) {
  // Every thread starts here, so each gets its own signal stack here: the
  // crash handler runs on it, and a stack overflow on any thread still
  // leaves a dump.
  AutoSignalStack signalStack;
  IThreadRoutine* routine = static_cast<IThreadRoutine*>(arg);
  intptr_t res = routine->run();
  return reinterpret_cast<void*>(res);
}

AutoThread::AutoThread(IThreadRoutine& routine) : started_(false) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    LOG_FATAL("pthread_attr_init failed");
    return;
  }
  if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE) != 0) {
    LOG_FATAL("pthread_attr_setdetachstate failed");
  } else if (pthread_create(&thread_, &attr, threadRoutineEntry, &routine) != 0) {
    LOG_FATAL("pthread_create failed");
  } else {
    started_ = true;
  }
  pthread_attr_destroy(&attr);
}

AutoThread::~AutoThread() {
  if (!started_) return;
  void* retval = nullptr;
  int res = pthread_join(thread_, &retval);
  if (res != 0) {
    LOG_FATAL("pthread_join failed, res=" << res << ", retval=" << retval);
  }
}
