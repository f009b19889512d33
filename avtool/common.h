// The stream tool's logger. The tool writes its messages to standard output,
// always in colour, through the shared logWrite (console on, no tee file);
// what differs from the daemon is the shape of errors and warnings: a block
// of indented lines instead of one line, with the wall-clock time written as
// "%Y-%m-%d.%X". The tool has one thread, so nothing here needs a lock beyond
// what logWrite already takes.
#ifndef QRVN_AVTOOL_COMMON_H
#define QRVN_AVTOOL_COMMON_H

#include <string>

#include "nvr/runtime/common.h"

namespace avtool {

// Turns colour on for every later line, whatever standard output is;
// called first thing by the tool.
void useToolLogSettings();

// The local time of now as "%Y-%m-%d.%X".
std::string localTimeString();

// The error (isWarning false) or warning block as logError writes it, with
// the given time texts: "### Error: <message>" or "### Warning: <message>",
// then "    local_time=", "    elapsed_time=", "    file=", "    line=" lines.
std::string errorBlock(const std::string& message, bool isWarning, const std::string& localTime,
                       const std::string& elapsed, const char* sourceFile, int lineNumber);

// Writes the block for now (elapsed time from the process start) in red for
// an error, yellow for a warning.
void logError(const std::string& message, bool isWarning, const char* sourceFile, int lineNumber);

}  // namespace avtool

// The tool's error and warning macros; the argument is a stream expression.
// Information lines use LOG_INFO of the shared logger. The source file is
// named with its extension, as the tool's blocks show it.
#define AVTOOL_ERROR(expr)                                                 \
  do {                                                                     \
    QRVN_LOG_BUILD_(avtoolLogOs_, expr);                                   \
    avtool::logError(avtoolLogOs_.str(), false, QRVN_UNIT ".cpp", __LINE__); \
  } while (0)
#define AVTOOL_WARN(expr)                                                  \
  do {                                                                     \
    QRVN_LOG_BUILD_(avtoolLogOs_, expr);                                   \
    avtool::logError(avtoolLogOs_.str(), true, QRVN_UNIT ".cpp", __LINE__); \
  } while (0)

#endif  // QRVN_AVTOOL_COMMON_H
