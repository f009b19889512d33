// Time and text helpers.
#include "nvr/runtime/common.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/test_support.h"

namespace {

struct timespec ts(long sec, long nsec) {
  struct timespec t;
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  return t;
}

TEST(TimeHelpers, ElapsedMs) {
  EXPECT_DOUBLE_EQ(0.0, elapsedMs(ts(5, 100), ts(5, 100)));
  EXPECT_DOUBLE_EQ(200.0, elapsedMs(ts(1, 900000000), ts(2, 100000000)));
  EXPECT_DOUBLE_EQ(-200.0, elapsedMs(ts(2, 100000000), ts(1, 900000000)));
  EXPECT_DOUBLE_EQ(0.5, elapsedMs(ts(0, 0), ts(0, 500000)));
}

TEST(TimeHelpers, ElapsedMsSinceTruncates) {
  struct timespec now;
  ASSERT_EQ(0, monotonicNow(now));
  struct timespec start = now;
  // 1.5 ms in the past: whole milliseconds, truncated.
  start.tv_nsec -= 1500000;
  if (start.tv_nsec < 0) {
    start.tv_nsec += 1000000000;
    start.tv_sec -= 1;
  }
  uint64_t e = elapsedMsSince(start);
  EXPECT_GE(e, 1u);
  EXPECT_LT(e, 1000u);
}

TEST(TimeHelpers, MsToTimeval) {
  struct Case {
    uint32_t ms;
    long sec;
    long usec;
  } cases[] = {{0, 0, 0}, {1500, 1, 500000}, {999, 0, 999000}, {4294967295u, 4294967, 295000}};
  for (const Case& c : cases) {
    struct timeval tv = msToTimeval(c.ms);
    EXPECT_EQ(c.sec, tv.tv_sec) << c.ms;
    EXPECT_EQ(c.usec, tv.tv_usec) << c.ms;
  }
}

TEST(TimeHelpers, UptimeText) {
  struct Case {
    uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "000:00:00:00:000"},
      {5, "000:00:00:00:005"},
      {90061005ull, "001:01:01:01:005"},
      {93784005ull, "001:02:03:04:005"},
      {1000ull * 86400000ull, "1000:00:00:00:000"},
      {86399999ull, "000:23:59:59:999"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, uptimeStringMs(c.ms)) << c.ms;

  struct timespec now;
  monotonicNow(now);
  EXPECT_EQ("000:00:00:00:000", uptimeString(now));
}

TEST(TimeHelpers, LocalTimeFormat) {
  std::string text = localTimeString();
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"))) << text;
}

TEST(TimeHelpers, DeadlineCountsDownOnce) {
  Deadline zero(0);
  EXPECT_TRUE(zero.expired());
  Deadline d(200);
  int first = d.remainingMs();
  // What is left is the budget less the time really spent since the start.
  int spent = static_cast<int>(elapsedMsSince(d.start()));
  EXPECT_GE(first, 200 - spent - 1);
  EXPECT_LE(first, 200);
  sleepMs(30);
  int second = d.remainingMs();
  EXPECT_LE(second, first - 29);
  Deadline shortOne(20);
  EXPECT_TRUE(qrvntest::waitUntil([&] { return shortOne.expired(); }, 1000));
}

TEST(TextHelpers, SplitString) {
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> tokens;
  } cases[] = {
      {"  a  b ", " ", {"a", "b"}},
      {"", " ", {}},
      {"   ", " ", {}},
      {"a:b::c", ":", {"a", "b", "c"}},
      {"cpu  10 20\n", " \n", {"cpu", "10", "20"}},
      {"abc", "", {"abc"}},
      {":a:", ":", {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tokens, splitString(c.text, c.delims)) << c.text;
}

TEST(TextHelpers, TokenizeKeepsStateAtEnd) {
  char text[] = "a,,b,,";
  char* state = nullptr;
  EXPECT_STREQ("a", tokenize(text, ",", &state));
  EXPECT_STREQ("b", tokenize(nullptr, ",", &state));
  char* before = state;
  EXPECT_EQ(nullptr, tokenize(nullptr, ",", &state));
  EXPECT_EQ(before, state);  // only delimiters left: state unchanged
}


// A text longer than a log line may quote is cut at the limit, never inside
// a UTF-8 sequence, and says how long it was.
TEST(TextHelpers, LogTextCutsAtTheLimit) {
  const std::string head(kLogTextLimit - 1, 'a');
  const std::string euro = "\xe2\x82\xac";  // 3 bytes across the limit
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {std::string(kLogTextLimit, 'x'), std::string(kLogTextLimit, 'x')},
      {std::string(kLogTextLimit + 1, 'x'),
       std::string(kLogTextLimit, 'x') + " ... (" + std::to_string(kLogTextLimit + 1) + " bytes in all)"},
      {head + euro + "tail", head + " ... (" + std::to_string(kLogTextLimit + 6) + " bytes in all)"},
      {std::string(30 << 20, 'y'), std::string(kLogTextLimit, 'y') + " ... (31457280 bytes in all)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, logText(c.text)) << c.text.size() << " bytes";
  // The length stated is that of the text the shown one stands for.
  EXPECT_EQ(std::string(kLogTextLimit, 'm') + " ... (99999 bytes in all)",
            cutLogText(std::string(kLogTextLimit + 10, 'm'), 99999));
  EXPECT_EQ("short", cutLogText("short", 99999));
}

}  // namespace
