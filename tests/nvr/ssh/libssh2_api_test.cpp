// Process-wide set-up of libssh2 and OpenSSL's thread callbacks.
#include "nvr/ssh/libssh2_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nvr/runtime/common.h"
#include "tests/support/test_support.h"

namespace {

TEST(Libssh2SetupTest, InitSetsBothFlagsAndCleanupFollowsTheFlag) {
  bool initialized = false;
  bool ok = false;
  initLibssh2(initialized, ok);
  EXPECT_TRUE(initialized);
  EXPECT_TRUE(ok);
  cleanupLibssh2(false);  // does nothing
  cleanupLibssh2(initialized);
}

TEST(Libssh2SetupTest, OpenSslThreadingSucceedsAndCleansUp) {
  bool initialized = false;
  bool ok = false;
  initOpenSslThreading(initialized, ok);
  EXPECT_TRUE(initialized);
  EXPECT_TRUE(ok);
  CRYPTO_THREADID id;
  openssl_threadid_cb(&id);
  cleanupOpenSslThreading(false);  // does nothing
  cleanupOpenSslThreading(initialized);
}

// Threads contend for one lock through a callback pair, each entering and
// leaving many times and yielding inside; never may two be inside at once.
template <typename Lock, typename Unlock>
void expectExclusion(Lock lockFn, Unlock unlockFn) {
  const int kThreads = 4;
  const int kRounds = 2000;
  std::atomic<int> inside(0);
  std::atomic<int> overlaps(0);
  std::atomic<int> entries(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lockFn();
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++entries;
        std::this_thread::yield();
        inside.fetch_sub(1);
        unlockFn();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, overlaps.load()) << "threads held the lock together";
  EXPECT_EQ(kThreads * kRounds, entries.load());
}

TEST(Libssh2SetupTest, StaticLockCallbackExcludes) {
  bool initialized = false;
  bool ok = false;
  initOpenSslThreading(initialized, ok);
  ASSERT_TRUE(ok);
  expectExclusion([] { openssl_locking_cb(CRYPTO_LOCK, 0, __FILE__, __LINE__); },
                  [] { openssl_locking_cb(CRYPTO_UNLOCK, 0, __FILE__, __LINE__); });
  cleanupOpenSslThreading(initialized);
}

TEST(Libssh2SetupTest, DynamicLockCallbacksExclude) {
  CRYPTO_dynlock_value* lock = openssl_dynlock_create_cb(__FILE__, __LINE__);
  ASSERT_NE(nullptr, lock);
  expectExclusion([lock] { openssl_dynlock_lock_cb(CRYPTO_LOCK, lock, __FILE__, __LINE__); },
                  [lock] { openssl_dynlock_lock_cb(CRYPTO_UNLOCK, lock, __FILE__, __LINE__); });
  openssl_dynlock_destroy_cb(lock, __FILE__, __LINE__);
}

}  // namespace
