// Logger: console colours, error line format, tee files with rolling, and
// concurrent writers. The logger's settings and the terminate flag are
// process-wide, so every case runs in a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "nvr/runtime/common.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::readFile;
using qrvntest::runInChild;

class LoggerTest : public qrvntest::TempDirTest {
 protected:
  std::string out() const { return tmp_.file("stdout"); }
  bool exists(const std::string& name) const {
    struct stat st;
    return stat(tmp_.file(name).c_str(), &st) == 0;
  }
};

const std::string kEsc = "\x1b";

TEST_F(LoggerTest, ConsoleColoursPerLevelAndPlainTee) {
  std::string prefix = tmp_.file("nvr");
  int status = runInChild(
      [&] {
        logColours = true;
        teeEnabled = true;
        teePrefix = prefix;
        for (int level = 0; level <= 4; ++level) logWrite("line " + std::to_string(level) + "\n", level);
        return 0;
      },
      out());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const char* colours[] = {"[1m" "\x1b[37m", "[1m" "\x1b[31m", "[1m" "\x1b[32m",
                           "[1m" "\x1b[36m", "[1m" "\x1b[33m"};
  std::string expected;
  for (int level = 0; level <= 4; ++level)
    expected += kEsc + colours[level] + "line " + std::to_string(level) + "\n" + kEsc + "[0m";
  EXPECT_EQ(expected, readFile(out()));
  EXPECT_EQ("line 0\nline 1\nline 2\nline 3\nline 4\n", readFile(prefix + "_0000.log"));
}

TEST_F(LoggerTest, PlainConsoleByDefaultAndNothingWhenAllOff) {
  int status = runInChild(
      [&] {
        logWrite("plain\n", 1);
        logToConsole = false;
        logWrite("hidden\n", 0);
        return 0;
      },
      out());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ("plain\n", readFile(out()));
}

TEST_F(LoggerTest, ErrorAndWarningLines) {
  int status = runInChild(
      [&] {
        logColours = true;
        LOG_ERROR("something failed, uuid=" << "cam-1");
        LOG_WARN("careful");
        return isTerminateSignaled() ? 1 : 0;  // plain errors do not terminate
      },
      out());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::string text = readFile(out());
  std::regex re(
      "\x1b\\[1m\x1b\\[31m##E \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\d{3}:\\d\\d:\\d\\d:\\d\\d:\\d{3} "
      "in tests/nvr/logger_test:\\d+ something failed, uuid=cam-1\n\x1b\\[0m"
      "\x1b\\[1m\x1b\\[33m##W [-0-9]+ [:0-9]+ [:0-9]+ in tests/nvr/logger_test:\\d+ careful\n\x1b\\[0m");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST_F(LoggerTest, FatalSetsTerminateFlag) {
  int status = runInChild(
      [&] {
        LOG_FATAL("Unrecoverable");
        return isTerminateSignaled() ? 0 : 1;
      },
      out());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos, readFile(out()).find(" Unrecoverable ALL THREADS SIGNALED TO TERMINATE\n"));
}

// Writes 100-byte lines until the tee counter reached `files` files.
int writeRolling(const std::string& prefix, bool rolling, int lines) {
  logToConsole = false;
  teeEnabled = true;
  teePrefix = prefix;
  teeLimitMb = 1;
  teeRolling = rolling;
  std::string line(99, 'x');
  line += '\n';
  for (int i = 0; i < lines; ++i) logWrite(line, 0);
  return 0;
}

// One file takes 10486 lines of 100 bytes (it ends with the line that passed
// 1 MiB); 31460 lines end in the fourth file.
const int kLinesPerFile = 1048576 / 100 + 1;

TEST_F(LoggerTest, RollsAtLimitWithoutSplittingLines) {
  std::string prefix = tmp_.file("nvr");
  int status = runInChild([&] { return writeRolling(prefix, false, 3 * kLinesPerFile + 1); }, "");
  ASSERT_TRUE(WIFEXITED(status));
  for (const char* name : {"nvr_0000.log", "nvr_0001.log", "nvr_0002.log"}) {
    std::string content = readFile(tmp_.file(name));
    EXPECT_EQ(static_cast<size_t>(kLinesPerFile) * 100, content.size()) << name;
    EXPECT_GT(content.size(), 1048576u);
  }
  EXPECT_EQ(100u, readFile(tmp_.file("nvr_0003.log")).size());
}

TEST_F(LoggerTest, RollingKeepsNewestTwo) {
  std::string prefix = tmp_.file("nvr");
  int status = runInChild([&] { return writeRolling(prefix, true, 3 * kLinesPerFile + 1); }, "");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(exists("nvr_0000.log"));
  EXPECT_FALSE(exists("nvr_0001.log"));
  EXPECT_TRUE(exists("nvr_0002.log"));
  EXPECT_TRUE(exists("nvr_0003.log"));
}

TEST_F(LoggerTest, SecondRunTruncatesFirstFile) {
  std::string prefix = tmp_.file("nvr");
  ASSERT_TRUE(qrvntest::writeFile(prefix + "_0000.log", "old run, longer than the new one\n"));
  ASSERT_TRUE(qrvntest::writeFile(prefix + "_0007.log", "untouched\n"));
  runInChild(
      [&] {
        logToConsole = false;
        teeEnabled = true;
        teePrefix = prefix;
        logWrite("new\n", 0);
        return 0;
      },
      "");
  EXPECT_EQ("new\n", readFile(prefix + "_0000.log"));
  EXPECT_EQ("untouched\n", readFile(prefix + "_0007.log"));
}

TEST_F(LoggerTest, UnwritableTeeDirectoryIsFatalAndRetriesNextNumber) {
  std::string dir = tmp_.file("later");
  std::string prefix = dir + "/nvr";
  int status = runInChild(
      [&] {
        teeEnabled = true;
        teePrefix = prefix;
        logWrite("first\n", 0);
        if (!isTerminateSignaled()) return 1;
        mkdir(dir.c_str(), 0755);
        logWrite("second\n", 0);
        return 0;
      },
      out());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::string console = readFile(out());
  std::regex re("first\n##E [-0-9]+ [:0-9]+ [:0-9]+ in nvr/common:\\d+ Failed to open tee file for "
                "logging ALL THREADS SIGNALED TO TERMINATE\nsecond\n");
  EXPECT_TRUE(std::regex_match(console, re)) << console;
  EXPECT_EQ("second\n", readFile(prefix + "_0001.log"));
}

// A link planted where the next tee file goes is never followed: that open
// fails like any other (fatal, next number), the link's target stays as it
// was, and the tee file that follows is not readable by others.
TEST_F(LoggerTest, TeeFileIsNotWrittenThroughALinkAndNotWorldReadable) {
  std::string prefix = tmp_.file("nvr");
  std::string target = tmp_.file("target");
  ASSERT_TRUE(qrvntest::writeFile(target, "kept\n"));
  ASSERT_EQ(0, symlink(target.c_str(), (prefix + "_0000.log").c_str()));
  int status = runInChild(
      [&] {
        umask(0);  // the mode must come from the logger, not from the umask
        teeEnabled = true;
        teePrefix = prefix;
        logWrite("first\n", 0);
        if (!isTerminateSignaled()) return 1;
        logWrite("second\n", 0);
        return 0;
      },
      out());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << readFile(out());
  EXPECT_EQ("kept\n", readFile(target));
  EXPECT_NE(std::string::npos, readFile(out()).find("Failed to open tee file for logging"));
  EXPECT_EQ("second\n", readFile(prefix + "_0001.log"));
  struct stat st;
  ASSERT_EQ(0, stat((prefix + "_0001.log").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777) << std::oct << st.st_mode;
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  std::string prefix = tmp_.file("nvr");
  const int kThreads = 16, kLines = 500;
  int status = runInChild(
      [&] {
        teeEnabled = true;
        teePrefix = prefix;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([t] {
            std::string line = "thread " + std::to_string(t) + " " + std::string(200, 'a' + t) + "\n";
            for (int i = 0; i < kLines; ++i) logWrite(line, 0);
          });
        }
        for (auto& th : threads) th.join();
        return 0;
      },
      out());
  ASSERT_TRUE(WIFEXITED(status));
  for (const std::string& path : {out(), prefix + "_0000.log"}) {
    std::vector<int> counts(kThreads, 0);
    std::istringstream in(readFile(path));
    std::string line;
    int total = 0;
    while (std::getline(in, line)) {
      int t = -1;
      ASSERT_EQ(1, sscanf(line.c_str(), "thread %d ", &t)) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads);
      ASSERT_EQ("thread " + std::to_string(t) + " " + std::string(200, 'a' + t), line);
      ++counts[t];
      ++total;
    }
    EXPECT_EQ(kThreads * kLines, total) << path;
  }
}

}  // namespace
