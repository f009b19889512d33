// Translation and live-command rules: both directions of the audio codec and
// time zone rules, the fatal type checks (in a child: the terminate flag is
// process-wide and never cleared), the commands of the live rules, and the
// device name command run through real shells with hostile names.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "nvr/camconfig/camera_config_rules.h"
#include "nvr/runtime/common.h"
#include "tests/support/log_capture.h"
#include "tests/support/shell_script.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::LogCapture;

struct TranslateCase {
  bool toCamera;
  ConfigValue in;
  int rc;
  ConfigValue out;      // compared when rc is 0
  const char* message;  // error logged, empty for none
};

TEST(ConfigRuleTest, AudioCodecBothWays) {
  const std::string fail = "ConfigParamTranslationRuleAudioCodec failure, input value=";
  const TranslateCase cases[] = {
      {true, ConfigValue::text("g711a"), 0, ConfigValue(4), ""},
      {true, ConfigValue::text("g711u"), 0, ConfigValue(5), ""},
      {true, ConfigValue::text("aac"), 0, ConfigValue(6), ""},
      {true, ConfigValue::text("AAC"), -1, ConfigValue(), "AAC"},
      {true, ConfigValue::text(""), -1, ConfigValue(), ""},
      {false, ConfigValue(4), 0, ConfigValue::text("g711a"), ""},
      {false, ConfigValue(5), 0, ConfigValue::text("g711u"), ""},
      {false, ConfigValue(6), 0, ConfigValue::text("aac"), ""},
      {false, ConfigValue(7), -1, ConfigValue(), "7"},
      {false, ConfigValue(-4), -1, ConfigValue(), "-4"},
  };
  ConfigParamTranslationRuleAudioCodec rule;
  for (const TranslateCase& c : cases) {
    SCOPED_TRACE(configValueText(c.in));
    ConfigValue out;
    LogCapture log;
    int rc = c.toCamera ? rule.toCamera(c.in, out) : rule.fromCamera(c.in, out);
    std::string text = log.text();
    EXPECT_EQ(c.rc, rc);
    if (rc == 0) {
      EXPECT_TRUE(sameConfigValue(c.out, out)) << configValueText(out);
      EXPECT_EQ("", text);
    } else {
      EXPECT_NE(std::string::npos, text.find(fail + c.message + "\n")) << text;
    }
  }
  EXPECT_FALSE(isTerminateSignaled());
}

TEST(ConfigRuleTest, TimeZoneSwapsTheFirstSign) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"GMT+12", "GMT-12"}, {"GMT-3:30", "GMT+3:30"}, {"GMT+5:30", "GMT-5:30"}, {"GMT", "GMT"},
      {"UTC+1", "UTC-1"},   {"", ""},                 {"GMT+1-2", "GMT-1-2"},   {"GMT-1-2", "GMT+1-2"},
  };
  ConfigParamTranslationRuleTimeZone rule;
  EXPECT_EQ(32u, rule.zoneNames.size());
  EXPECT_EQ(1u, rule.zoneNames.count("GMT-5:45"));
  for (const auto& c : cases) {
    ConfigValue to, from;
    EXPECT_EQ(0, rule.toCamera(ConfigValue::text(c.in), to));
    EXPECT_EQ(0, rule.fromCamera(ConfigValue::text(c.in), from));
    EXPECT_EQ(ConfigValue::String, to.type);
    EXPECT_EQ(c.out, to.sVal);
    EXPECT_EQ(c.out, from.sVal);
  }
}

TEST(ConfigRuleTest, WrongTypeEndsTheDaemonInOrder) {
  qrvntest::TempDir tmp;
  const struct {
    const char* name;
    std::function<int()> call;
    const char* message;
  } cases[] = {
      {"codec to camera",
       [] {
         ConfigValue out;
         return ConfigParamTranslationRuleAudioCodec().toCamera(ConfigValue(6), out);
       },
       "ConfigParamTranslationRuleAudioCodec type check failure"},
      {"codec from camera",
       [] {
         ConfigValue out;
         return ConfigParamTranslationRuleAudioCodec().fromCamera(ConfigValue::text("6"), out);
       },
       "ConfigParamTranslationRuleAudioCodec type check failure"},
      {"zone to camera",
       [] {
         ConfigValue out;
         return ConfigParamTranslationRuleTimeZone().toCamera(ConfigValue(1), out);
       },
       "ConfigParamTranslationRuleTimeZone type check failure"},
      {"zone from camera",
       [] {
         ConfigValue out;
         return ConfigParamTranslationRuleTimeZone().fromCamera(ConfigValue(1), out);
       },
       "ConfigParamTranslationRuleTimeZone type check failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = tmp.file("stdout");
    int status = qrvntest::runInChild(
        [&] { return c.call() == -1 && isTerminateSignaled() ? 0 : 1; }, out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos,
              qrvntest::readFile(out).find(std::string(c.message) + " ALL THREADS SIGNALED TO TERMINATE\n"));
  }
}

TEST(ConfigRuleTest, GenericImageCommand) {
  std::string cmd = "previous";
  EXPECT_EQ(0, ConfigParamLiveCmdRuleGeneric("brightness").buildCommand(ConfigValue(60), cmd));
  EXPECT_EQ("echo w brightness 60 > /proc/isp0/command", cmd);
  EXPECT_EQ(0, ConfigParamLiveCmdRuleGeneric("gamma").buildCommand(ConfigValue(0), cmd));
  EXPECT_EQ("echo w gamma 0 > /proc/isp0/command", cmd);
}

TEST(ConfigRuleTest, AudioVolumeGainTable) {
  const struct {
    int32_t volume;
    const char* mute;
    const char* gain;
  } cases[] = {{0, "1", "-27"},  {1, "0", "-27"},  {43, "0", "0"},  {50, "0", "4"},
               {99, "0", "35"},  {100, "0", "36"}, {-5, "0", "-27"}, {INT32_MAX, "0", "36"},
               {INT32_MIN, "0", "-27"}};
  ConfigParamLiveCmdRuleAudioVolume rule;
  for (const auto& c : cases) {
    std::string cmd = "previous";
    EXPECT_EQ(0, rule.buildCommand(ConfigValue(c.volume), cmd));
    std::string m = c.mute, g = c.gain;
    EXPECT_EQ("(echo " + m + " > /proc/asound/adda300_RIM) ; (echo " + m + " > /proc/asound/adda300_LIM) ; (echo " +
                  g + " > /proc/asound/adda300_RIV) ; (echo " + g + " > /proc/asound/adda300_LIV)",
              cmd)
        << c.volume;
  }
}

TEST(ConfigRuleTest, DeviceNameEscaping) {
  ConfigParamLiveCmdRuleDeviceName rule("echo \"", "\" > /proc/sys/kernel/hostname");
  const struct {
    std::string name;
    const char* command;
  } cases[] = {
      {"cam 1", "echo \"cam 1\" > /proc/sys/kernel/hostname"},
      {"a$b`c\\d", "echo \"a\\$b\\`c\\\\d\" > /proc/sys/kernel/hostname"},
      {"x\"; reboot; \"", "echo \"Lumo\" > /proc/sys/kernel/hostname"},
      {std::string("ab\0cd", 5), "echo \"Lumo\" > /proc/sys/kernel/hostname"},
      {"", "echo \"\" > /proc/sys/kernel/hostname"},
  };
  for (const auto& c : cases) {
    std::string cmd = "previous";
    EXPECT_EQ(0, rule.buildCommand(ConfigValue::text(c.name), cmd));
    EXPECT_EQ(c.command, cmd);
  }
}

// Every hostile name must reach the host name file literally (or fall back to
// the default name) and run nothing else, in every shell at hand.
TEST(ConfigRuleTest, HostileDeviceNamesRunNothingInARealShell) {
  const std::string names[] = {
      "$(touch pwned)",
      "`touch pwned`",
      "${IFS}$(touch pwned)",
      "\\$(touch pwned)",
      "\\`touch pwned\\`",
      "\\",
      "trailing \\\\",
      "'; touch pwned; '",
      "; touch pwned",
      "|| touch pwned &",
      "$((1+1)) $HOME ~root * ?",
      "line\n$(touch pwned)\ntouch pwned",
      "\\\n$(touch pwned)",
      "\"; touch pwned; \"",
      std::string("ok\0\"; touch pwned; \"", 20),
  };
  ConfigParamLiveCmdRuleDeviceName rule("echo \"", "\" > hostname");
  for (const auto& shell : qrvntest::availableShells()) {
    for (const std::string& name : names) {
      SCOPED_TRACE(shell.back() + ": " + name);
      qrvntest::TempDir dir;
      std::string cmd;
      rule.buildCommand(ConfigValue::text(name), cmd);
      int status = qrvntest::runShellScript(shell, "(" + cmd + ")", dir.path());
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(0, WEXITSTATUS(status));
      EXPECT_EQ("", qrvntest::readFile(dir.file("pwned")));
      EXPECT_NE(0, access(dir.file("pwned").c_str(), F_OK));
      const bool fallback = name.find('"') != std::string::npos || name.find('\0') != std::string::npos;
      const std::string written = qrvntest::readFile(dir.file("hostname"));
      // dash's echo turns backslash sequences into control bytes; BusyBox's,
      // like the camera's, writes them as they are.
      if (shell.back() == "sh" && shell.size() == 2) {
        EXPECT_EQ((fallback ? std::string("Lumo") : name) + "\n", written);
      } else if (name.find('\\') == std::string::npos) {
        EXPECT_EQ((fallback ? std::string("Lumo") : name) + "\n", written);
      }
    }
  }
}

}  // namespace
