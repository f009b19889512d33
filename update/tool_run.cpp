// The child side does only async-signal-safe work between fork and exec
// (open, dup2, execvp, write, _exit), so the runner stays correct even if a
// caller one day has threads.
#include "update/tool_run.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nvr/runtime/auto_fd.h"

namespace {

const size_t kMaxLine = 511;

// Waits for pid, retrying interrupted waits; the raw wait status or -1.
int waitTool(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

// Writes a whole text to fd, ignoring failures (used for the child's last
// words only).
void writeAll(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) {
      text += n;
      left -= static_cast<size_t>(n);
    }
  }
}

// In the forked child: stdin and any discarded stream on /dev/null, the
// others on the given descriptors, then exec through PATH.
[[noreturn]] void execTool(char* const* argv, int outFd, int errFd) {
  int devNull = open("/dev/null", O_RDWR);
  if (devNull < 0) _exit(127);
  if (dup2(devNull, 0) < 0) _exit(127);
  if (dup2(outFd >= 0 ? outFd : devNull, 1) < 0) _exit(127);
  if (dup2(errFd >= 0 ? errFd : devNull, 2) < 0) _exit(127);
  if (devNull > 2) close(devNull);
  execvp(argv[0], argv);
  int err = errno;
  writeAll(2, "qrvn.update: cannot run ");
  writeAll(2, argv[0]);
  writeAll(2, ": ");
  writeAll(2, strerror(err));
  writeAll(2, "\n");
  _exit(127);
}

// Starts argv; the child's pid, or -1 with errno set.
pid_t startTool(const std::vector<std::string>& args, int outFd, int errFd) {
  if (args.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Built before fork: the child must not allocate.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) execTool(argv.data(), outFd, errFd);
  return pid;
}

}  // namespace

int runTool(const std::vector<std::string>& argv, int outFd, int errFd) {
  pid_t pid = startTool(argv, outFd, errFd);
  if (pid < 0) return -1;
  return waitTool(pid);
}

int runToolFirstLine(const std::vector<std::string>& argv, std::string& line, bool& gotLine, int& status) {
  line.clear();
  gotLine = false;
  status = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  AutoFd readEnd(fds[0]);
  AutoFd writeEnd(fds[1]);
  pid_t pid = startTool(argv, writeEnd.get(), -1);
  if (pid < 0) {
    int err = errno;
    readEnd.reset();
    writeEnd.reset();
    errno = err;
    return -1;
  }
  writeEnd.close();
  bool lineDone = false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(readEnd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    gotLine = true;
    for (ssize_t i = 0; i < n && !lineDone; ++i) {
      if (buf[i] == '\n' || line.size() >= kMaxLine) {
        lineDone = true;
      } else {
        line.push_back(buf[i]);
      }
    }
  }
  status = waitTool(pid);
  return 0;
}
