// The system's SSH layer over libssh2 in non-blocking mode: library set-up,
// sockets and sessions (libssh2_session.h), channels, remote commands and SCP
// (libssh2_channel.h), SFTP (libssh2_sftp.h). Every step is bounded by a
// budget in milliseconds, so a camera that stops answering costs at most the
// budget of the step that waits on it.
//
// This header holds the process-wide set-up, run once by a program's start-up
// routine before any other thread uses the layer: libssh2's initialisation
// and OpenSSL's thread callbacks, each with its clean-up. The callers keep
// the initialised flag for the clean-up and look only at the ok flag.
#ifndef QRVN_NVR_LIBSSH2_API_H
#define QRVN_NVR_LIBSSH2_API_H

#include <openssl/crypto.h>

#include "nvr/ssh/libssh2_channel.h"
#include "nvr/ssh/libssh2_session.h"
#include "nvr/ssh/libssh2_sftp.h"

// libssh2_init(0). Both flags true on success; otherwise logs
// "LibSSH2 initialization failure, res=" + result and leaves them false.
void initLibssh2(bool& initialized, bool& ok);
// libssh2_exit() when initialized is true; nothing otherwise.
void cleanupLibssh2(bool initialized);

// Installs OpenSSL's thread-id, locking and dynamic-lock callbacks over a
// table of CRYPTO_num_locks() mutexes. OpenSSL 1.1 and later lock by
// themselves and ignore the callbacks: the call then succeeds trivially.
// A table that cannot be allocated logs "OpenSSL threading initialization
// failure" and leaves both flags false. The daemon calls it; the firmware
// tool does not.
void initOpenSslThreading(bool& initialized, bool& ok);
// Removes the callbacks and destroys the table when initialized is true.
void cleanupOpenSslThreading(bool initialized);

// The callbacks OpenSSL calls; exposed for initOpenSslThreading and tests.
struct CRYPTO_dynlock_value;
void openssl_threadid_cb(CRYPTO_THREADID* id);
// Locks element n of the table when mode has CRYPTO_LOCK, else unlocks it
// when mode has CRYPTO_UNLOCK.
void openssl_locking_cb(int mode, int n, const char* file, int line);
// A heap mutex; null (after logging "openssl_dynlock_create_cb failure")
// when out of memory.
struct CRYPTO_dynlock_value* openssl_dynlock_create_cb(const char* file, int line);
void openssl_dynlock_lock_cb(int mode, struct CRYPTO_dynlock_value* lock, const char* file, int line);
void openssl_dynlock_destroy_cb(struct CRYPTO_dynlock_value* lock, const char* file, int line);

#endif  // QRVN_NVR_LIBSSH2_API_H
