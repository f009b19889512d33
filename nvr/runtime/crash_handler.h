// Crash reports: on SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS or SIGTRAP the
// handler writes one minidump file (mode 0600: it holds memory that may
// contain camera passwords) into a directory, calls a callback with the
// file's path and whether it was written, and lets the process die by the
// same signal.
//
// The handler runs on an alternate signal stack, so a stack overflow is
// still reported: the installing thread gets one from the handler, every
// AutoThread one of its own at its start (AutoSignalStack). Between the crash and the
// callback only async-signal-safe calls are made; the callback runs in the
// crashed thread after the file is complete and closed, and must itself be
// async-signal-safe. A crash of a second thread while a dump is written
// waits for that dump; the process then ends.
#ifndef QRVN_NVR_CRASH_HANDLER_H
#define QRVN_NVR_CRASH_HANDLER_H

#include <limits.h>
#include <signal.h>

#include <string>

// Where dumps go and, during a crash, the dump file's path.
class MinidumpDescriptor {
 public:
  explicit MinidumpDescriptor(const std::string& directory);
  // The directory the dump files are written into.
  const std::string& directory() const { return directory_; }
  // The path of the dump of the crash being reported; empty before a crash.
  const char* path() const { return path_; }

 private:
  friend class CrashHandler_impl;
  std::string directory_;
  char path_[PATH_MAX];
};

// Called in the crashed thread after the dump was written (or failed to
// be); succeeded tells which. The result is passed on and does not change
// how the process ends.
typedef bool (*MinidumpCallback)(const MinidumpDescriptor& descriptor, void* context,
                                 bool succeeded);

// An alternate signal stack for the calling thread while the object lives,
// so a crash signal can be handled after the thread's own stack is used up.
// Construct and destroy on the same thread; the destructor puts back the
// stack the thread had before (a sanitizer's, for example). A failure is
// logged and leaves the thread as it was.
class AutoSignalStack {
 public:
  AutoSignalStack();
  ~AutoSignalStack();
  AutoSignalStack(const AutoSignalStack&) = delete;
  AutoSignalStack& operator=(const AutoSignalStack&) = delete;

  bool isInstalled() const { return installed_; }

 private:
  void* memory_;  // owned mapping; null when none
  bool installed_;
  stack_t previous_;
};

class CrashHandler_impl;

// Installs the crash handler for the life of the object. One at a time per
// process; construct and destroy it on the main thread before other threads
// start and after they end.
class CrashHandler {
 public:
  // Installs the signal handlers and the alternate stack of the calling
  // thread. callback may be null; context is handed to it unchanged.
  CrashHandler(const MinidumpDescriptor& descriptor, MinidumpCallback callback, void* context);
  // Restores the signal handlers and alternate stack found at installation.
  ~CrashHandler();
  CrashHandler(const CrashHandler&) = delete;
  CrashHandler& operator=(const CrashHandler&) = delete;

  // False when the handler could not be installed (logged), for example
  // because another CrashHandler is installed.
  bool isInitialized() const;

 private:
  CrashHandler_impl* const impl_;
};

#endif  // QRVN_NVR_CRASH_HANDLER_H
