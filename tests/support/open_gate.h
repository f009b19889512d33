// Holds the opens of one file through a fanotify permission mark, so that a
// test sees the moment a program reaches the file and keeps that program
// there until the gate ends: then every held open goes on, and no later one
// waits. Root only.
#ifndef QRVN_TESTS_SUPPORT_OPEN_GATE_H
#define QRVN_TESTS_SUPPORT_OPEN_GATE_H

#include <memory>
#include <string>
#include <vector>

#include "nvr/runtime/auto_fd.h"

namespace qrvntest {

class OpenGate {
 public:
  // Marks the existing file at path; every open of it from now on waits.
  explicit OpenGate(const std::string& path);
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // Whether the mark is in place.
  bool isInitialized() const { return initialized_; }
  // Waits at most budgetMs for opens of the file and holds them: true when
  // at least one came, false when none did.
  bool awaitOpen(int budgetMs);

 private:
  AutoFd group_;  // closing it answers the held opens with "allow"
  bool initialized_ = false;
  std::vector<std::unique_ptr<AutoFd>> held_;  // the events' own descriptors
};

}  // namespace qrvntest

#endif  // QRVN_TESTS_SUPPORT_OPEN_GATE_H
