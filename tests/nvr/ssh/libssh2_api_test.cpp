// Process-wide set-up of libssh2 and OpenSSL's thread callbacks.
#include "nvr/ssh/libssh2_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// Two threads contend for one lock through a callback pair; the second
// must not get in while the first holds it.
template <typename Lock, typename Unlock>
void expectExclusion(Lock lockFn, Unlock unlockFn) {
  std::atomic<int> stage(0);
  lockFn();
  std::thread other([&] {
    stage = 1;
    lockFn();
    stage = 2;
    unlockFn();
  });
  ASSERT_TRUE(qrvntest::waitUntil([&] { return stage.load() == 1; }, 5000));
  sleepMs(20);
  EXPECT_EQ(1, stage.load()) << "second thread got the lock while it was held";
  unlockFn();
  other.join();
  EXPECT_EQ(2, stage.load());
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
