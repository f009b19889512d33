// Child processes of the daemon: clearing away stale instances of a program
// by a text in their command line, and owning one child at a time with
// optional capture of its standard output.
//
// Children get none of the daemon's descriptors besides standard input,
// output and error: everything from descriptor 3 up is closed between fork
// and exec. A child is killed (SIGKILL) when the thread that started it
// ends, the daemon's death included. A child that cannot change directory,
// redirect its output or exec reports the step through a close-on-exec
// status pipe, and the parent logs it, so the child takes no lock after the
// fork.
#ifndef QRVN_NVR_PROCESSMGR_H
#define QRVN_NVR_PROCESSMGR_H

#include <stdint.h>

#include <string>

// Sends SIGKILL to every process except the caller whose first command-line
// argument (the program as started) contains text. A process that ends
// before it is killed is skipped. Does not wait for the processes to end.
// 0, or -1 (logged) when /proc cannot be read or a kill is refused.
// Main thread during start-up.
int killProcessesByCmdline(const std::string& text);

// dir receives the directory of the running executable (from
// /proc/self/exe, without a final "/"), exePath (when given) the
// executable's own path. 0, or -1 when it cannot be read. Any thread.
int executableDirectory(std::string& dir, std::string* exePath = nullptr);

class ManagedProcess_impl;

// Owns one child process started from a path relative to the directory of
// the daemon's own executable. No lock: one thread at a time.
class ManagedProcess {
 public:
  // modulePath and moduleWorkingDir are relative to the executable's
  // directory; args is split at white space. flag is kept with the object
  // and does not change how the child starts. A failure to find the
  // executable's directory is fatal (logged, terminate flag set); start then
  // fails.
  ManagedProcess(const std::string& modulePath, const std::string& moduleWorkingDir,
                 const std::string& args, int flag);
  // Kills a running child (SIGKILL, then up to 1000 ms for it to end).
  ~ManagedProcess();
  ManagedProcess(const ManagedProcess&) = delete;
  ManagedProcess& operator=(const ManagedProcess&) = delete;

  // Starts the child unless one runs (then 0 and output untouched). With
  // output non-null, the child's standard output is collected until it
  // closes it, timeoutMs have passed or the daemon's stop is signaled
  // (stop_signal.h), and output is replaced with all bytes read; the child
  // may go on running. 0 once the child has exec'ed;
  // -1 (logged) when the program is not executable, the pipe or fork fails,
  // or the child could not change directory, redirect or exec.
  int start(std::string* output, int timeoutMs);
  // True while the child runs. waitMs 0 polls once; otherwise polls every
  // 50 ms until the child ends or more than waitMs have passed. A child
  // found ended is reaped and the pid becomes 0.
  bool isRunning(int waitMs);
  // SIGKILL to a running child. 0 when it ended (or none ran); -1 when it
  // still runs after 1000 ms (fatal report, pid kept).
  int kill();
  // The child's process id, 0 when there is none.
  int64_t getPid() const;
  // The flag given to the constructor.
  int getFlag() const;

 private:
  ManagedProcess_impl* const impl_;
};

#endif  // QRVN_NVR_PROCESSMGR_H
