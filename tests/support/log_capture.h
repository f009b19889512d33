// Captures what the logger writes to standard output during a stretch of a
// test, so the test can check the exact messages a unit logs.
#ifndef QRVN_TESTS_SUPPORT_LOG_CAPTURE_H
#define QRVN_TESTS_SUPPORT_LOG_CAPTURE_H

#include <string>

namespace qrvntest {

// Redirects file descriptor 1 to a temporary file from construction until
// text() or destruction. Not thread-safe; one capture at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture (first call) and returns everything written meanwhile.
  std::string text();

 private:
  void stop();

  int savedFd_;
  int fileFd_;
  std::string text_;
};

}  // namespace qrvntest

#endif  // QRVN_TESTS_SUPPORT_LOG_CAPTURE_H
