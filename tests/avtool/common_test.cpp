// The stream tool's logger: the error and warning blocks, and the colours of
// every kind of line, on a terminal and in a file alike.
#include "avtool/common.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/wait.h>

#include <functional>
#include <regex>

#include "tests/support/test_support.h"

namespace {

const char kWhite[] = "\x1b[1m\x1b[37m";
const char kRed[] = "\x1b[1m\x1b[31m";
const char kYellow[] = "\x1b[1m\x1b[33m";
const char kReset[] = "\x1b[0m";

TEST(AvtoolLoggerTest, BlockShowsMessageTimesFileAndLine) {
  EXPECT_EQ(
      "### Error: Couldn't open input video\n"
      "    local_time=2026-12-17.09:41:25\n"
      "    elapsed_time=000:00:01:01:500\n"
      "    file=avtool/stream_tool.cpp\n"
      "    line=107\n",
      avtool::errorBlock("Couldn't open input video", false, "2026-12-17.09:41:25", uptimeStringMs(61500),
                         "avtool/stream_tool.cpp", 107));
  EXPECT_EQ(0u, avtool::errorBlock("x", true, "t", "e", "f", 1).find("### Warning: x\n"));
}

TEST(AvtoolLoggerTest, LocalTimeHasAPointBetweenDateAndTime) {
  EXPECT_TRUE(std::regex_match(avtool::localTimeString(),
                               std::regex(R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d)")))
      << avtool::localTimeString();
}

// One line of each kind, written with the tool's settings.
int logOneOfEach() {
  avtool::useToolLogSettings();
  LOG_INFO("### Started processing input video packets");
  AVTOOL_WARN("Log file for audio specified, but no audio stream found in the source");
  AVTOOL_ERROR("av_read_frame IO error");
  return 0;
}

// Into a file and on a terminal alike: each kind of line in its colour,
// the reset after the line's own newline.
TEST(AvtoolLoggerTest, LinesAreColouredWhereverTheyGoAndEndWithTheReset) {
  qrvntest::TempDir tmp;
  const std::string outPath = tmp.file("out");
  const struct {
    const char* sink;
    std::function<int(std::string&)> run;
  } sinks[] = {
      {"file",
       [&](std::string& out) {
         const int status = qrvntest::runInChild(logOneOfEach, outPath);
         out = qrvntest::readFile(outPath);
         return status;
       }},
      {"terminal", [](std::string& out) { return qrvntest::runInChildOnTerminal(logOneOfEach, out); }},
  };
  for (const auto& s : sinks) {
    SCOPED_TRACE(s.sink);
    std::string out;
    const int status = s.run(out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string info = std::string(kWhite) + "### Started processing input video packets\n" + kReset;
    ASSERT_EQ(0u, out.find(info)) << out;
    const std::string rest = out.substr(info.size());
    const size_t warningEnd = rest.find(kReset);
    ASSERT_NE(std::string::npos, warningEnd) << rest;
    const std::string warning = rest.substr(0, warningEnd);
    const std::string error = rest.substr(warningEnd + strlen(kReset));

    ASSERT_EQ(0u, warning.find(kYellow)) << warning;
    EXPECT_TRUE(std::regex_match(
        warning.substr(strlen(kYellow)),
        std::regex(R"(### Warning: Log file for audio specified, but no audio stream found in the source\n)"
                   R"(    local_time=\S+\n    elapsed_time=\d{3}:\d\d:\d\d:\d\d:\d{3}\n)"
                   R"(    file=tests/avtool/common_test\.cpp\n    line=\d+\n)")))
        << warning;
    ASSERT_EQ(0u, error.find(std::string(kRed) + "### Error: av_read_frame IO error\n")) << error;
    EXPECT_EQ(error.size() - strlen(kReset), error.rfind(kReset)) << error;
  }
}

}  // namespace
