// Captures what the process writes to standard output (the console log)
// while the object lives, so a test can read the lines that threads logged.
// On destruction the captured text is passed on to the real standard output,
// so failure messages written meanwhile are not lost. One capture at a time
// per process.
#ifndef QRVN_TESTS_SUPPORT_STDOUT_CAPTURE_H
#define QRVN_TESTS_SUPPORT_STDOUT_CAPTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace qrvntest {

class StdoutCapture {
 public:
  StdoutCapture() : path_(dir_.file("stdout")) {
    fflush(stdout);
    saved_ = dup(1);
    FILE* f = fopen(path_.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      fclose(f);
    }
  }
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far.
  std::string text() {
    fflush(stdout);
    return readFile(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::string captured = text();
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    fwrite(captured.data(), 1, captured.size(), stdout);
    fflush(stdout);
  }

  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace qrvntest

#endif  // QRVN_TESTS_SUPPORT_STDOUT_CAPTURE_H
