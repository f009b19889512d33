// The stream tool's run: opens the input (RTSP URL or file), picks the best
// video stream and the best audio stream, makes the requested media writers
// and packet logs, then handles packets one at a time until the input ends
// or a limit (-nf, -ns) is reached, and finalises everything.
#ifndef QRVN_AVTOOL_STREAM_TOOL_H
#define QRVN_AVTOOL_STREAM_TOOL_H

#include "avtool/options.h"

namespace avtool {

// Exit status of the tool after a failure (the value -1 as a process sees it).
const int kExitFailure = 255;

// Runs the tool with checked options; 0 at the end of the input or a limit,
// kExitFailure after a logged error. Files opened before a failure are
// closed and writers finalised as at a normal end.
int runStreamTool(const AvtoolOptions& options);

}  // namespace avtool

#endif  // QRVN_AVTOOL_STREAM_TOOL_H
