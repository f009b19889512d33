// Mutex, condition and thread wrappers, including their fatal paths.
#include "nvr/runtime/common_pthread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <regex>

#include "nvr/runtime/common.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::readFile;
using qrvntest::runInChild;

// Makes glibc refuse the mutex: an unknown mutex kind sends pthread_mutex_lock
// down its slow path, which answers EINVAL.
void breakMutex(AutoMutex& m) { m.native()->__data.__kind = 0x7f; }

class PthreadTest : public qrvntest::TempDirTest {};

TEST_F(PthreadTest, FailedLockIsFatalAndGuardedCodeStillRuns) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer rightly rejects the deliberately broken mutex";
#endif
  std::string out = tmp_.file("stdout");
  int status = runInChild(
      [] {
        AutoMutex m;
        breakMutex(m);
        if (m.lock() != -1) return 1;
        if (!isTerminateSignaled()) return 2;
        bool ran = false;
        {
          AutoLock guard(m);
          ran = true;
        }
        return ran ? 0 : 3;
      },
      out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::string text = readFile(out);
  std::regex line(
      "##E \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\d{3}:\\d\\d:\\d\\d:\\d\\d:\\d{3} in "
      "nvr/common_pthread:\\d+ pthread_mutex_lock failed ALL THREADS SIGNALED TO TERMINATE\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, line)) << text;
  EXPECT_EQ(0, m.position(0)) << text;
}

TEST_F(PthreadTest, NegativeTimeoutIsFatal) {
  std::string out = tmp_.file("stdout");
  int status = runInChild(
      [] {
        AutoMutex m;
        AutoCondition c;
        int elapsed = 77;
        AutoLock guard(m);
        int rc = c.wait(m, -1, elapsed);
        return (rc == -1 && isTerminateSignaled() && elapsed == 77) ? 0 : 1;
      },
      out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos,
            readFile(out).find("AutoCondition timeout must be non-negative ALL THREADS SIGNALED"));
}

TEST(AutoConditionTest, TimedWaitExpiresOnTime) {
  AutoMutex m;
  AutoCondition c;
  for (int ms : {1, 50, 999, 1000}) {
    struct timespec start;
    monotonicNow(start);
    int elapsed = -1;
    {
      AutoLock guard(m);
      ASSERT_EQ(0, c.wait(m, ms, elapsed));
    }
    uint64_t real = elapsedMsSince(start);
    EXPECT_GE(elapsed, ms);
    EXPECT_GE(real, static_cast<uint64_t>(ms));
    EXPECT_LE(elapsed, static_cast<int>(real) + 1);
  }
}

struct Signaller : IThreadRoutine {
  AutoMutex* m;
  AutoCondition* c;
  bool* done;
  int run() override {
    sleepMs(20);
    AutoLock guard(*m);
    *done = true;
    return c->signal();
  }
};

TEST(AutoConditionTest, UntimedWaitWakesOnSignalWithZeroElapsed) {
  AutoMutex m;
  AutoCondition c;
  bool done = false;
  Signaller s;
  s.m = &m;
  s.c = &c;
  s.done = &done;
  AutoThread t(s);
  ASSERT_TRUE(t.isStarted());
  AutoLock guard(m);
  int elapsed = 5;
  while (!done) ASSERT_EQ(0, c.wait(m, 0, elapsed));
  EXPECT_EQ(0, elapsed);
}

TEST(AutoConditionTest, SignalBeforeWaitIsLostButPredicateHolds) {
  AutoMutex m;
  AutoCondition c;
  bool done = false;
  {
    AutoLock guard(m);
    done = true;
    EXPECT_EQ(0, c.signal());
  }
  AutoLock guard(m);
  int elapsed = 0;
  // The predicate is checked first, so nobody waits for the lost signal.
  if (!done) c.wait(m, 1000, elapsed);
  EXPECT_EQ(0, elapsed);
}

struct Sleeper : IThreadRoutine {
  std::atomic<bool> finished{false};
  int result = 0;
  int run() override {
    sleepMs(100);
    finished = true;
    return result;
  }
};

TEST(AutoThreadTest, DestructorJoinsRunningRoutine) {
  Sleeper s;
  {
    AutoThread t(s);
    ASSERT_TRUE(t.isStarted());
    EXPECT_FALSE(s.finished.load());
  }
  EXPECT_TRUE(s.finished.load());
}

TEST(AutoThreadTest, ExitValueIsSignExtendedResult) {
  Sleeper s;
  s.result = -1;
  EXPECT_EQ(reinterpret_cast<void*>(static_cast<intptr_t>(-1)), threadRoutineEntry(&s));
}

TEST(AutoMutexTest, ExcludesConcurrentIncrements) {
  struct Counter : IThreadRoutine {
    AutoMutex* m;
    long* value;
    int run() override {
      for (int i = 0; i < 100000; ++i) {
        AutoLock guard(*m);
        ++*value;
      }
      return 0;
    }
  };
  AutoMutex m;
  long value = 0;
  Counter a, b;
  a.m = b.m = &m;
  a.value = b.value = &value;
  {
    AutoThread ta(a), tb(b);
  }
  EXPECT_EQ(200000, value);
}

}  // namespace
