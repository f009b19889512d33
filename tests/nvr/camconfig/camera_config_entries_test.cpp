// Entry containers: the checks of set(), the reading of file texts by
// parseText(), and the exact messages of every refusal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "nvr/camconfig/camera_config_entries.h"
#include "tests/support/log_capture.h"

namespace {

using qrvntest::LogCapture;

const int32_t kFiftySixty[] = {50, 60};

std::shared_ptr<ConfigFileEntryContainerBase> makeEntry(const std::string& kind) {
  if (kind == "text") return std::make_shared<ConfigFileEntryContainerGenericString>("video.osd.1.tag", "old");
  if (kind == "range01") return std::make_shared<ConfigFileEntryContainerIntRange>("video.status", 1, 0, 1);
  if (kind == "range100")
    return std::make_shared<ConfigFileEntryContainerIntRange>("video.brightness", 50, 0, 100);
  return std::make_shared<ConfigFileEntryContainerIntSet>("video.power.frequency", 60, kFiftySixty, 2);
}

std::string storedText(const ConfigValue& v) {
  return v.type == ConfigValue::Int ? "Int " + std::to_string(v.iVal) : "String " + v.sVal;
}

TEST(ConfigEntryTest, ConstructionHoldsTheDefault) {
  EXPECT_EQ("String old", storedText(makeEntry("text")->value));
  EXPECT_EQ("Int 1", storedText(makeEntry("range01")->value));
  EXPECT_EQ("Int 60", storedText(makeEntry("set")->value));
  const int32_t repeated[] = {7, 7, 3};
  ConfigFileEntryContainerIntSet set("k", 3, repeated, 3);
  EXPECT_EQ((std::set<int32_t>{3, 7}), set.allowedVals);
}

TEST(ConfigEntryTest, RefusedDefaultLeavesZero) {
  LogCapture log;
  ConfigFileEntryContainerIntRange range("video.rtsp.port", 0, 1, 65535);
  EXPECT_EQ("Int 0", storedText(range.value));
  EXPECT_NE(std::string::npos, log.text().find("out of range, name=video.rtsp.port"));
}

// Runs call on a fresh entry of the kind and checks its result, the value it
// holds afterwards and the one error line it logged (none when message is
// empty).
void checkEntryCall(const char* kind, const std::function<int(ConfigFileEntryContainerBase&)>& call, int rc,
                    const char* stored, const std::string& message) {
  auto entry = makeEntry(kind);
  LogCapture log;
  int got = call(*entry);
  std::string text = log.text();
  EXPECT_EQ(rc, got);
  EXPECT_EQ(stored, storedText(entry->value));
  if (message.empty()) {
    EXPECT_EQ("", text);
  } else {
    EXPECT_EQ(0u, text.find("##E ")) << text;
    EXPECT_NE(std::string::npos, text.find(" " + message + "\n")) << text;
  }
}

struct SetCase {
  const char* entry;
  ConfigValue value;
  int rc;
  const char* stored;   // the entry's value afterwards
  const char* message;  // the error logged, empty for none
};

TEST(ConfigEntryTest, SetChecksTypeAndLimits) {
  const SetCase cases[] = {
      {"range01", ConfigValue(0), 0, "Int 0", ""},
      {"range01", ConfigValue(1), 0, "Int 1", ""},
      {"range01", ConfigValue(2), -1, "Int 1",
       "Camera configuration parameter out of range, name=video.status, expected=[0, 1], got=2"},
      {"range01", ConfigValue(-1), -1, "Int 1",
       "Camera configuration parameter out of range, name=video.status, expected=[0, 1], got=-1"},
      {"range01", ConfigValue::text("1"), -1, "Int 1",
       "Camera configuration parameter type mismatch, name=video.status, type=Int, got=String"},
      {"set", ConfigValue(50), 0, "Int 50", ""},
      {"set", ConfigValue(55), -1, "Int 60", "Camera configuration parameter invalid, name=video.power.frequency, got=55"},
      {"set", ConfigValue::text("50"), -1, "Int 60",
       "Camera configuration parameter type mismatch, name=video.power.frequency, type=Int, got=String"},
      {"text", ConfigValue::text("a b=c $(x)"), 0, "String a b=c $(x)", ""},
      {"text", ConfigValue::text(""), 0, "String ", ""},
      {"text", ConfigValue(3), -1, "String old",
       "Camera configuration parameter type mismatch, name=video.osd.1.tag, type=String, got=Int"},
      {"text", ConfigValue::text("a\nvideo.status=0"), -1, "String old",
       "Camera configuration parameter holds a line end, name=video.osd.1.tag"},
      {"text", ConfigValue::text("a\r"), -1, "String old",
       "Camera configuration parameter holds a line end, name=video.osd.1.tag"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " <- " + configValueText(c.value));
    checkEntryCall(c.entry, [&](ConfigFileEntryContainerBase& e) { return e.set(c.value); }, c.rc, c.stored,
                   c.message);
  }
}

struct ParseCase {
  const char* entry;
  std::string text;
  int rc;
  const char* stored;
  const char* message;
};

TEST(ConfigEntryTest, ParseTextReadsNumbersAndSwitchWords) {
  const std::string bad = "Failed to parse integer camera config parameter, value='";
  const ParseCase cases[] = {
      {"range100", "12abc", 0, "Int 12", ""},
      {"range100", " 7", 0, "Int 7", ""},
      {"range100", "\t+8 x", 0, "Int 8", ""},
      {"range100", "0x10", 0, "Int 0", ""},
      {"range100", "007", 0, "Int 7", ""},
      {"range100", "abc", -1, "Int 50", "abc'"},
      {"range100", "", -1, "Int 50", "'"},
      {"range100", "-", -1, "Int 50", "-'"},
      {"range100", " ", -1, "Int 50", " '"},
      {"range100", "150", -1, "Int 50",
       "Camera configuration parameter out of range, name=video.brightness, expected=[0, 100], got=150"},
      {"range100", "2147483648", -1, "Int 50", "2147483648'"},
      {"range100", "99999999999999999999999999", -1, "Int 50", "99999999999999999999999999'"},
      {"range100", "-2147483649", -1, "Int 50", "-2147483649'"},
      {"range100", "-2147483648", -1, "Int 50",
       "Camera configuration parameter out of range, name=video.brightness, expected=[0, 100], got=-2147483648"},
      {"range100", std::string("4\0" "2", 3), 0, "Int 4", ""},
      {"range01", "enabled", 0, "Int 1", ""},
      {"range01", "true", 0, "Int 1", ""},
      {"range01", "disabled", 0, "Int 0", ""},
      {"range01", "false", 0, "Int 0", ""},
      {"range01", "Enabled", -1, "Int 1", "Enabled'"},
      {"range01", "true ", -1, "Int 1", "true '"},
      {"set", "50", 0, "Int 50", ""},
      {"set", "55", -1, "Int 60", "Camera configuration parameter invalid, name=video.power.frequency, got=55"},
      // A switch word is 1 or 0 and passes the entry's check like a number,
      // so the table never holds a value it could not read back.
      {"set", "true", -1, "Int 60", "Camera configuration parameter invalid, name=video.power.frequency, got=1"},
      {"text", "any = text ", 0, "String any = text ", ""},
      {"text", "", 0, "String ", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " <- '" + c.text + "'");
    std::string message = c.message;
    if (!message.empty() && message.back() == '\'') message = bad + message;
    checkEntryCall(c.entry, [&](ConfigFileEntryContainerBase& e) { return e.parseText(c.text); }, c.rc, c.stored,
                   message);
  }
}

TEST(ConfigEntryTest, ParseIntegerBounds) {
  int32_t n = 0;
  EXPECT_EQ(0, parseConfigInt("2147483647", n));
  EXPECT_EQ(INT32_MAX, n);
  EXPECT_EQ(0, parseConfigInt("-2147483648", n));
  EXPECT_EQ(INT32_MIN, n);
  EXPECT_EQ(-1, parseConfigInt("+", n));
  EXPECT_EQ(-1, parseConfigInt("- 5", n));
}

}  // namespace
