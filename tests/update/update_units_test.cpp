// The updater's units on their own: reading a tool's first line, and the
// private copy of a package.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "update/package_copy.h"
#include "update/tool_run.h"

namespace {

struct FirstLineCase {
  const char* name;
  std::vector<std::string> argv;
  std::string line;
  bool gotLine;
  int exitStatus;
};

// Long lines are cut, output past the first line is drained (more than a
// pipe holds, so a tool writing it would block if nobody read), and a tool
// that cannot be executed ends with 127.
TEST(ToolRunTest, FirstLineOfOutput) {
  const FirstLineCase cases[] = {
      {"one line", {"echo", "a b  $(touch x)"}, "a b  $(touch x)", true, 0},
      {"long line cut at 511", {"printf", "%0600d\\n", "0"}, std::string(511, '0'), true, 0},
      {"more than a pipe holds", {"seq", "1", "200000"}, "1", true, 0},
      {"no output", {"true"}, "", false, 0},
      {"failure", {"false"}, "", false, 1},
      {"no such tool", {"qrvn-no-such-tool"}, "", false, 127},
  };
  for (const FirstLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = "stale";
    bool gotLine = !c.gotLine;
    int status = -1;
    ASSERT_EQ(0, runToolFirstLine(c.argv, line, gotLine, status));
    EXPECT_EQ(c.line, line);
    EXPECT_EQ(c.gotLine, gotLine);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.exitStatus, WEXITSTATUS(status));
  }
}

class PrivateCopyTest : public qrvntest::TempDirTest {
 protected:
  void SetUp() override { setenv("TMPDIR", tmp_.path().c_str(), 1); }
  void TearDown() override { unsetenv("TMPDIR"); }
};

TEST_F(PrivateCopyTest, CopiesIntoPrivateDirectoryAndRemovesIt) {
  std::string source = tmp_.file("my pkg $(touch x).deb");
  std::string bytes(200000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(qrvntest::writeFile(source, bytes));
  std::string dir;
  std::string copied;
  {
    AutoPrivateCopy copy;
    ASSERT_EQ(0, copy.create(source.c_str()));
    copied = copy.path();
    dir = copied.substr(0, copied.rfind('/'));
    EXPECT_EQ(tmp_.path() + "/", dir.substr(0, tmp_.path().size() + 1));
    EXPECT_EQ("/my pkg $(touch x).deb", copied.substr(dir.size()));
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(copied.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(bytes, qrvntest::readFile(copied));
  }
  EXPECT_NE(0, access(copied.c_str(), F_OK));
  EXPECT_NE(0, access(dir.c_str(), F_OK));
}

// Whoever owns the copy after a fork keeps it: release() leaves it in place.
TEST_F(PrivateCopyTest, ReleaseLeavesTheCopy) {
  std::string source = tmp_.file("p.deb");
  ASSERT_TRUE(qrvntest::writeFile(source, "package"));
  std::string copied;
  {
    AutoPrivateCopy copy;
    ASSERT_EQ(0, copy.create(source.c_str()));
    copied = copy.path();
    copy.release();
  }
  EXPECT_EQ("package", qrvntest::readFile(copied));
}

// A FIFO or a directory put where the file was is refused at once (a FIFO
// would block an ordinary open), and nothing is left in the temporary root.
TEST_F(PrivateCopyTest, RefusesWhatIsNotARegularFile) {
  std::string fifo = tmp_.file("fifo.deb");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string dir = tmp_.file("dir.deb");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  for (const std::string& path : {fifo, dir, tmp_.file("missing.deb")}) {
    SCOPED_TRACE(path);
    AutoPrivateCopy copy;
    EXPECT_EQ(-1, copy.create(path.c_str()));
    EXPECT_TRUE(copy.path().empty());
  }
  EXPECT_EQ((std::vector<std::string>{"dir.deb", "fifo.deb"}), qrvntest::listDir(tmp_.path()));
}

}  // namespace
