#include "avtool/common.h"

#include <sstream>

namespace avtool {

void useToolLogSettings() {
  logToConsole = true;
  // Always in colour, into a file or a pipe too: whoever reads the tool's
  // output gets the same bytes wherever it goes.
  logColours = true;
  teeEnabled = false;
}

std::string localTimeString() {
  // The shared text, "%Y-%m-%d %X", with a point in place of the blank.
  std::string text = ::localTimeString();
  size_t blank = text.find(' ');
  if (blank != std::string::npos) text[blank] = '.';
  return text;
}

std::string errorBlock(const std::string& message, bool isWarning, const std::string& localTime,
                       const std::string& elapsed, const char* sourceFile, int lineNumber) {
  std::ostringstream os;
  os << "### " << (isWarning ? "Warning: " : "Error: ") << message << '\n'
     << "    local_time=" << localTime << '\n'
     << "    elapsed_time=" << elapsed << '\n'
     << "    file=" << sourceFile << '\n'
     << "    line=" << lineNumber << '\n';
  return os.str();
}

void logError(const std::string& message, bool isWarning, const char* sourceFile, int lineNumber) {
  logWrite(errorBlock(message, isWarning, localTimeString(), uptimeString(processStartStamp), sourceFile,
                      lineNumber),
           isWarning ? kLogWarning : kLogError);
}

}  // namespace avtool
