// Test side of the media server stand-in (the program evostreamms): its
// config.lua template, starting it the way the daemon does, and its control
// endpoints. Port 7777 is fixed, so every user runs in private namespaces
// (QRVN_IN_PRIVATE_NAMESPACES). The program must sit next to the test
// executable (the build links it there), since the daemon starts it from its
// own directory.
#ifndef QRVN_TESTS_SIM_SIM_EVOSTREAM_H
#define QRVN_TESTS_SIM_SIM_EVOSTREAM_H

#include <jansson.h>

#include <memory>
#include <string>
#include <vector>

class ManagedProcess;

namespace qrvntest {

// Owner of one JSON value.
using JsonPtr = std::unique_ptr<json_t, void (*)(json_t*)>;

// Writes dir/config.lua.template naming the log and configuration
// directories by their placeholders, followed by extraLines (start-up
// switches such as  simBuild = "1679"). false on failure.
bool writeEvostreamTemplate(const std::string& dir, const std::string& extraLines = "");

// GET http://127.0.0.1:7777/<path>; the parsed reply, or null when there is
// no JSON answer within 10 s.
JsonPtr simEvostreamGet(const std::string& path);
// Sets the reply fault of command (mode "none" clears). true when accepted.
bool simEvostreamFail(const std::string& command, const std::string& mode);
// The calls received so far with command name (all but "version", which
// start-up and keep-alive send, when empty), as "command params" lines in
// order.
std::vector<std::string> simEvostreamCalls(const std::string& command = "");
// Live configurations: {"pull": [...], "hls": [...], "record": [...]}.
JsonPtr simEvostreamConfigs();
// Number of live configurations of all kinds; -1 when unreachable.
int simEvostreamConfigCount();

// The stand-in started directly (attach mode): config.lua in dir (from the
// template with dir as log and configuration directory), waited for until it
// answers (unless it is meant not to).
class SimEvostream {
 public:
  SimEvostream();
  ~SimEvostream();
  SimEvostream(const SimEvostream&) = delete;
  SimEvostream& operator=(const SimEvostream&) = delete;
  // Starts the stand-in; with waitReady, returns true once it answers.
  bool start(const std::string& dir, const std::string& extraLines = "", bool waitReady = true);
  // Kills it (SIGKILL) and waits for the end.
  void stop();
  bool isRunning();

 private:
  std::unique_ptr<ManagedProcess> process_;
};

}  // namespace qrvntest

#endif  // QRVN_TESTS_SIM_SIM_EVOSTREAM_H
