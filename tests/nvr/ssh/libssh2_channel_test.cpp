// Remote commands and SCP against the simulated camera's real sshd and scp.
#include "nvr/ssh/libssh2_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <random>

#include "tests/nvr/ssh/ssh_test_session.h"
#include "tests/sim/sim_camera.h"
#include "nvr/runtime/common.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using qrvnsim::SimCamera;
using qrvntest::SshTestSession;

using qrvntest::capturedLog;
using qrvntest::contains;

ByteBuffer randomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  ByteBuffer data(size);
  for (unsigned char& b : data) b = static_cast<unsigned char>(gen());
  return data;
}

std::string text(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }

class SshChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qrvntest::startCameraInNamespaces(camera_)) return;
    std::string err;
    ASSERT_EQ(0, ssh_.open(camera_, err, false)) << err;
  }
  // Opens a channel and starts command on it; null on failure.
  std::unique_ptr<AutoSshChannel> runCommand(const std::string& command, LIBSSH2_CHANNEL*& channel) {
    bool ok = false;
    std::unique_ptr<AutoSshChannel> owner(new AutoSshChannel(ssh_.context, channel, ok));
    if (!ok || timed_libssh2_channel_exec(ssh_.context, channel, command, 5000) != 0) return nullptr;
    return owner;
  }
  // Waits until no "cat" or "head" runs on the camera any more.
  ::testing::AssertionResult printersEnded() {
    return qrvntest::waitUntil(
        [&] {
          for (pid_t pid : camera_.processes()) {
            const std::string comm = qrvntest::readFile("/proc/" + std::to_string(pid) + "/comm");
            if (comm == "cat\n" || comm == "head\n") return false;
          }
          return true;
        },
        10000);
  }
  // The session still runs the next command.
  void expectStillUsable() {
    std::string next;
    EXPECT_EQ(0, sshExec(ssh_.context, "echo still-usable", &next, nullptr, 5000));
    EXPECT_EQ("still-usable\n", next);
  }
  SimCamera camera_;
  SshTestSession ssh_;
};

struct ExecCase {
  const char* command;
  const char* out;
  const char* err;
};

TEST_F(SshChannelTest, ExecReturnsStandardOutputAndErrorApart) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const ExecCase cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n"},
      {"printf abc", "abc", ""},
      {"echo only-err >&2", "", "only-err\n"},
      {"true", "", ""},
      {"false", "", ""},  // the exit status is not read
      {"head -c 70000 /dev/zero | tr '\\0' x", nullptr, ""},
  };
  for (const ExecCase& c : cases) {
    std::string out = "preset";
    std::string err = "preset";
    ASSERT_EQ(0, sshExec(ssh_.context, c.command, &out, &err, 5000)) << c.command;
    EXPECT_TRUE((c.out ? std::string(c.out) : std::string(70000, 'x')) == out)
        << c.command << " gave " << out.size() << " bytes";
    EXPECT_EQ(c.err, err) << c.command;
  }
  EXPECT_EQ(0, sshExec(ssh_.context, "echo ignored", nullptr, nullptr, 5000));
  ASSERT_EQ(7u, camera_.commands().size());
  EXPECT_EQ("echo out; echo err >&2", camera_.commands()[0]);
}

// What a command prints is kept up to kCommandOutputMaxBytes a stream. One
// byte more fails the command with one line: the reading stops there, the
// channel is closed (a printer without end included, which then ends), and
// the session serves the next command.
TEST_F(SshChannelTest, ExecRefusesOutputPastItsLimit) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string max = std::to_string(kCommandOutputMaxBytes);
  const std::string more = std::to_string(kCommandOutputMaxBytes + 1);
  const std::string overOut = "sshExec output over " + max + " bytes on standard output, reading stopped";
  const std::string overErr = "sshExec output over " + max + " bytes on standard error, reading stopped";
  const std::string full(kCommandOutputMaxBytes, '\0');
  const struct {
    std::string command;
    int rc;
    std::string out;  // "preset": left untouched
    std::string err;
    std::string line;  // the refusal logged, if any
  } cases[] = {
      {"head -c " + max + " /dev/zero; echo err >&2", 0, full, "err\n", ""},
      {"head -c " + more + " /dev/zero", -1, "preset", "preset", overOut},
      {"head -c 30000000 /dev/zero", -1, "preset", "preset", overOut},
      {"cat /dev/zero", -1, "preset", "preset", overOut},
      // Still printing: its standard output has not ended either.
      {"cat /dev/zero >&2", -1, "preset", "preset", overErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string out = "preset";
    std::string err = "preset";
    int rc = 99;
    const std::string log = capturedLog([&] { rc = sshExec(ssh_.context, c.command, &out, &err, 5000); });
    EXPECT_EQ(c.rc, rc);
    EXPECT_TRUE(c.out == out) << out.size() << " bytes";
    EXPECT_TRUE(c.err == err) << err.size() << " bytes";
    const std::vector<std::string> lines = qrvntest::errorMessages(log);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << log;
    } else {
      ASSERT_EQ(1u, lines.size()) << log.substr(0, 2000);
      EXPECT_EQ(c.line, lines[0]);
    }
    // Nothing of the command is left running on the camera.
    EXPECT_TRUE(printersEnded());
    expectStillUsable();
  }
}

// Output the caller does not want is read and dropped to its end, however
// long, within the command's budget. Both streams are read as their data
// comes: a command that writes much on one stream before the other is not
// held back by the unread one filling the channel's window.
TEST_F(SshChannelTest, ExecDrainsUnwantedOutputAndReadsBothStreamsAsTheyCome) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string half(512 << 10, '\0');
  const struct {
    std::string command;
    bool keepOut, keepErr;
    int budgetMs;
    int rc;
    std::string out, err;  // what a kept stream gave
  } cases[] = {
      {"head -c 2097152 /dev/zero", false, false, 5000, 0, "", ""},
      {"head -c 2097152 /dev/zero >&2; echo ok", true, false, 5000, 0, "ok\n", ""},
      {"head -c 524288 /dev/zero >&2; echo ok", true, false, 5000, 0, "ok\n", ""},
      {"head -c 524288 /dev/zero >&2; echo ok", true, true, 5000, 0, "ok\n", half},
      {"head -c 524288 /dev/zero >&2; head -c 524288 /dev/zero; head -c 524288 /dev/zero >&2", true, true,
       5000, 0, half, half + half},
      // Dropping has no limit but the budget.
      {"cat /dev/zero", false, false, 1500, LIBSSH2_ERROR_EAGAIN, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.keepOut ? " [out kept]" : "") + (c.keepErr ? " [err kept]" : ""));
    std::string out, err;
    struct timespec start;
    monotonicNow(start);
    int rc = 99;
    const std::string log = capturedLog(
        [&] { rc = sshExec(ssh_.context, c.command, c.keepOut ? &out : nullptr, c.keepErr ? &err : nullptr, c.budgetMs); });
    printf("%s: %d after %llu ms\n", c.command.c_str(), rc, static_cast<unsigned long long>(elapsedMsSince(start)));
    EXPECT_EQ(c.rc, rc) << log.substr(0, 2000);
    EXPECT_TRUE(c.out == out) << out.size() << " bytes";
    EXPECT_TRUE(c.err == err) << err.size() << " bytes";
    EXPECT_TRUE(printersEnded());
    expectStillUsable();
  }
}

// A command judged only by whether it printed: both streams are counted to
// their end, without limit, and its exit status read.
TEST_F(SshChannelTest, ExecCountedCountsBothStreamsWhole) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const struct {
    const char* command;
    uint64_t outBytes, errBytes;
    int status;
  } cases[] = {
      {"true", 0, 0, 0},
      {"echo warn; exit 0", 5, 0, 0},
      {"head -c 2097152 /dev/zero; echo e >&2; exit 3", 2097152, 2, 3},
      {"head -c 3000000 /dev/zero >&2; exit 1", 0, 3000000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    uint64_t outBytes = 99, errBytes = 99;
    int status = -99;
    ASSERT_EQ(0, sshExecCounted(ssh_.context, c.command, outBytes, errBytes, status, 5000));
    EXPECT_EQ(c.outBytes, outBytes);
    EXPECT_EQ(c.errBytes, errBytes);
    EXPECT_EQ(c.status, status);
  }
  expectStillUsable();
}

TEST_F(SshChannelTest, ExecStatusReportsTheCommandsExitCode) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const struct {
    const char* command;
    int status;
    const char* out;
  } cases[] = {
      {"true", 0, ""},
      {"echo done; exit 0", 0, "done\n"},
      {"false", 1, ""},
      {"echo partial; exit 7", 7, "partial\n"},
      {"kill -9 $$", -1, ""},  // ended by a signal: no exit code
  };
  for (const auto& c : cases) {
    std::string out = "preset";
    int status = -99;
    ASSERT_EQ(0, sshExecStatus(ssh_.context, c.command, &out, nullptr, status, 5000)) << c.command;
    EXPECT_EQ(c.status, status) << c.command;
    EXPECT_EQ(c.out, out) << c.command;
  }
  std::string out;
  EXPECT_EQ(0, sshExec(ssh_.context, "echo still-usable", &out, nullptr, 5000));
  EXPECT_EQ("still-usable\n", out);
}

TEST_F(SshChannelTest, ExecStatusLeavesTheStatusAloneOnFailure) {
  QRVN_IN_PRIVATE_NAMESPACES();
  int status = -99;
  std::string log = capturedLog([&] {
    EXPECT_EQ(LIBSSH2_ERROR_EAGAIN, sshExecStatus(ssh_.context, "sleep 2", nullptr, nullptr, status, 300));
  });
  EXPECT_EQ(-99, status);
}

TEST_F(SshChannelTest, CommandOutlivingItsBudgetTimesOut) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const int budget = 700;
  std::string out = "untouched";
  struct timespec start;
  monotonicNow(start);
  int rc = 0;
  std::string log = capturedLog([&] { rc = sshExec(ssh_.context, "sleep 30", &out, nullptr, budget); });
  uint64_t took = elapsedMsSince(start);
  EXPECT_EQ(LIBSSH2_ERROR_EAGAIN, rc);
  EXPECT_EQ("untouched", out);
  EXPECT_TRUE(contains(log, "timed_libssh2_channel_read_ex_all failure, res=")) << log;
  EXPECT_GE(took, static_cast<uint64_t>(budget));
  // Closing the channel (which waits for the command) is part of the budget:
  // a close that waited would take the command's 30 s. The bound leaves a
  // loaded machine its slack.
  EXPECT_LT(took, static_cast<uint64_t>(budget + 10000));
  camera_.stop();  // ends the sleep
}

TEST_F(SshChannelTest, ScpRoundTripsAreByteIdentical) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const size_t sizes[] = {0, 1, 32767, 32768, 100000, 31457279};
  unsigned seed = 1;
  for (size_t size : sizes) {
    ByteBuffer data = randomBytes(size, seed++);
    std::string path = "/tmp/up_" + std::to_string(size);
    int rc = -99;
    { AutoScpSend send(ssh_.context, data, path, 60000, rc); }
    ASSERT_EQ(0, rc) << size;
    ASSERT_EQ(text(data), camera_.readFile(path)) << "upload of " << size;
    if (size == 0) continue;  // a download of an empty file is refused (below)
    ByteBuffer back = {42};
    { AutoScpRecv recv(ssh_.context, back, path, 60000, rc); }
    ASSERT_EQ(0, rc) << size;
    ASSERT_EQ(data.size(), back.size()) << "download of " << size;
    EXPECT_TRUE(data == back) << "download of " << size;
  }
  std::string out;
  EXPECT_EQ(0, sshExec(ssh_.context, "echo still-usable", &out, nullptr, 5000));
  EXPECT_EQ("still-usable\n", out);
}

// A finished upload has been written, closed and acknowledged by the remote
// scp, with the mode asked for.
TEST_F(SshChannelTest, FinishedScpUploadIsCompleteWithItsMode) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const size_t sizes[] = {0, 1, 100000, 10 << 20};
  unsigned seed = 7;
  for (size_t size : sizes) {
    ByteBuffer data = randomBytes(size, seed++);
    std::string path = "/tmp/fin_" + std::to_string(size);
    int rc = -99;
    AutoScpSend send(ssh_.context, data, path, 0600, 60000, rc);
    ASSERT_EQ(0, rc) << size;
    ASSERT_EQ(0, send.finish(5000)) << size;
    // Complete before the destructor: nothing is left in flight.
    ASSERT_EQ(text(data), camera_.readFile(path)) << size;
    struct stat st;
    ASSERT_EQ(0, stat(camera_.hostPath(path).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << size;
  }
  std::string out;
  EXPECT_EQ(0, sshExec(ssh_.context, "echo still-usable", &out, nullptr, 5000));
  EXPECT_EQ("still-usable\n", out);
}

// The remote scp could not write the file: the upload is not complete.
TEST_F(SshChannelTest, FinishReportsAnUploadTheCameraCouldNotWrite) {
  QRVN_IN_PRIVATE_NAMESPACES();
  int rc = -99;
  int finished = 0;
  std::string log = capturedLog([&] {
    AutoScpSend send(ssh_.context, ByteBuffer(5000, 'f'), "/dev/full", 0600, 5000, rc);
    if (rc == 0) finished = send.finish(5000);
  });
  ASSERT_EQ(0, rc) << log;
  EXPECT_EQ(-1, finished);
  EXPECT_TRUE(contains(log, "SCP upload refused by the camera: ")) << log;
  std::string out;
  EXPECT_EQ(0, sshExec(ssh_.context, "echo still-usable", &out, nullptr, 5000));
}

TEST_F(SshChannelTest, ScpRefusesEmptyAndOversizedDownloads) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const struct {
    size_t size;
    const char* message;
  } cases[] = {
      {0, "Invalid remote file size, expected not more than 30mb, got=0"},
      {31457280, "Invalid remote file size, expected not more than 30mb, got=31457280"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(camera_.writeFile("/tmp/big", std::string(c.size, 'b')));
    ByteBuffer back = {1};
    int rc = 0;
    std::string log = capturedLog([&] { AutoScpRecv recv(ssh_.context, back, "/tmp/big", 5000, rc); });
    EXPECT_EQ(-1, rc) << c.size;
    EXPECT_TRUE(contains(log, c.message)) << log;
    EXPECT_TRUE(back.empty());
  }
}

TEST_F(SshChannelTest, ScpDownloadOfAMissingFileFails) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ByteBuffer back;
  int rc = 0;
  std::string log = capturedLog([&] { AutoScpRecv recv(ssh_.context, back, "/tmp/missing", 5000, rc); });
  EXPECT_NE(0, rc);
  EXPECT_TRUE(contains(log, "timed_libssh2_scp_recv failure, res=")) << log;
}

TEST_F(SshChannelTest, ReadLoopStopsAtTheLimit) {
  QRVN_IN_PRIVATE_NAMESPACES();
  LIBSSH2_CHANNEL* channel = nullptr;
  std::unique_ptr<AutoSshChannel> owner = runCommand("head -c 100000 /dev/zero", channel);
  ASSERT_TRUE(owner);
  ByteBuffer got;
  ASSERT_EQ(0, timed_libssh2_channel_read_ex_all(ssh_.context, channel, false, got, 40000, 5000));
  EXPECT_EQ(40000u, got.size()) << "never more than the limit";
}

// A peer that stops reading fills the channel window: the write loop waits
// for room within its budget and never calls the partial upload complete.
TEST_F(SshChannelTest, WriteToAPeerThatStopsReadingIsNeverComplete) {
  QRVN_IN_PRIVATE_NAMESPACES();
  LIBSSH2_CHANNEL* channel = nullptr;
  std::unique_ptr<AutoSshChannel> owner = runCommand("sleep 30", channel);
  ASSERT_TRUE(owner);
  const int budget = 800;
  struct timespec start;
  monotonicNow(start);
  int rc = timed_libssh2_channel_write_ex_all(ssh_.context, channel, false, ByteBuffer(16 << 20, 'w'), budget);
  uint64_t took = elapsedMsSince(start);
  EXPECT_NE(0, rc);
  EXPECT_GE(took, static_cast<uint64_t>(budget) - 1);
  // A write that waited for the window would wait for the command's 30 s;
  // filling the window costs CPU time that a loaded machine stretches.
  EXPECT_LT(took, static_cast<uint64_t>(budget) + 10000);
  ssh_.context.invalidated = true;  // abandon the stuck channel without close time-outs
}

// A budget of 0: an object-creating wrapper gives up after its one try.
TEST_F(SshChannelTest, ZeroBudgetOpenGivesUpAfterOneTry) {
  QRVN_IN_PRIVATE_NAMESPACES();
  LIBSSH2_CHANNEL* channel = reinterpret_cast<LIBSSH2_CHANNEL*>(&channel);
  std::string log = capturedLog([&] {
    EXPECT_EQ(LIBSSH2_ERROR_EAGAIN, timed_libssh2_channel_open_session(ssh_.context, channel, 0));
  });
  EXPECT_EQ(nullptr, channel) << "the try's null pointer is stored";
  EXPECT_FALSE(contains(log, "select timeout")) << "no wait after the try: " << log;
}

TEST_F(SshChannelTest, InvalidatedSessionRefusesScpAtOnce) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ssh_.context.invalidated = true;
  int rc = 0;
  { AutoScpSend send(ssh_.context, ByteBuffer(10, 'x'), "/tmp/never", 5000, rc); }
  EXPECT_EQ(-1, rc);
  EXPECT_FALSE(camera_.exists("/tmp/never"));
}

}  // namespace
