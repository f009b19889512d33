// qrvn.avtool: dumps an H.264 RTSP source or media file packet by packet
// into optional packet logs, repairs time stamps on request and copies the
// streams into media files. Messages go to standard output in colour; packet
// lines only ever go to the log files. Exit status 0 at the end of the input,
// a limit or after the usage text, 255 after an error.
#include "avtool/common.h"
#include "avtool/options.h"
#include "avtool/stream_tool.h"

int main(int argc, char** argv) {
  avtool::useToolLogSettings();
  if (avtool::wantsUsage(argc, argv)) {
    logWrite(avtool::usageText(), kLogInfo);
    return 0;
  }
  avtool::AvtoolOptions options;
  if (avtool::parseOptions(argc, argv, options) != 0) return avtool::kExitFailure;
  return avtool::runStreamTool(options);
}
