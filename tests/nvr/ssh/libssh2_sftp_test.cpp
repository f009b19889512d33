// SFTP wrappers and file operations against the simulated camera's
// internal-sftp.
#include "nvr/ssh/libssh2_sftp.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nvr/runtime/common.h"
#include "tests/nvr/ssh/ssh_test_session.h"
#include "tests/sim/sim_camera.h"
#include "tests/support/test_support.h"

namespace {

using qrvnsim::SimCamera;
using qrvntest::SshTestSession;

using qrvntest::capturedLog;
using qrvntest::contains;

ByteBuffer bytes(const std::string& s) { return ByteBuffer(s.begin(), s.end()); }

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qrvntest::startCameraInNamespaces(camera_)) return;
    std::string err;
    ASSERT_EQ(0, ssh_.open(camera_, err)) << err;
  }
  SshSessionContext& ctx() { return ssh_.context; }
  SimCamera camera_;
  SshTestSession ssh_;
};

TEST_F(SftpTest, SendAndReceiveRoundTrip) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const size_t sizes[] = {0, 1, 16383, 16384, 16385, 100000, 31457279};
  for (size_t size : sizes) {
    ByteBuffer data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7 + size);
    const std::string path = "/tmp/sftp_" + std::to_string(size);
    ASSERT_EQ(0, sftpSend(ctx(), ssh_.sftp, path, data, 30000)) << size;
    ASSERT_TRUE(camera_.readFile(path) == std::string(data.begin(), data.end())) << "upload of " << size;
    ByteBuffer back = {9, 9};
    ASSERT_EQ(0, sftpRecv(ctx(), ssh_.sftp, path, back, 30000)) << size;
    EXPECT_EQ(data.size(), back.size());
    EXPECT_TRUE(data == back) << "download of " << size;
  }
  // Sending truncates a longer file.
  ASSERT_EQ(0, sftpSend(ctx(), ssh_.sftp, "/tmp/sftp_100000", bytes("short"), 5000));
  EXPECT_EQ("short", camera_.readFile("/tmp/sftp_100000"));
}

TEST_F(SftpTest, StatusCodesComeBackFromTheWrappers) {
  QRVN_IN_PRIVATE_NAMESPACES();
  LIBSSH2_SFTP_ATTRIBUTES attrs;
  EXPECT_EQ(2, timed_libssh2_sftp_stat(ctx(), ssh_.sftp, "/tmp/missing", attrs, 5000));
  EXPECT_EQ(2, timed_libssh2_sftp_unlink(ctx(), ssh_.sftp, "/tmp/missing", 5000));
  EXPECT_EQ(3, timed_libssh2_sftp_unlink(ctx(), ssh_.sftp, "/etc/passwd", 5000)) << "root-owned /etc";
  camera_.writeFile("/tmp/a", "a");
  camera_.writeFile("/tmp/b", "b");
  EXPECT_EQ(4, timed_libssh2_sftp_rename_ex2(ctx(), ssh_.sftp, "/tmp/a", "/tmp/b", 7, 5000))
      << "rename onto an existing file";
  EXPECT_EQ(0, timed_libssh2_sftp_mkdir(ctx(), ssh_.sftp, "/tmp/dir", 0755, 5000));
  EXPECT_EQ(0, timed_libssh2_sftp_rmdir(ctx(), ssh_.sftp, "/tmp/dir", 5000));
  EXPECT_FALSE(camera_.exists("/tmp/dir"));
}

TEST_F(SftpTest, MissingFileFailsTheDownloadWithStatusTwo) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ByteBuffer buffer = bytes("kept");
  int rc = 0;
  std::string log = capturedLog([&] { rc = sftpRecv(ctx(), ssh_.sftp, "/tmp/missing", buffer, 5000); });
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(contains(log, "timed_libssh2_sftp_open_ex2 failure, res=2")) << log;
  EXPECT_TRUE(contains(log, "Failed to create SFTP download handle, res=2")) << log;
  EXPECT_EQ(bytes("kept"), buffer);
}

// A server refusal during a transfer is a failure, never a byte count.
TEST_F(SftpTest, RefusedReadAndWriteAreFailures) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ByteBuffer buffer;
  int rc = 0;
  std::string log = capturedLog([&] { rc = sftpRecv(ctx(), ssh_.sftp, "/tmp", buffer, 5000); });
  EXPECT_EQ(-1, rc) << "reading a directory";
  EXPECT_TRUE(contains(log, "refused by the server, sftp status=")) << log;
  EXPECT_TRUE(contains(log, "timed_libssh2_sftp_read failure, res=-31")) << log;
  EXPECT_TRUE(contains(log, "Failed to download file with SFTP, res=-1")) << log;

  log = capturedLog([&] { rc = sftpSend(ctx(), ssh_.sftp, "/dev/full", ByteBuffer(1000, 'x'), 5000); });
  EXPECT_EQ(-1, rc) << "writing to a full device";
  EXPECT_TRUE(contains(log, "Failed to upload file with SFTP, res=-1")) << log;
}

// Bytes that the camera's processes have read from files and sockets.
uint64_t bytesReadBy(const std::vector<pid_t>& pids) {
  uint64_t total = 0;
  for (pid_t pid : pids) {
    std::string io = qrvntest::readFile("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("rchar: ");
    if (at != std::string::npos) total += std::stoull(io.substr(at + 7));
  }
  return total;
}

void signalAll(const std::vector<pid_t>& pids, int signo) {
  for (pid_t pid : pids) kill(pid, signo);
}

// A camera that stops answering in the middle of a download: the read runs
// out at the budget, and the close (which waits for the camera's answer)
// gets only what is left of it instead of a budget of its own. Once the
// camera answers again, the next download finishes that close first and
// works.
TEST_F(SftpTest, StalledDownloadEndsAtItsBudgetCloseIncluded) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(camera_.writeFile("/tmp/large", std::string(25 * 1024 * 1024, 'l')));
  const std::vector<pid_t> pids = camera_.processes();
  const uint64_t before = bytesReadBy(pids);
  std::atomic<bool> frozen(false);
  // Freezes the camera once its SFTP server is reading the file, so the
  // open is done and the download is under way.
  std::thread freezer([&] {
    if (qrvntest::waitUntil([&] { return bytesReadBy(pids) > before + 2 * 1024 * 1024; }, 10000)) {
      signalAll(pids, SIGSTOP);
      frozen = true;
    }
  });
  const int budget = 2000;
  ByteBuffer buffer;
  int rc = 0;
  struct timespec start;
  monotonicNow(start);
  std::string log = capturedLog([&] { rc = sftpRecv(ctx(), ssh_.sftp, "/tmp/large", buffer, budget); });
  uint64_t took = elapsedMsSince(start);
  freezer.join();
  signalAll(pids, SIGCONT);
  ASSERT_TRUE(frozen.load()) << "the download ended before the camera froze";
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(contains(log, "Failed to download file with SFTP")) << log;
  EXPECT_GE(took, static_cast<uint64_t>(budget)) << log;
  // The frozen camera would hold a download without a budget until the
  // test thaws it; the bound leaves a loaded machine its slack.
  EXPECT_LT(took, static_cast<uint64_t>(budget + 10000)) << log;

  EXPECT_EQ(1u, ctx().unclosedSftpHandles.size()) << "the close is still unanswered";
  ASSERT_TRUE(camera_.writeFile("/tmp/small", "small"));
  ASSERT_EQ(0, sftpRecv(ctx(), ssh_.sftp, "/tmp/small", buffer, 5000));
  EXPECT_EQ(bytes("small"), buffer);
  EXPECT_TRUE(ctx().unclosedSftpHandles.empty());
}

TEST_F(SftpTest, DownloadsAreCappedBelowThirtyMebibytes) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(camera_.writeFile("/tmp/huge", std::string(31457280, 'h')));
  ByteBuffer buffer;
  int rc = 0;
  std::string log = capturedLog([&] { rc = sftpRecv(ctx(), ssh_.sftp, "/tmp/huge", buffer, 30000); });
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(contains(log, "Remote data exceeds the 30mb limit")) << log;
  EXPECT_LE(buffer.size(), 31457280u);
}

TEST_F(SftpTest, WaitForFilesExistSeesFilesAppear) {
  QRVN_IN_PRIVATE_NAMESPACES();
  EXPECT_EQ(0, sftpWaitForFilesExist(ctx(), ssh_.sftp, {}, 1000)) << "an empty list";
  const std::vector<std::string> paths = {"/tmp/ch00.jpeg", "/tmp/ch01.jpeg", "/tmp/mv_data"};
  camera_.writeFile(paths[0], "0");
  // The files appear one by one while the wait runs; it may end only once
  // the last one is there.
  std::thread writer([&] {
    sleepMs(150);
    camera_.writeFile(paths[2], "2");
    sleepMs(150);
    camera_.writeFile(paths[1], "1");
  });
  int rc = sftpWaitForFilesExist(ctx(), ssh_.sftp, paths, 10000);
  bool lastThere = camera_.exists(paths[1]);
  writer.join();
  EXPECT_EQ(0, rc);
  EXPECT_TRUE(lastThere) << "the wait ended before the last file was written";
  std::string log = capturedLog([&] {
    rc = sftpWaitForFilesExist(ctx(), ssh_.sftp, {"/tmp/ch00.jpeg", "/tmp/never"}, 200);
  });
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(contains(log, "sftpWaitForFilesExist timeout")) << log;
}

TEST_F(SftpTest, WaitAndMoveDownTakesEachNewFile) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string path = "/tmp/mv_data";
  camera_.writeFile(path + "_tmp_sftp", "leftover");
  std::thread writer([&] {
    sleepMs(100);
    camera_.writeFile(path, "first");
  });
  ByteBuffer buffer;
  ASSERT_EQ(0, sftpWaitAndMoveDown(ctx(), ssh_.sftp, path, buffer, 5000));
  writer.join();
  EXPECT_EQ(bytes("first"), buffer);
  EXPECT_FALSE(camera_.exists(path)) << "the file was moved away";
  EXPECT_EQ("first", camera_.readFile(path + "_tmp_sftp"));

  // The next call waits for the camera's next file and replaces the copy.
  std::thread again([&] {
    sleepMs(100);
    camera_.writeFile(path, "second");
  });
  ASSERT_EQ(0, sftpWaitAndMoveDown(ctx(), ssh_.sftp, path, buffer, 5000));
  again.join();
  EXPECT_EQ(bytes("second"), buffer);

  // A file that never comes: time-out, buffer untouched.
  int rc = 0;
  std::string log = capturedLog([&] { rc = sftpWaitAndMoveDown(ctx(), ssh_.sftp, path, buffer, 200); });
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(contains(log, "sftpWaitAndMoveDown timeout")) << log;
  EXPECT_EQ(bytes("second"), buffer);
}

// Counts the SSH packets a session sends while it lives (each SFTP request
// is one packet), forwarding them to the session's own send function.
class SentPackets {
 public:
  explicit SentPackets(LIBSSH2_SESSION* session) : session_(session) {
    count_ = 0;
    previous_ = reinterpret_cast<LIBSSH2_SEND_FUNC((*))>(
        libssh2_session_callback_set(session, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(countAndSend)));
  }
  ~SentPackets() { libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(previous_)); }
  int count() const { return count_.load(); }

 private:
  static LIBSSH2_SEND_FUNC(countAndSend) {
    count_.fetch_add(1);
    return previous_(socket, buffer, length, flags, abstract);
  }
  LIBSSH2_SESSION* session_;
  static std::atomic<int> count_;
  static LIBSSH2_SEND_FUNC((*previous_));
};
std::atomic<int> SentPackets::count_;
LIBSSH2_SEND_FUNC((*SentPackets::previous_));

// A file whose first four bytes give its whole length (little-endian).
size_t lengthInHead(const ByteBuffer& head) {
  if (head.size() < 4) return 0;
  return head[0] | head[1] << 8 | head[2] << 16 | static_cast<size_t>(head[3]) << 24;
}

std::string withLengthHead(size_t told, size_t size) {
  std::string out(size, 'x');
  for (int i = 0; i < 4 && i < static_cast<int>(size); ++i) out[i] = static_cast<char>((told >> (8 * i)) & 0xff);
  return out;
}

TEST_F(SftpTest, FileThatTellsItsLengthIsMovedDownInFiveRequests) {
  QRVN_IN_PRIVATE_NAMESPACES();
  // A motion frame: remove the old copy, move, open, one read, close; no
  // stat of the moved copy and no read that only finds the end.
  const std::string path = "/tmp/mv_data";
  const SftpFileLength told{4096, lengthInHead};
  camera_.writeFile(path + "_tmp_sftp", "leftover");
  camera_.writeFile(path, withLengthHead(588, 588));
  ByteBuffer buffer;
  {
    SentPackets sent(ctx().session);
    ASSERT_EQ(0, sftpWaitAndMoveDown(ctx(), ssh_.sftp, path, buffer, 5000, told));
    EXPECT_EQ(5, sent.count());
  }
  EXPECT_EQ(bytes(withLengthHead(588, 588)), buffer);
  EXPECT_FALSE(camera_.exists(path));

  // The length told, or the file's end when that comes first, ends the
  // download, over one or several reads; without a length the whole file.
  struct Case {
    size_t told, size;
    SftpFileLength length;
    size_t expected;
  } cases[] = {
      {588, 600, told, 600},        // bytes past the length that came with it are kept
      {588, 20000, told, 4096},     // but not asked for
      {100000, 600, told, 600},     // a header promising more than the file
      {40000, 40000, told, 40000},  // several reads
      {4, 100000, SftpFileLength(), 100000},
      {0, 0, told, 0},
  };
  for (const Case& c : cases) {
    camera_.writeFile(path, withLengthHead(c.told, c.size));
    ASSERT_EQ(0, sftpWaitAndMoveDown(ctx(), ssh_.sftp, path, buffer, 5000, c.length)) << c.size;
    EXPECT_TRUE(bytes(withLengthHead(c.told, c.size).substr(0, c.expected)) == buffer) << c.size;
  }
}

TEST_F(SftpTest, MovedFileThatCannotBeOpenedFailsTheDownload) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string path = "/tmp/mv_data";
  camera_.writeFile(path, "secret", 0);
  ByteBuffer buffer = bytes("kept");
  int rc = 0;
  std::string log = capturedLog([&] { rc = sftpWaitAndMoveDown(ctx(), ssh_.sftp, path, buffer, 5000); });
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(contains(log, "Failed to create SFTP download handle, res=3")) << log;
  EXPECT_TRUE(contains(log, "sftpRecv failure")) << log;
  EXPECT_EQ(bytes("kept"), buffer);
  // The session goes on: the next file comes down.
  camera_.writeFile(path, "next");
  ASSERT_EQ(0, sftpWaitAndMoveDown(ctx(), ssh_.sftp, path, buffer, 5000));
  EXPECT_EQ(bytes("next"), buffer);
}

TEST_F(SftpTest, EmptyFilesSendAndReceive) {
  QRVN_IN_PRIVATE_NAMESPACES();
  camera_.writeFile("/tmp/empty", "");
  ByteBuffer buffer = bytes("old");
  EXPECT_EQ(0, sftpRecv(ctx(), ssh_.sftp, "/tmp/empty", buffer, 5000));
  EXPECT_TRUE(buffer.empty());
  camera_.writeFile("/tmp/full", "content");
  EXPECT_EQ(0, sftpSend(ctx(), ssh_.sftp, "/tmp/full", ByteBuffer(), 5000));
  EXPECT_TRUE(camera_.exists("/tmp/full"));
  EXPECT_EQ("", camera_.readFile("/tmp/full"));
}

TEST_F(SftpTest, InvalidatedSessionLogsAndLeavesTheBufferAlone) {
  QRVN_IN_PRIVATE_NAMESPACES();
  camera_.writeFile("/tmp/f", "data");
  ctx().invalidated = true;
  ByteBuffer buffer = bytes("kept");
  int rc = 0;
  std::string log = capturedLog([&] { rc = sftpRecv(ctx(), ssh_.sftp, "/tmp/f", buffer, 5000); });
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(contains(log, "Session invalidated")) << log;
  EXPECT_TRUE(contains(log, "timed_libssh2_sftp_open_ex2 failure, res=-1")) << log;
  EXPECT_TRUE(contains(log, "Failed to create SFTP download handle, res=-1")) << log;
  EXPECT_EQ(bytes("kept"), buffer);
}

}  // namespace
