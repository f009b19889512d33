#include "tests/support/log_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace qrvntest {

LogCapture::LogCapture() : savedFd_(-1), fileFd_(-1) {
  char path[] = "/tmp/qrvn-logcapture-XXXXXX";
  fileFd_ = mkstemp(path);
  if (fileFd_ < 0) return;
  unlink(path);
  fflush(stdout);
  savedFd_ = dup(1);
  if (savedFd_ < 0 || dup2(fileFd_, 1) < 0) {
    close(fileFd_);
    fileFd_ = -1;
  }
}

LogCapture::~LogCapture() { stop(); }

void LogCapture::stop() {
  if (fileFd_ < 0) return;
  fflush(stdout);
  dup2(savedFd_, 1);
  close(savedFd_);
  off_t size = lseek(fileFd_, 0, SEEK_END);
  if (size > 0) {
    text_.resize(size_t(size));
    ssize_t n = pread(fileFd_, &text_[0], text_.size(), 0);
    text_.resize(n > 0 ? size_t(n) : 0);
  }
  close(fileFd_);
  fileFd_ = -1;
}

std::string LogCapture::text() {
  stop();
  return text_;
}

}  // namespace qrvntest
