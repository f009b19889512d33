#include "tests/sim/rtsp_source.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"

#ifndef QRVN_SIM_RTSP_SOURCE_SCRIPT
#error "QRVN_SIM_RTSP_SOURCE_SCRIPT must name rtsp_source.py"
#endif

namespace qrvnsim {

namespace {
const char* const kPython = "/usr/bin/python3";
}

RtspSource::~RtspSource() { stop(); }

int RtspSource::start(const std::string& mediaFile, bool withAudio, std::string& err, int budgetMs) {
  if (pid_ > 0) {
    err = "already started";
    return -1;
  }
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    err = "pipe failed";
    return -1;
  }
  AutoFd inRead(in[0]);
  stdin_.reset(in[1]);
  if (pipe2(out, O_CLOEXEC) != 0) {
    err = "pipe failed";
    return -1;
  }
  AutoFd outRead(out[0]);
  AutoFd outWrite(out[1]);

  pid_t pid = fork();
  if (pid < 0) {
    err = "fork failed";
    stdin_.reset();
    return -1;
  }
  if (pid == 0) {
    dup2(inRead.get(), 0);
    dup2(outWrite.get(), 1);
    const char* argv[] = {kPython, QRVN_SIM_RTSP_SOURCE_SCRIPT, mediaFile.c_str(),
                          withAudio ? nullptr : "--no-audio", nullptr};
    execv(kPython, const_cast<char* const*>(argv));
    _exit(127);
  }
  pid_ = pid;
  inRead.reset();
  outWrite.reset();

  // The server prints "port=<n>\n" once it listens.
  std::string text;
  Deadline deadline(budgetMs);
  while (text.find('\n') == std::string::npos) {
    struct pollfd p = {outRead.get(), POLLIN, 0};
    int n = poll(&p, 1, deadline.remainingMs());
    if (n <= 0) {
      err = "the RTSP server did not report its port in time";
      stop();
      return -1;
    }
    char buf[64];
    ssize_t got = read(outRead.get(), buf, sizeof(buf));
    if (got <= 0) {
      err = "the RTSP server ended before listening";
      stop();
      return -1;
    }
    text.append(buf, static_cast<size_t>(got));
  }
  if (text.compare(0, 5, "port=") != 0 || (port_ = atoi(text.c_str() + 5)) <= 0) {
    err = "unexpected output of the RTSP server: " + text;
    stop();
    return -1;
  }
  return 0;
}

int RtspSource::pause() { return pid_ > 0 ? kill(pid_, SIGSTOP) : -1; }

int RtspSource::resume() { return pid_ > 0 ? kill(pid_, SIGCONT) : -1; }

void RtspSource::stop() {
  stdin_.reset();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  port_ = 0;
}

std::string RtspSource::url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/stream"; }

}  // namespace qrvnsim
