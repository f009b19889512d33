// The stream tool's command line: pairs, checks, the output type and the AAC
// filter switch, with the exact messages the checks log.
#include "avtool/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using Words = std::vector<std::string>;

struct Parsed {
  int rc = 0;
  avtool::AvtoolOptions options;
  std::string log;
};

Parsed parse(const Words& args) {
  std::vector<const char*> argv = {"qrvn.avtool"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  Parsed p;
  qrvntest::LogCapture capture;
  p.rc = avtool::parseOptions(static_cast<int>(argv.size()), argv.data(), p.options);
  p.log = capture.text();
  return p;
}

// The message of the one error block in log, "" when there is none.
std::string errorOf(const std::string& log) {
  size_t at = log.find("### Error: ");
  if (at == std::string::npos) return "";
  size_t end = log.find('\n', at);
  return log.substr(at + 11, end - at - 11);
}

TEST(AvtoolOptionsTest, RefusedCommandLinesLogTheirError) {
  const std::string fatal = " ALL THREADS SIGNALED TO TERMINATE";
  struct Case {
    Words args;
    std::string error;
  } cases[] = {
      {{"-i"}, "-i option must be specified" + fatal},
      {{"-nf", "5"}, "-i option must be specified" + fatal},
      {{"-i", "in.mp4", "-x", "1"}, "Unrecognized option: -x" + fatal},
      {{"-i", "in.mp4", "-I", "in.mp4"}, "Unrecognized option: -I" + fatal},
      {{"-i", "in.mp4", "-nf", "0"}, "-nf option must be positive if specified" + fatal},
      {{"-i", "in.mp4", "-nf", "many"}, "-nf option must be positive if specified" + fatal},
      {{"-i", "in.mp4", "-ns", "0"}, "-ns option must be positive if specified" + fatal},
      {{"-i", "in.mp4", "-fix", "2"}, "-fix option must be either 0 or 1" + fatal},
      {{"-i", "in.mp4", "-fix", "-1"}, "-fix option must be either 0 or 1" + fatal},
      {{"-i", "in.mp4", "-mav", "out"}, "Failed to resolve -mav argument extension"},
      {{"-i", "in.mp4", "-mav", ""}, "Failed to resolve -mav argument extension"},
      {{"-i", "in.mp4", "-mv", "out"}, "Failed to resolve -mv argument extension"},
      {{"-i", "in.mp4", "-mav", "a.mp4", "-mv", "v.ts"}, "Extensions of -mav and -mv arguments must match"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(-1, p.rc) << shown;
    EXPECT_EQ(c.error, errorOf(p.log)) << shown;
  }
}

TEST(AvtoolOptionsTest, OutputTypeAndAacFilterFollowTheMediaNames) {
  struct Case {
    Words args;
    std::string type;
    bool aac;
  } cases[] = {
      {{"-mv", "v.ts"}, "ts", false},
      {{"-mav", "x.y/out.mp4"}, "mp4", true},
      {{"-mav", "out.MP4"}, "MP4", false},
      {{"-ma", "audio.mp4"}, "", false},  // the audio file's name is not examined
      {{"-mav", "a.mkv", "-mv", "b.mkv"}, "mkv", false},
      {{}, "", false},
  };
  for (const Case& c : cases) {
    Words args = {"-i", "in.mp4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Parsed p = parse(args);
    ASSERT_EQ(0, p.rc) << p.log;
    EXPECT_EQ(c.type, p.options.outputType);
    EXPECT_EQ(c.aac, p.options.aacFilter);
    const bool named = !c.type.empty();
    EXPECT_EQ(named, p.log.find("### Output type=" + c.type + "\n") != std::string::npos) << p.log;
    EXPECT_EQ(c.aac, p.log.find("### Enabled AAC ADTS to ASC bitstream filter\n") != std::string::npos) << p.log;
  }
}

TEST(AvtoolOptionsTest, PairsAreReadInOrderAndTheLastValueWins) {
  Parsed p = parse({"-i", "rtsp://10.0.0.1/a", "-nf", "100", "-ns", "7x", "-fix", "1", "-lav", "all.log",
                    "-i", "in.mp4", "-la", "a.log", "-lv", "v.log", "-ma", "a.ts", "-v"});  // trailing -v: no value
  ASSERT_EQ(0, p.rc) << p.log;
  const avtool::AvtoolOptions& o = p.options;
  EXPECT_EQ("in.mp4", o.input);
  EXPECT_TRUE(o.frameLimitGiven);
  EXPECT_EQ(100, o.frameLimit);
  EXPECT_EQ(7, o.secondsLimit);  // read as strtol reads it
  EXPECT_EQ(1, o.fix);
  EXPECT_EQ(0, o.verbose);
  EXPECT_EQ("all.log", o.logAv.path);
  EXPECT_EQ("a.log", o.logAudio.path);
  EXPECT_EQ("v.log", o.logVideo.path);
  EXPECT_TRUE(o.mediaAudio.given);
  EXPECT_FALSE(o.mediaAv.given);
  EXPECT_FALSE(o.mediaVideo.given);
  EXPECT_EQ("", errorOf(p.log));
}

TEST(AvtoolOptionsTest, UsageIsForNoArgumentOrHelpAlone) {
  const char* none[] = {"qrvn.avtool"};
  const char* h[] = {"qrvn.avtool", "-h"};
  const char* help[] = {"qrvn.avtool", "--help"};
  const char* input[] = {"qrvn.avtool", "-i"};
  const char* helpAndMore[] = {"qrvn.avtool", "-h", "x"};
  EXPECT_TRUE(avtool::wantsUsage(1, none));
  EXPECT_TRUE(avtool::wantsUsage(2, h));
  EXPECT_TRUE(avtool::wantsUsage(2, help));
  EXPECT_FALSE(avtool::wantsUsage(2, input));
  EXPECT_FALSE(avtool::wantsUsage(3, helpAndMore));
  const std::string usage = avtool::usageText();
  EXPECT_EQ(0u, usage.find("H.264 stream dump and analysis utility\nUsage: qrvn.avtool  options\n"));
  EXPECT_NE(std::string::npos, usage.find("\n  -fix <0|1>  [" + std::to_string(avtool::kDefaultFix) +
                                          "] fix PTS and DTS problems\n  -v <0|1>    [0] verbose\n"));
}

}  // namespace
