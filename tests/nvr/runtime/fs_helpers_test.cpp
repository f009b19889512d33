// mkdirDeep, isSameFilesystem, whole-file reads and writes, and writeGreyBmp.
#include "nvr/runtime/fs_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nvr/runtime/auto_fd.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::readFile;

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class MkdirDeep : public qrvntest::TempDirTest {};

TEST_F(MkdirDeep, CollapsesSeparatorsAndCreatesEveryLevel) {
  const std::string base = tmp_.path();
  struct Case {
    std::string path;
    bool backslash;
    std::string normalised;
    std::vector<std::string> dirs;
  } cases[] = {
      {base + "/a//b\\c/", false, base + "/a/b/c", {"a", "a/b", "a/b/c"}},
      {base + "\\\\x/\\y\\z", true, "", {"x", "x/y", "x/y/z"}},
      {base + "/p///", false, base + "/p", {"p"}},
      {base + "/a/b", false, base + "/a/b", {"a/b"}},  // exists already
  };
  std::string backslashBase = base;
  for (char& c : backslashBase) if (c == '/') c = '\\';
  cases[1].normalised = backslashBase + "\\x\\y\\z";
  for (const Case& c : cases) {
    std::string normalised = "junk";
    ASSERT_EQ(0, mkdirDeep(c.path, normalised, c.backslash)) << c.path;
    EXPECT_EQ(c.normalised, normalised) << c.path;
    for (const std::string& d : c.dirs) EXPECT_TRUE(isDir(base + "/" + d)) << c.path << " " << d;
  }
}

// Made folders have exactly their mode whatever the umask (one that masks
// even the owner's bits included); folders that exist keep theirs.
TEST_F(MkdirDeep, MadeFoldersHaveTheirModeUnderAnyUmask) {
  ASSERT_EQ(0, mkdir(tmp_.file("kept").c_str(), 0711));
  for (mode_t mask : {0000, 0022, 0277}) {
    const std::string made = tmp_.file("kept/m" + std::to_string(mask));
    std::string normalised;
    {
      qrvntest::UmaskScope scope(mask);
      ASSERT_EQ(0, mkdirDeep(made + "/inner", normalised, false));
    }
    EXPECT_EQ(0750, qrvntest::permissionsOf(made)) << std::oct << mask;
    EXPECT_EQ(0750, qrvntest::permissionsOf(made + "/inner")) << std::oct << mask;
  }
  EXPECT_EQ(0711, qrvntest::permissionsOf(tmp_.file("kept")));
}

TEST_F(MkdirDeep, LengthLimitAndEmptyPath) {
  std::string normalised = "untouched";
  std::string prefix = tmp_.path() + "/";
  std::string ok = prefix + std::string(255 - prefix.size(), 'd');
  ASSERT_EQ(255u, ok.size());
  EXPECT_EQ(0, mkdirDeep(ok, normalised, false));
  EXPECT_EQ(ok, normalised);

  normalised = "untouched";
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, mkdirDeep(ok + "e", normalised, false));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find(" in nvr/fs_helpers:")) << log;
  EXPECT_NE(std::string::npos, log.find(" Path too long\n")) << log;
  EXPECT_EQ("untouched", normalised);

  EXPECT_EQ(0, mkdirDeep("", normalised, false));
  EXPECT_EQ("", normalised);
}

TEST_F(MkdirDeep, UncreatableDirectoryStillReturnsZero) {
  std::string file = tmp_.file("plain");
  ASSERT_TRUE(qrvntest::writeFile(file, "x"));
  std::string normalised;
  EXPECT_EQ(0, mkdirDeep(file + "/sub/dir", normalised, false));
  EXPECT_EQ(file + "/sub/dir", normalised);
  EXPECT_FALSE(isDir(file + "/sub"));
}

TEST(IsSameFilesystem, Cases) {
  qrvntest::TempDir tmp;
  ASSERT_TRUE(qrvntest::writeFile(tmp.file("f"), "x"));
  ASSERT_EQ(0, symlink("/proc/self", tmp.file("toproc").c_str()));
  struct Case {
    std::string a;
    std::string b;
    int result;
    bool same;
  } cases[] = {
      {tmp.path(), tmp.path(), 0, true},
      {tmp.path(), tmp.file("f"), 0, true},
      {tmp.path(), "/proc", 0, false},
      {tmp.file("toproc"), "/proc/self", 0, true},  // links are followed
      {tmp.path(), tmp.file("toproc"), 0, false},
      {tmp.file("missing"), tmp.path(), -1, true},
      {tmp.path(), tmp.file("missing"), -1, true},
  };
  for (const Case& c : cases) {
    bool same = !c.same;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.result, isSameFilesystem(c.a, c.b, same)) << c.a << " " << c.b;
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.same, same) << c.a << " " << c.b;
    if (c.result != 0) {
      EXPECT_NE(std::string::npos,
                log.find("Failed to stat " + tmp.file("missing") + ": -1, No such file or directory\n"))
          << log;
    } else {
      EXPECT_EQ("", log);
    }
  }
}

class WholeFile : public qrvntest::TempDirTest {};

TEST_F(WholeFile, WritesAndReadsBackEveryByte) {
  const size_t sizes[] = {0, 1, 65536, 65537, 3 << 20};
  for (size_t size : sizes) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + size);
    std::string path = tmp_.file("f");
    bool opened = false;
    std::string reason = "preset";
    ASSERT_EQ(0, writeWholeFile(path, data.data(), data.size(), 0600, opened, reason)) << size;
    EXPECT_TRUE(opened);
    EXPECT_EQ("", reason);
    std::vector<uint8_t> back = {1, 2};
    opened = false;
    ASSERT_EQ(0, readRegularFile(path, size, back, opened, reason)) << size << " " << reason;
    EXPECT_TRUE(opened);
    EXPECT_TRUE(data == back) << size;
  }
  // An existing file is replaced, not appended to, and keeps no permission
  // wider than the mode asked for.
  ASSERT_EQ(0, chmod(tmp_.file("f").c_str(), 0644));
  bool opened = false;
  std::string reason;
  ASSERT_EQ(0, writeWholeFile(tmp_.file("f"), "ab", 2, 0640, opened, reason));
  EXPECT_EQ("ab", readFile(tmp_.file("f")));
  ASSERT_EQ(0, writeWholeFile(tmp_.file("f"), "ab", 2, 0600, opened, reason));
  EXPECT_EQ(0600, qrvntest::permissionsOf(tmp_.file("f")));
  ASSERT_EQ(0, writeWholeFile(tmp_.file("f"), "ab", 2, 0640, opened, reason));
  EXPECT_EQ(0600, qrvntest::permissionsOf(tmp_.file("f"))) << "never widened";
  // A new file has exactly the mode, whatever the umask.
  for (mode_t mask : {0000, 0022, 0277}) {
    const std::string made = tmp_.file("new" + std::to_string(mask));
    qrvntest::UmaskScope scope(mask);
    ASSERT_EQ(0, writeWholeFile(made, "ab", 2, 0640, opened, reason));
    EXPECT_EQ(0640, qrvntest::permissionsOf(made)) << std::oct << mask;
  }
}

// The umasked writer creates a file as any program would, 0666 less the
// umask, and leaves an existing file's owner and mode as they were while
// replacing its content.
TEST_F(WholeFile, UmaskedWriteFollowsTheUmaskAndKeepsAnExistingFilesMode) {
  bool opened = false;
  std::string reason;
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    const std::string made = tmp_.file("new" + std::to_string(mask));
    qrvntest::UmaskScope scope(mask);
    ASSERT_EQ(0, writeWholeFileUmasked(made, "ab", 2, opened, reason)) << reason;
    EXPECT_EQ(static_cast<int>(0666 & ~mask), qrvntest::permissionsOf(made));
    EXPECT_EQ("ab", readFile(made));
  }
  const std::string existing = tmp_.file("existing");
  ASSERT_TRUE(qrvntest::writeFile(existing, "old and longer"));
  ASSERT_EQ(0, chown(existing.c_str(), 65534, 65534));
  ASSERT_EQ(0, chmod(existing.c_str(), 0604));
  qrvntest::UmaskScope scope(077);
  ASSERT_EQ(0, writeWholeFileUmasked(existing, "new", 3, opened, reason)) << reason;
  EXPECT_EQ("new", readFile(existing));
  struct stat st;
  ASSERT_EQ(0, stat(existing.c_str(), &st));
  EXPECT_EQ(0604u, st.st_mode & 07777);
  EXPECT_EQ(65534u, st.st_uid);
}

// Only a regular file is written, and the open never waits: a FIFO without
// a reader fails at once, one with a reader, a directory and devices are
// refused before a byte reaches them. What was refused is left as it was.
TEST_F(WholeFile, WritesOnlyRegularFilesAndNeverWaits) {
  ASSERT_EQ(0, mkfifo(tmp_.file("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkfifo(tmp_.file("readfifo").c_str(), 0600));
  AutoFd reader(open(tmp_.file("readfifo").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_GE(reader.get(), 0);
  const char data[] = "payload";
  struct Case {
    std::string path;
    bool opened;
    const char* reason;
  } cases[] = {
      {tmp_.file("no/such/dir/f"), false, "No such file or directory"},
      {tmp_.path(), false, "Is a directory"},
      {tmp_.file("fifo"), false, "No such device or address"},  // nobody reads it
      {tmp_.file("readfifo"), true, "not a regular file"},
      {"/dev/null", true, "not a regular file"},
      {"/dev/full", true, "not a regular file"},
  };
  for (const Case& c : cases) {
    for (bool umasked : {false, true}) {
      SCOPED_TRACE(umasked ? "umasked" : "exact mode");
      bool opened = !c.opened;
      std::string reason;
      EXPECT_EQ(-1, umasked ? writeWholeFileUmasked(c.path, data, sizeof(data), opened, reason)
                            : writeWholeFile(c.path, data, sizeof(data), 0644, opened, reason))
          << c.path;
      EXPECT_EQ(c.opened, opened) << c.path;
      EXPECT_EQ(c.reason, reason) << c.path;
    }
  }
  char got[16];
  EXPECT_EQ(0, read(reader.get(), got, sizeof(got))) << "nothing reached the FIFO";
  EXPECT_EQ(0600, qrvntest::permissionsOf(tmp_.file("readfifo")));
  EXPECT_EQ(0666, qrvntest::permissionsOf("/dev/null"));

  // A link to a regular file is followed; the file is written.
  ASSERT_TRUE(qrvntest::writeFile(tmp_.file("target"), "old content"));
  ASSERT_EQ(0, symlink(tmp_.file("target").c_str(), tmp_.file("link").c_str()));
  bool opened = false;
  std::string reason;
  EXPECT_EQ(0, writeWholeFile(tmp_.file("link"), "new", 3, 0640, opened, reason)) << reason;
  EXPECT_EQ("new", readFile(tmp_.file("target")));
}

// Only a regular file within the cap is read; a FIFO with no writer and an
// endless device are refused at once instead of blocking or filling memory.
TEST_F(WholeFile, ReadsOnlyRegularFilesWithinTheCap) {
  ASSERT_TRUE(qrvntest::writeFile(tmp_.file("ten"), "0123456789"));
  ASSERT_EQ(0, mkfifo(tmp_.file("fifo").c_str(), 0600));
  struct Case {
    std::string path;
    size_t maxBytes;
    bool opened;
    const char* reason;
  } cases[] = {
      {tmp_.file("missing"), 100, false, "No such file or directory"},
      {tmp_.path(), 100, true, "not a regular file"},
      {tmp_.file("fifo"), 100, true, "not a regular file"},
      {"/dev/zero", 100, true, "not a regular file"},
      {tmp_.file("ten"), 9, true, "larger than 9 bytes"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> back = {1};
    bool opened = !c.opened;
    std::string reason;
    EXPECT_EQ(-1, readRegularFile(c.path, c.maxBytes, back, opened, reason)) << c.path;
    EXPECT_EQ(c.opened, opened) << c.path;
    EXPECT_EQ(c.reason, reason) << c.path;
    EXPECT_TRUE(back.empty()) << c.path;
  }
}

class WriteGreyBmp : public qrvntest::TempDirTest {};

uint32_t le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

TEST_F(WriteGreyBmp, OnePixelFile) {
  std::string path = tmp_.file("one.bmp");
  ASSERT_EQ(0, writeGreyBmp(path.c_str(), {0x7f}, 1, 1));
  std::string bmp = readFile(path);
  ASSERT_EQ(58u, bmp.size());
  std::string expectedHeader(
      "BM\x3a\0\0\0\0\0\0\0\x36\0\0\0"
      "\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0\0\0\0\0\0\0\0\0\xc4\x0e\0\0\xc4\x0e\0\0\0\0\0\0\0\0\0\0",
      54);
  EXPECT_EQ(expectedHeader, bmp.substr(0, 54));
  EXPECT_EQ(std::string("\x7f\x7f\x7f\0", 4), bmp.substr(54));
}

TEST_F(WriteGreyBmp, RowsBottomUpWithPadding) {
  struct Case {
    int width;
    int height;
    size_t size;
  } cases[] = {{4, 1, 54 + 12}, {2, 3, 54 + 3 * 8}, {3, 2, 54 + 2 * 12}, {5, 2, 54 + 2 * 16}, {0, 0, 54}};
  for (const Case& c : cases) {
    std::vector<uint8_t> px(static_cast<size_t>(c.width * c.height));
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(10 + i);
    std::string path = tmp_.file("grid.bmp");
    ASSERT_EQ(0, writeGreyBmp(path.c_str(), px, c.width, c.height));
    std::string bmp = readFile(path);
    ASSERT_EQ(c.size, bmp.size()) << c.width << "x" << c.height;
    EXPECT_EQ(c.size, le32(bmp, 2));
    if (px.empty()) continue;
    // The first stored row is the grid's last row.
    size_t lastRow = static_cast<size_t>((c.height - 1) * c.width);
    EXPECT_EQ(std::string(3, static_cast<char>(px[lastRow])), bmp.substr(54, 3));
  }
}

TEST_F(WriteGreyBmp, Failures) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, writeGreyBmp(tmp_.file("no/such/dir.bmp").c_str(), {1}, 1, 1));
  EXPECT_EQ(-1, writeGreyBmp(tmp_.file("short.bmp").c_str(), {1, 2, 3}, 2, 2));
  EXPECT_EQ(-1, writeGreyBmp(tmp_.file("neg.bmp").c_str(), {1}, -1, 1));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Failed to open a file=" + tmp_.file("no/such/dir.bmp") + "\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("Invalid bitmap size 2x2 for 3 pixels")) << log;
  EXPECT_NE(0, access(tmp_.file("short.bmp").c_str(), F_OK));
}

}  // namespace
