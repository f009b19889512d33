// The daemon's command line: reading pairs, the value checks in their order,
// the usage text and the derived texts.
#include "nvr/core/daemon_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvr/runtime/common.h"
#include "tests/support/log_capture.h"

namespace {

using Words = std::vector<std::string>;

struct Outcome {
  int parsed = 0;
  int checked = 0;
  std::string log;
  DaemonOptions options;
};

// Reads and checks a command line (program name first) as main does.
Outcome run(const Words& words) {
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  Outcome out;
  qrvntest::LogCapture capture;
  out.parsed = parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), out.options);
  if (out.parsed == 0) out.checked = checkDaemonOptions(out.options);
  out.log = capture.text();
  return out;
}

// The message of the one fatal line a refused command line logs.
std::string fatalMessage(const std::string& log) {
  size_t at = log.find(" in nvr/daemon_options:");
  if (at == std::string::npos) return "NO ERROR LINE: " + log;
  size_t start = log.find(' ', at + 4) + 1;
  std::string message = log.substr(start, log.find('\n', start) - start);
  const std::string suffix = kFatalSuffix;
  if (message.size() < suffix.size() || message.compare(message.size() - suffix.size(), suffix.size(), suffix) != 0)
    return "NOT FATAL: " + message;
  return message.substr(0, message.size() - suffix.size());
}

struct RefusedCase {
  const char* name;
  Words args;
  const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedCommandLine : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCommandLine, LogsTheFatalMessage) {
  Words words{"qrvn.nvr"};
  words.insert(words.end(), GetParam().args.begin(), GetParam().args.end());
  Outcome out = run(words);
  EXPECT_TRUE(out.parsed == -1 || out.checked == -1);
  EXPECT_EQ(GetParam().message, fatalMessage(out.log));
  EXPECT_EQ(1u, std::count(out.log.begin(), out.log.end(), '\n')) << out.log;
  EXPECT_TRUE(isTerminateSignaled());
}

const RefusedCase kRefused[] = {
    {"SingleWord", {"-portJava"}, "portJava must be set"},
    {"NoPortJava", {"-evoControl", "1"}, "portJava must be set"},
    {"UnknownWordStopsReading", {"-evoControl", "7", "-bogus", "1", "-portJava", "1"}, "Unrecognized option: -bogus"},
    {"UnknownBeforeMissingPort", {"-evoWnd", "1", "-x", "1"}, "Unrecognized option: -x"},
    {"MissingPortBeforeRangeChecks", {"-evoControl", "9"}, "portJava must be set"},
    {"EvoControlNegative", {"-portJava", "1", "-evoControl", "-1"}, "evoControl must be one of 0|1|2"},
    {"EvoKeepAlive", {"-portJava", "1", "-evoKeepAlive", "2"}, "evoKeepAlive must be one of 0|1"},
    {"EvoWnd", {"-portJava", "1", "-evoWnd", "2"}, "evoWnd must be one of 0|1"},
    {"MaxManagedCams101", {"-portJava", "1", "-maxManagedCams", "101"}, "maxManagedCams must be in [0,100]"},
    {"MaxManagedCamsNegative", {"-portJava", "1", "-maxManagedCams", "-1"}, "maxManagedCams must be in [0,100]"},
    {"PingsTimeoutNegative", {"-portJava", "1", "-pingsTimeoutMs", "-5"}, "pingsTimeoutMs must be 0 or greater"},
    {"NvrMode", {"-portJava", "1", "-dscvrNvrMode", "3"}, "nvrMode must be one of 0|1|2"},
    {"WebProto", {"-portJava", "1", "-dscvrWebProto", "2"}, "dscvrWebProto must be one of 0|1"},
    {"WebPort0", {"-portJava", "1", "-dscvrWebPort", "0"}, "dscvrWebPort must be a valid port number"},
    {"WebPort65536", {"-portJava", "1", "-dscvrWebPort", "65536"}, "dscvrWebPort must be a valid port number"},
    {"Enabled", {"-portJava", "1", "-dscvrEnabled", "2"}, "dscvrEnabled must be one of 0|1"},
    {"LogTerm", {"-portJava", "1", "-logTerm", "2"}, "logTerm must be one of 0|1"},
    {"LogColor", {"-portJava", "1", "-logColor", "2"}, "logColor must be one of 0|1"},
    {"LogStrip", {"-portJava", "1", "-logStrip", "2"}, "logStrip must be one of 0|1"},
    {"LogLimMb", {"-portJava", "1", "-logLimMb", "-1"}, "logLimMb must be 0 or positive"},
    {"LogRolling", {"-portJava", "1", "-logRolling", "2"}, "logRolling must be one of 0|1"},
    {"VerboseRpc", {"-portJava", "1", "-verboseRpc", "2"}, "verboseRpc must be one of 0|1"},
    {"VerboseEvo", {"-portJava", "1", "-verboseEvo", "2"}, "verboseEvo must be one of 0|1"},
    // Checks run in a fixed order: the first failing one is reported.
    {"FirstFailingCheckWins", {"-portJava", "1", "-verboseEvo", "5", "-evoWnd", "5"}, "evoWnd must be one of 0|1"},
    // The later of two pairs counts.
    {"LaterPairCounts", {"-portJava", "1", "-logTerm", "0", "-logTerm", "3"}, "logTerm must be one of 0|1"},
};

INSTANTIATE_TEST_SUITE_P(Options, RefusedCommandLine, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(AcceptedCommandLine, DefaultsAndValues) {
  Outcome out = run({"qrvn.nvr", "-portJava", "9000"});
  ASSERT_EQ(0, out.parsed);
  ASSERT_EQ(0, out.checked);
  EXPECT_EQ("", out.log);
  const DaemonOptions& o = out.options;
  EXPECT_EQ(9000, o.portJava);
  EXPECT_EQ(2, o.evoControl);
  EXPECT_EQ(0, o.evoKeepAlive);
  EXPECT_EQ("liveHls", o.evoLiveHlsRoot);
  EXPECT_EQ("./evostream", o.evoConfigDir);
  EXPECT_EQ(".", o.evoLogDir);
  EXPECT_FALSE(o.logFileGiven);
  EXPECT_EQ("Veyra default", o.dscvrTag);
  EXPECT_EQ(7443, o.dscvrWebPort);
  EXPECT_EQ("00000000-0000-0000-0000-000000000000", o.dscvrEssid);
  EXPECT_EQ(1, o.dscvrEnabled);
  EXPECT_EQ(1, o.verboseRpc);
  EXPECT_EQ(0, o.verboseEvo);
}

TEST(AcceptedCommandLine, EdgeValues) {
  struct Case {
    Words args;
    int DaemonOptions::*field;
    int expected;
  } cases[] = {
      // Integers are read base 10 and cut to 32 bits.
      {{"-evoControl", "4294967298"}, &DaemonOptions::evoControl, 2},
      {{"-evoControl", "  +1xyz"}, &DaemonOptions::evoControl, 1},
      {{"-maxManagedCams", "100"}, &DaemonOptions::maxManagedCams, 100},
      {{"-dscvrWebPort", "1"}, &DaemonOptions::dscvrWebPort, 1},
      {{"-dscvrWebPort", "65535"}, &DaemonOptions::dscvrWebPort, 65535},
      {{"-pingsTimeoutMs", "0"}, &DaemonOptions::pingsTimeoutMs, 0},
      {{"-logLimMb", "0"}, &DaemonOptions::logLimMb, 0},
      // An odd number of words: the last one is ignored.
      {{"-logTerm"}, &DaemonOptions::logTerm, 1},
  };
  for (const Case& c : cases) {
    Words words{"qrvn.nvr", "-portJava", "1"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Outcome out = run(words);
    EXPECT_EQ(0, out.parsed) << c.args[0];
    EXPECT_EQ(0, out.checked) << c.args[0] << out.log;
    EXPECT_EQ(c.expected, out.options.*(c.field)) << c.args[0];
  }
  // A port without digits reads as 0 and passes.
  Outcome noDigits = run({"qrvn.nvr", "-portJava", "abc"});
  EXPECT_EQ(0, noDigits.checked);
  EXPECT_EQ(0, noDigits.options.portJava);
}

TEST(DaemonUsage, OneLinePerOptionPaddedTo22) {
  std::string usage = daemonUsage();
  EXPECT_EQ(0u, usage.find("Usage:  qrvn.nvr  options\n"
                           "  -portJava <i>         (mandatory) Java frontend RPC port\n"
                           "  -evoControl <0|1|2>   [2] - Manage Evo, 1 - Attach, 0 - Fake calls\n"));
  EXPECT_NE(std::string::npos, usage.find("\n  -dscvrNvrMode <0|1|2> [0] - Unconfigured, 1 - Master, 2 - Slave\n"));
  EXPECT_NE(std::string::npos, usage.find("\n  -dscvrEssid <s>       [00000000-0000-0000-0000-000000000000]\n"));
  EXPECT_EQ(24, std::count(usage.begin(), usage.end(), '\n'));
  EXPECT_EQ("  -verboseEvo <0|1>     [0] Verbose Evo output\n", usage.substr(usage.rfind("  -verboseEvo")));
  EXPECT_EQ(0u, daemonBanner().find("qrvn.nvr v"));
}

TEST(DaemonTexts, StripQuotesAndCrashDirectory) {
  std::string tag = "\"My `home` setup\"";
  stripQuotes(tag);
  EXPECT_EQ("My home setup", tag);

  struct Case {
    bool given;
    const char* logFile;
    const char* dir;
  } cases[] = {
      {false, "", "./crashreports"},
      {true, "nvrlog", "./crashreports"},
      {true, "/var/log/nvr/nvr", "/var/log/nvr//crashreports"},
      {true, "C:\\logs\\nvr", "C:\\logs\\/crashreports"},
      {true, "a\\b/c", "a\\b//crashreports"},
  };
  for (const Case& c : cases) {
    DaemonOptions o;
    o.logFileGiven = c.given;
    o.logFile = c.logFile;
    EXPECT_EQ(c.dir, crashReportDir(o)) << c.logFile;
  }
}

}  // namespace
