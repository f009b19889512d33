// killProcessesByCmdline scans /proc once; ManagedProcess forks and execs one
// child at a time.
//
// The daemon is multi-threaded when it forks, so between fork and exec the
// child makes only async-signal-safe system calls: no logger, no allocation.
// It reports a failed step by writing a fixed record into a close-on-exec
// status pipe; the parent reads that pipe until end of file (the exec
// succeeded) or a record (it did not) and writes the log line itself.
//
// Children end with the daemon: each gets SIGKILL as its parent-death
// signal, so a daemon that crashes or is killed leaves no media server or
// discovery tool behind. The signal follows the thread that forked: the
// media server is started on the main thread, which lives as long as the
// process; a discovery tool lives only as long as its job on a worker.
#include "nvr/runtime/processmgr.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/stop_signal.h"

namespace {

// Budget for the child to reach exec or report why it could not.
const int kExecReportBudgetMs = 5000;
const int kKillWaitMs = 1000;
const int kRunningPollMs = 50;
const int kKillPollMs = 2;
// Slice of the output wait between two looks at the daemon's stop.
const int kStopCheckMs = 50;

class AutoDir {
 public:
  explicit AutoDir(DIR* dir) : dir_(dir) {}
  ~AutoDir() {
    if (dir_) closedir(dir_);
  }
  AutoDir(const AutoDir&) = delete;
  AutoDir& operator=(const AutoDir&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Opens a pipe whose both ends are close-on-exec. 0 or -1.
int closeOnExecPipe(AutoFd& readEnd, AutoFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return 0;
}

// What the child writes into the status pipe when a step before exec fails.
enum ChildStage { kStageChdir = 1, kStageDup2 = 2, kStageExec = 3, kStageDeathSignal = 4 };
struct ChildFailure {
  int stage;
  int result;
  int error;
};

// Child side, async-signal-safe: report the failed step and leave.
[[noreturn]] void childFail(int statusFd, int stage, int result) {
  ChildFailure failure = {stage, result, errno};
  ssize_t ignored = ::write(statusFd, &failure, sizeof(failure));
  (void)ignored;
  _exit(-1);  // seen as exit status 255
}

// Child side: closes every descriptor from 3 up except keep.
void closeInheritedFds(int keep, int maxFd) {
#ifdef SYS_close_range
  bool done = true;
  if (keep > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0)
    done = false;
  if (done && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0)
    done = false;
  if (done) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace

int killProcessesByCmdline(const std::string& text) {
  if (text.empty()) {
    // An empty text is found in every command line: refuse to kill them all.
    LOG_ERROR("Empty command-line text, no process terminated");
    return -1;
  }
  AutoDir proc(opendir("/proc"));
  if (proc.get() == nullptr) {
    LOG_ERROR("Failed to open /proc for reading");
    return -1;
  }
  const long self = static_cast<long>(getpid());
  while (struct dirent* entry = readdir(proc.get())) {
    if (!allDigits(entry->d_name)) continue;
    long pid = strtol(entry->d_name, nullptr, 10);
    char path[512];
    snprintf(path, sizeof(path), "/proc/%ld/cmdline", pid);
    AutoFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;  // ended meanwhile
    char cmdline[512];
    ssize_t n = ::read(fd.get(), cmdline, sizeof(cmdline) - 1);
    if (n <= 0) continue;  // kernel threads and zombies have none
    cmdline[n] = '\0';
    // Arguments are separated by zero bytes: the search sees the program
    // name as it was started, not a file name given to it.
    if (strstr(cmdline, text.c_str()) == nullptr) continue;
    if (pid == self) {
      LOG_INFO("[PROCMGR] Skipping self process id=" << pid);
      continue;
    }
    LOG_INFO("[PROCMGR] Terminating process " << cmdline << ", id=" << pid);
    // ESRCH: the process ended between the scan and the kill, as wanted.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) {
      const int err = errno;
      LOG_ERROR("Failed to terminate zomby evostream process - please do it yourself, errno="
                << err);
      return -1;
    }
  }
  return 0;
}

int executableDirectory(std::string& dir, std::string* exePath) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return -1;
  std::string path(exe, static_cast<size_t>(n));
  size_t cut = path.find_last_of('/');
  dir = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
  if (exePath) exePath->swap(path);
  return 0;
}

class ManagedProcess_impl {
 public:
  ManagedProcess_impl(const std::string& modulePath, const std::string& moduleWorkingDir,
                      const std::string& args, int flag);
  ~ManagedProcess_impl() { kill(); }

  int start(std::string* output, int timeoutMs);
  bool isRunning(int waitMs);
  int kill();
  int64_t getPid() const { return pid_; }
  int getFlag() const { return flag_; }

 private:
  // Parent side: waits for the child's exec; 0 when it exec'ed (or gave no
  // word within the budget), -1 after logging the step it reported.
  int awaitExec(int statusFd);
  void collectOutput(int fd, int timeoutMs, std::string& output);

  const std::string modulePath_;
  const std::string moduleWorkingDir_;
  const std::string moduleArgs_;
  std::string moduleFullPath_;
  std::string moduleWorkingDirFullPath_;
  int32_t pid_ = 0;
  std::string programName_;
  std::vector<std::string> argWords_;
  std::vector<char*> argv_;  // points into programName_ and argWords_
  const int flag_;
};

ManagedProcess_impl::ManagedProcess_impl(const std::string& modulePath,
                                         const std::string& moduleWorkingDir,
                                         const std::string& args, int flag)
    : modulePath_(modulePath), moduleWorkingDir_(moduleWorkingDir), moduleArgs_(args), flag_(flag) {
  std::string exeDir, exePath;
  if (executableDirectory(exeDir, &exePath) != 0) {
    LOG_FATAL("readlink /proc/self/exe failure");
    return;
  }
  std::string dir = exeDir + "/";
  moduleFullPath_ = dir + modulePath_;
  moduleWorkingDirFullPath_ = dir + moduleWorkingDir_;
  LOG_INFO("[PROCMGR] curProcessFullPath=" << exePath);
  LOG_INFO("[PROCMGR] moduleFullPath=" << moduleFullPath_);
  LOG_INFO("[PROCMGR] moduleWorkingDirFullPath=" << moduleWorkingDirFullPath_);
  LOG_INFO("[PROCMGR] moduleArgs=" << moduleArgs_);

  size_t nameAt = modulePath_.find_last_of("/\\");
  programName_ = nameAt == std::string::npos ? modulePath_ : modulePath_.substr(nameAt + 1);
  argWords_ = splitString(moduleArgs_, " \t\r\n\v\f");
  argv_.push_back(&programName_[0]);
  for (std::string& word : argWords_) argv_.push_back(&word[0]);
  argv_.push_back(nullptr);
}

int ManagedProcess_impl::start(std::string* output, int timeoutMs) {
  if (isRunning(0)) return 0;
  // Check the file that exec will run, not the same path under whatever the
  // daemon's working directory happens to be.
  if (argv_.empty() || ::access(moduleFullPath_.c_str(), X_OK) != 0) {
    LOG_ERROR("Executable file (" << modulePath_ << ") attributes are incorrect");
    return -1;
  }
  AutoFd outRead, outWrite, statusRead, statusWrite;
  if ((output != nullptr && closeOnExecPipe(outRead, outWrite) != 0) ||
      closeOnExecPipe(statusRead, statusWrite) != 0) {
    LOG_ERROR("Failed to create pipes");
    return -1;
  }
  struct rlimit files;
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                        ? static_cast<int>(files.rlim_cur)
                        : 65536;
  const char* workDir = moduleWorkingDirFullPath_.c_str();
  const char* program = moduleFullPath_.c_str();
  char* const* argv = argv_.data();
  const pid_t parent = ::getpid();

  pid_t child = ::fork();
  if (child < 0) {
    LOG_ERROR("Fork failed");
    return -1;
  }
  if (child == 0) {
    // Async-signal-safe calls only until exec.
    // A child must not outlive the daemon (a crash or SIGKILL runs no
    // teardown): the kernel kills it when the forking thread ends. The
    // daemon may have died before the signal was set: then leave at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(statusWrite.get(), kStageDeathSignal, -1);
    if (::getppid() != parent) _exit(-1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);  // the daemon ignores it; its children should not
    int res = ::chdir(workDir);
    if (res != 0) childFail(statusWrite.get(), kStageChdir, res);
    if (outWrite.get() >= 0) {
      if (::dup2(outWrite.get(), STDOUT_FILENO) < 0) childFail(statusWrite.get(), kStageDup2, -1);
      if (outWrite.get() == STDOUT_FILENO) ::fcntl(STDOUT_FILENO, F_SETFD, 0);
    }
    closeInheritedFds(statusWrite.get(), maxFd);
    res = ::execv(program, argv);
    childFail(statusWrite.get(), kStageExec, res);
  }

  pid_ = child;
  outWrite.reset();
  statusWrite.reset();
  if (awaitExec(statusRead.get()) != 0) return -1;
  if (output == nullptr) return 0;
  std::string collected;
  collectOutput(outRead.get(), timeoutMs, collected);
  output->swap(collected);
  return 0;
}

int ManagedProcess_impl::awaitExec(int statusFd) {
  ChildFailure failure;
  size_t got = 0;
  Deadline deadline(kExecReportBudgetMs);
  while (got < sizeof(failure)) {
    struct pollfd pfd = {statusFd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, deadline.remainingMs());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;  // no word in time: take it as started
    ssize_t n = ::read(statusFd, reinterpret_cast<char*>(&failure) + got, sizeof(failure) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof(failure)) return 0;  // end of file: the exec closed the pipe
  switch (failure.stage) {
    case kStageChdir:
      LOG_ERROR("Failed to change directory, res=" << failure.result << ", errno=" << failure.error);
      break;
    case kStageDup2:
      LOG_ERROR("Failed to dup2 stdout pipe, res=" << failure.result);
      break;
    case kStageDeathSignal:
      LOG_ERROR("Failed to set parent-death signal, errno=" << failure.error);
      break;
    default:
      LOG_ERROR("Exec failed, res=" << failure.result);
      break;
  }
  kill();  // the child is leaving by itself; this reaps it
  return -1;
}

void ManagedProcess_impl::collectOutput(int fd, int timeoutMs, std::string& output) {
  Deadline deadline(timeoutMs);
  char buf[16384];
  for (;;) {
    // A pipe cannot be shut down at the daemon's stop: the wait is cut into
    // slices, and the stop ends it between two.
    if (isStopSignaled()) return;
    struct pollfd pfd = {fd, POLLIN, 0};
    int left = deadline.remainingMs();
    int ready = ::poll(&pfd, 1, left < kStopCheckMs ? left : kStopCheckMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && left > kStopCheckMs) continue;
    if (ready <= 0) return;  // time-out or poll failure
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of file or read error
    output.append(buf, static_cast<size_t>(n));
    if (deadline.expired()) return;
  }
}

bool ManagedProcess_impl::isRunning(int waitMs) {
  if (pid_ == 0) return false;
  Deadline deadline(waitMs);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) {
      // Ended and now reaped, or no longer our child at all.
      pid_ = 0;
      return false;
    }
    int left = deadline.remainingMs();
    if (waitMs <= 0 || left == 0) return true;
    sleepMs(left < kRunningPollMs ? left : kRunningPollMs);
  }
}

int ManagedProcess_impl::kill() {
  if (!isRunning(0)) return 0;
  ::kill(pid_, SIGKILL);
  // A killed child is gone within milliseconds: looked at often, so that the
  // daemon's shutdown does not sit out a whole running-poll period.
  Deadline deadline(kKillWaitMs);
  while (isRunning(0)) {
    if (deadline.expired()) {
      LOG_FATAL("Couldn't kill pid=" << pid_);
      return -1;
    }
    sleepMs(kKillPollMs);
  }
  pid_ = 0;
  return 0;
}

ManagedProcess::ManagedProcess(const std::string& modulePath, const std::string& moduleWorkingDir,
                               const std::string& args, int flag)
    : impl_(new ManagedProcess_impl(modulePath, moduleWorkingDir, args, flag)) {}

ManagedProcess::~ManagedProcess() { delete impl_; }

int ManagedProcess::start(std::string* output, int timeoutMs) {
  return impl_->start(output, timeoutMs);
}

bool ManagedProcess::isRunning(int waitMs) { return impl_->isRunning(waitMs); }

int ManagedProcess::kill() { return impl_->kill(); }

int64_t ManagedProcess::getPid() const { return impl_->getPid(); }

int ManagedProcess::getFlag() const { return impl_->getFlag(); }
