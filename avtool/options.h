// The stream tool's command line: options in pairs ("-i <source>", "-nf 100",
// ...), read from the first argument on, the last value of a repeated option
// winning and an odd trailing option ignored; then the checks and the output
// type that the media file names imply.
#ifndef QRVN_AVTOOL_OPTIONS_H
#define QRVN_AVTOOL_OPTIONS_H

#include <string>

namespace avtool {

// Repair is off unless asked for: the tool's packet logs and media files stay
// as read by default. The usage text shows this value.
const int kDefaultFix = 0;

// A path option and whether it was given (an empty path given is an error
// of its own, not an absent option).
struct PathOption {
  std::string path;
  bool given = false;
};

struct AvtoolOptions {
  std::string input;      // -i: RTSP URL or file path, handed to the library as is
  bool inputGiven = false;
  int frameLimit = 0;     // -nf: stop once more video packets than this were handled
  bool frameLimitGiven = false;
  int secondsLimit = 0;   // -ns: stop once a stream's time passed this
  bool secondsLimitGiven = false;
  PathOption mediaAv;     // -mav, -ma, -mv: media files
  PathOption mediaAudio;
  PathOption mediaVideo;
  PathOption logAv;       // -lav, -la, -lv: packet logs
  PathOption logAudio;
  PathOption logVideo;
  int fix = kDefaultFix;  // -fix: 1 repairs time stamps and drops video before the first key frame
  int verbose = 0;        // -v: non-zero turns on the library's debug log and the format dump
  // Derived by parseOptions: the extension of -mav, or of -mv when given;
  // the AAC filter is on when it is exactly "mp4".
  std::string outputType;
  bool aacFilter = false;
};

// The usage text, one information message.
std::string usageText();

// True when the command line asks only for the usage text: no argument, or
// "-h" / "--help" alone.
bool wantsUsage(int argc, const char* const* argv);

// Reads and checks the options and derives the output type, logging
// "### Output type=" and the AAC filter's message as they are decided.
// 0, or -1 after logging the error of the first failed check.
int parseOptions(int argc, const char* const* argv, AvtoolOptions& options);

}  // namespace avtool

#endif  // QRVN_AVTOOL_OPTIONS_H
