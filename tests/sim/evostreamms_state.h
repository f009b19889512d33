// State of the media server stand-in: the pulls, HLS outputs and recordings
// it holds by config id, and the answers of its API commands.
//
// The stand-in is written without any of the daemon's code (its own Base64
// decoder and pair parser), so a fault in the daemon's encoding cannot hide
// behind the same fault here.
#ifndef QRVN_TESTS_SIM_EVOSTREAMMS_STATE_H
#define QRVN_TESTS_SIM_EVOSTREAMMS_STATE_H

#include <jansson.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace simems {

// Standard Base64 with "=" padding; false for a length that is not a
// multiple of 4 or a byte outside the alphabet.
bool decodeBase64(const std::string& text, std::string& out);

// Splits a parameter text into name=value pairs at blanks that are not
// escaped by a backslash; "\ " in a value becomes a blank. False for a
// token without "=".
bool parsePairs(const std::string& text, std::map<std::string, std::string>& pairs);

// One pull, HLS output or recording.
struct Config {
  int32_t configId = 0;
  std::string kind;  // "pull", "hls" or "record"
  std::string localStreamName;
  int32_t uniqueId = 0;  // the stream's id in listStreams
  std::map<std::string, std::string> params;  // as received
  double startedMs = 0;  // monotonic
};

// What one command answers: status "SUCCESS" with data, or another status
// with a description.
struct Answer {
  std::string status = "SUCCESS";
  std::string description;
  json_t* data = nullptr;  // owned reference, may be null
};

class EmsState {
 public:
  EmsState();
  ~EmsState();
  EmsState(const EmsState&) = delete;
  EmsState& operator=(const EmsState&) = delete;

  // Runs command with its pairs and fills answer. build is the text
  // "version" reports.
  void handle(const std::string& command, const std::map<std::string, std::string>& pairs,
              const std::string& build, Answer& answer);
  // {"pull": [...], "hls": [...], "record": [...]}: every live config with
  // its id, stream name and parameters. New reference.
  json_t* configsJson() const;
  // Anomalies a test should see (a second pull of one stream name).
  const std::vector<std::string>& flags() const { return flags_; }
  void clearFlags() { flags_.clear(); }
  const std::map<int32_t, Config>& configs() const { return configs_; }
  // Puts back configurations taken from configs() earlier (ids handed out
  // meanwhile are not reused).
  void restore(const std::map<int32_t, Config>& configs);
  // Called after every change of the configurations.
  void setOnChange(void (*callback)(const EmsState&)) { onChange_ = callback; }

 private:
  void pullStream(const std::map<std::string, std::string>& pairs, Answer& answer);
  void output(const char* kind, const char* nameKey, const std::map<std::string, std::string>& pairs,
              Answer& answer);
  void remove(const std::map<std::string, std::string>& pairs, Answer& answer);
  json_t* listStreams() const;
  json_t* listConfigs() const;
  const Config* findPull(const std::string& name) const;
  void changed();

  int32_t nextConfigId_ = 1;
  int32_t nextUniqueId_ = 100;
  std::map<int32_t, Config> configs_;
  std::vector<std::string> flags_;
  void (*onChange_)(const EmsState&) = nullptr;
};

}  // namespace simems

#endif  // QRVN_TESTS_SIM_EVOSTREAMMS_STATE_H
