// Captures what the process writes to standard output (the console log)
// while the object lives, so a test can check the exact lines that units and
// their threads logged.
#ifndef QRVN_TESTS_SUPPORT_LOG_CAPTURE_H
#define QRVN_TESTS_SUPPORT_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace qrvntest {

// Redirects file descriptor 1 to an unlinked temporary file from construction
// to destruction. One capture at a time per process; text() may be called
// from the test thread while other threads log.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far; the capture goes on.
  std::string text();

 private:
  int savedFd_;
  int fileFd_;
};

// The messages of a log's lines, in order, each of which must be an error
// line of the logger ("##E <date> <time> <uptime> in <unit>:<line> <message>");
// any other line comes back as "NOT AN ERROR LINE: " + the line.
std::vector<std::string> errorMessages(const std::string& log);

}  // namespace qrvntest

#endif  // QRVN_TESTS_SUPPORT_LOG_CAPTURE_H
