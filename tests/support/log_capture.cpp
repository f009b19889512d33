#include "tests/support/log_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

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

LogCapture::~LogCapture() {
  if (fileFd_ < 0) return;
  fflush(stdout);
  dup2(savedFd_, 1);
  close(savedFd_);
  close(fileFd_);
}

std::string LogCapture::text() {
  std::string text;
  if (fileFd_ < 0) return text;
  fflush(stdout);
  struct stat st;
  if (fstat(fileFd_, &st) != 0 || st.st_size <= 0) return text;
  text.resize(static_cast<size_t>(st.st_size));
  ssize_t n = pread(fileFd_, &text[0], text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

std::vector<std::string> errorMessages(const std::string& log) {
  static const std::regex kErrorLine(
      R"(##E \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \d{3,}:\d\d:\d\d:\d\d:\d{3} in [a-z0-9_/]+:\d+ (.*))");
  std::vector<std::string> messages;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    std::smatch m;
    messages.push_back(std::regex_match(line, m, kErrorLine) ? m[1].str() : "NOT AN ERROR LINE: " + line);
    pos = end + 1;
  }
  return messages;
}

}  // namespace qrvntest
