// Process-wide set-up of libssh2 and of OpenSSL's thread callbacks.
//
// OpenSSL before 1.1 needs the application to provide its locks; from 1.1 on
// the set-up macros expand to nothing and CRYPTO_num_locks() is 1, so the
// same code builds a one-element table that is never used and succeeds.
#include "nvr/ssh/libssh2_api.h"

#include <libssh2.h>
#include <pthread.h>
#include <stdlib.h>

#include <new>

#include "nvr/runtime/common.h"

struct CRYPTO_dynlock_value {
  pthread_mutex_t mutex;
};

namespace {
// The static lock table; written by init and clean-up on the start-up thread
// before and after every other thread, read by the locking callback.
pthread_mutex_t* lockTable = nullptr;
int lockCount = 0;

void applyMode(int mode, pthread_mutex_t* mutex) {
  if (mode & CRYPTO_LOCK) {
    pthread_mutex_lock(mutex);
  } else if (mode & CRYPTO_UNLOCK) {
    pthread_mutex_unlock(mutex);
  }
}
}  // namespace

void initLibssh2(bool& initialized, bool& ok) {
  initialized = false;
  ok = false;
  int res = libssh2_init(0);
  if (res != 0) {
    LOG_ERROR("LibSSH2 initialization failure, res=" << res);
    return;
  }
  initialized = true;
  ok = true;
}

void cleanupLibssh2(bool initialized) {
  if (initialized) libssh2_exit();
}

void openssl_threadid_cb(CRYPTO_THREADID* id) {
  (void)id;  // unused where the macro expands to nothing
  CRYPTO_THREADID_set_numeric(id, static_cast<unsigned long>(pthread_self()));
}

void openssl_locking_cb(int mode, int n, const char*, int) {
  if (n < 0 || n >= lockCount) return;
  applyMode(mode, &lockTable[n]);
}

struct CRYPTO_dynlock_value* openssl_dynlock_create_cb(const char*, int) {
  CRYPTO_dynlock_value* lock = new (std::nothrow) CRYPTO_dynlock_value;
  if (!lock) {
    LOG_ERROR("openssl_dynlock_create_cb failure");
    return nullptr;
  }
  pthread_mutex_init(&lock->mutex, nullptr);
  return lock;
}

void openssl_dynlock_lock_cb(int mode, struct CRYPTO_dynlock_value* lock, const char*, int) {
  if (lock) applyMode(mode, &lock->mutex);
}

void openssl_dynlock_destroy_cb(struct CRYPTO_dynlock_value* lock, const char*, int) {
  if (!lock) return;
  pthread_mutex_destroy(&lock->mutex);
  delete lock;
}

void initOpenSslThreading(bool& initialized, bool& ok) {
  initialized = false;
  ok = false;
  (void)CRYPTO_THREADID_set_callback(openssl_threadid_cb);
  int count = CRYPTO_num_locks();
  lockTable = static_cast<pthread_mutex_t*>(calloc(static_cast<size_t>(count), sizeof(pthread_mutex_t)));
  if (!lockTable) {
    LOG_ERROR("OpenSSL threading initialization failure");
    return;
  }
  lockCount = count;
  for (int i = 0; i < count; ++i) pthread_mutex_init(&lockTable[i], nullptr);
  CRYPTO_set_locking_callback(openssl_locking_cb);
  CRYPTO_set_dynlock_create_callback(openssl_dynlock_create_cb);
  CRYPTO_set_dynlock_lock_callback(openssl_dynlock_lock_cb);
  CRYPTO_set_dynlock_destroy_callback(openssl_dynlock_destroy_cb);
  initialized = true;
  ok = true;
}

void cleanupOpenSslThreading(bool initialized) {
  if (!initialized) return;
  CRYPTO_set_dynlock_create_callback(nullptr);
  CRYPTO_set_dynlock_lock_callback(nullptr);
  CRYPTO_set_dynlock_destroy_callback(nullptr);
  CRYPTO_set_locking_callback(nullptr);
  int count = CRYPTO_num_locks();
  for (int i = 0; i < count && i < lockCount; ++i) pthread_mutex_destroy(&lockTable[i]);
  free(lockTable);
  lockTable = nullptr;
  lockCount = 0;
  (void)CRYPTO_THREADID_set_callback(nullptr);
}
