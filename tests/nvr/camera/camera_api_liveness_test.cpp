// Ping, motion reads and statistics of a connected camera object against a
// simulated Lumo camera.
#include "nvr/camera/camera_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"
#include "tests/nvr/camera/lumo_test_camera.h"
#include "tests/nvr/ssh/ssh_test_session.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::capturedLog;
using qrvntest::contains;
using qrvntest::LumoTestCamera;

class CameraLivenessTest : public qrvntest::ConnectedCameraTest {
 protected:
  // Every operation refuses the camera at once after it was lost.
  void expectEverythingRefused() {
    bool alive = true;
    EXPECT_EQ(-1, camera_->ping(alive));
    EXPECT_FALSE(alive);
    MvData grid;
    EXPECT_EQ(-1, camera_->getMotion(grid));
    CameraStat stat;
    EXPECT_EQ(-1, camera_->getStat(stat));
    ConfigValueMap values;
    std::string ntp, status;
    EXPECT_EQ(-1, camera_->updateConfigFile(values, false, ntp, status));
    EXPECT_EQ(kStsErrorCameraNotManagedByThisNvr, status);
  }
  // The camera still answers its ping.
  void expectStillAlive() {
    bool alive = false;
    EXPECT_EQ(0, camera_->ping(alive));
    EXPECT_TRUE(alive);
  }
};

TEST_F(CameraLivenessTest, PingAnsweredOkKeepsTheCameraAlive) {
  QRVN_IN_PRIVATE_NAMESPACES();
  for (int i = 0; i < 3; ++i) {
    bool alive = false;
    EXPECT_EQ(0, camera_->ping(alive));
    EXPECT_TRUE(alive);
  }
  EXPECT_EQ(3, lumo_.countCommands("vy2mgr set 10000 'nvr@test-essid' 'Test setup' 'https://127.0.0.1:8443'"));
}

TEST_F(CameraLivenessTest, AnotherPingAnswerLosesTheCameraForGood) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(lumo_.camera.setSwitch("vy2mgr_answer", "nvr@other\nOther\nhttps://10.0.0.9:8443\n"));
  bool alive = true;
  EXPECT_EQ(0, camera_->ping(alive));
  EXPECT_FALSE(alive);
  ASSERT_TRUE(lumo_.camera.clearSwitch("vy2mgr_answer"));
  lumo_.camera.clearCommands();
  expectEverythingRefused();
  EXPECT_TRUE(lumo_.camera.commands().empty());
}

TEST_F(CameraLivenessTest, StoppedSshdLosesTheCamera) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_EQ(0, lumo_.camera.stop());
  bool alive = true;
  EXPECT_EQ(0, camera_->ping(alive));
  EXPECT_FALSE(alive);
  expectEverythingRefused();
}

TEST_F(CameraLivenessTest, SecondPingWhileOneRunsReturnsBusy) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(lumo_.camera.setSwitch("vy2mgr_sleep", "1"));
  lumo_.camera.writeFile("/var/log/vy2mgr.args", "");
  std::atomic<int> first(-2);
  bool firstAlive = false;
  std::thread slow([&] { first.store(camera_->ping(firstAlive)); });
  EXPECT_TRUE(qrvntest::waitUntil([&] { return contains(lumo_.camera.readFile("/var/log/vy2mgr.args"), "10000"); },
                                  5000));
  bool alive = true;
  EXPECT_EQ(1, camera_->ping(alive));
  EXPECT_FALSE(alive);
  slow.join();
  EXPECT_EQ(0, first.load());
  EXPECT_TRUE(firstAlive);
}

TEST_F(CameraLivenessTest, MotionGridIsReadAndASizeChangeIsRefused) {
  QRVN_IN_PRIVATE_NAMESPACES();
  MvData grid;
  ASSERT_EQ(0, camera_->getMotion(grid));
  EXPECT_EQ(qrvnsim::kLumoGridCols, grid.cols);
  EXPECT_EQ(qrvnsim::kLumoGridRows, grid.rows);
  ASSERT_EQ(static_cast<size_t>(grid.cols * grid.rows), grid.cells.size());
  // The streamer's cells count up from the round's sequence number.
  std::string file = qrvnsim::lumoMotionFile(grid.cols, grid.rows, grid.cells[0]);
  EXPECT_EQ(file.substr(12), std::string(grid.cells.begin(), grid.cells.end()));

  ASSERT_TRUE(lumo_.camera.setSwitch("mv_grid", "16 9"));
  std::string log;
  EXPECT_TRUE(qrvntest::waitUntil(
      [&] {
        log = capturedLog([&] { EXPECT_NE(1, camera_->getMotion(grid)); });
        return grid.cols == 16;
      },
      5000));
  EXPECT_TRUE(contains(log, "Motion detector sensor resolution changed, uuid=cam-uuid-1")) << log;
  EXPECT_EQ(-1, camera_->getMotion(grid));
}

TEST_F(CameraLivenessTest, ShortOrTruncatedMotionFilesAreInvalid) {
  QRVN_IN_PRIVATE_NAMESPACES();
  lumo_.streamer.stop();
  // 0x10000 x 0x10001 cells: a product past 32 bits, never taken as small.
  const std::string huge("\0\0\1\0\1\0\1\0\0\0\0\0abc", 15);
  const std::string cases[] = {std::string("\x02\0\0\0\x02\0\0", 7),
                               qrvnsim::lumoMotionFile(4, 4, 0).substr(0, 12 + 15), huge};
  for (const std::string& content : cases) {
    ASSERT_TRUE(lumo_.camera.writeFile("/tmp/mv_data", content));
    MvData grid;
    std::string log = capturedLog([&] { EXPECT_EQ(-1, camera_->getMotion(grid)); });
    EXPECT_TRUE(contains(log, "Invalid motion data, uuid=cam-uuid-1")) << log;
    EXPECT_TRUE(contains(log, "Motion detection failure, uuid=cam-uuid-1")) << log;
  }
  expectStillAlive();
}

// On the real budgets: 5000 ms per read and the 15000 ms loss limit.
TEST_F(CameraLivenessTest, MotionDataMissingFor15SecondsLosesTheCamera) {
  QRVN_IN_PRIVATE_NAMESPACES();
  MvData grid;
  ASSERT_EQ(0, camera_->getMotion(grid));
  struct timespec lastGood;
  monotonicNow(lastGood);
  lumo_.streamer.stop();
  lumo_.camera.removeFile("/tmp/mv_data");
  // Each failed read spends its 5000 ms budget; the first read that starts
  // more than 15000 ms after the last good one ends the camera.
  std::string log;
  int failures = 0;
  bool alive = true;
  for (int i = 0; i < 6 && alive; ++i) {
    log += capturedLog([&] { EXPECT_EQ(-1, camera_->getMotion(grid)); });
    ++failures;
    alive = !contains(log, "Motion data inaccessible for 15 seconds, invalidating camera, uuid=cam-uuid-1");
  }
  EXPECT_FALSE(alive) << log;
  // Reads that started within 15000 ms of the good one failed without it.
  EXPECT_GE(failures, 2);
  EXPECT_GT(elapsedMsSince(lastGood), 15000u);
  EXPECT_TRUE(contains(log, "sftpWaitAndMoveDown failure, res=")) << log;
  lumo_.streamer.start();
  expectEverythingRefused();
}

// A motion-loss limit of 2500 ms instead of 15000 ms.
class CameraShortMotionLossTest : public CameraLivenessTest {
 protected:
  CameraShortMotionLossTest() { timings_.motionLossMs = 2500; }
};

// A configuration update whose video restart outlasts the loss limit holds
// motion reads back; a read that fails right after it is not yet a loss,
// as the loss clock starts again when the restart gate opens.
TEST_F(CameraShortMotionLossTest, LongVideoRestartIsNotCountedAsMotionLoss) {
  QRVN_IN_PRIVATE_NAMESPACES();
  MvData grid;
  ASSERT_EQ(0, camera_->getMotion(grid));
  // From here on the streamer's motion files cannot be read, also those of
  // its last round before the restart; the restart takes 5 s, twice the
  // loss limit.
  ASSERT_TRUE(lumo_.camera.setSwitch("mv_unreadable"));
  ASSERT_TRUE(lumo_.camera.setSwitch("plugin_sleep", "5"));
  // The connect restarted the video service too.
  const int restartsBefore = lumo_.countCommands("plugin start video");
  std::atomic<int> updated(-2);
  std::thread update([&] {
    ConfigValueMap values;
    values["videoFrameRate"] = ConfigValue(15);
    std::string ntp, status;
    updated.store(camera_->updateConfigFile(values, false, ntp, status));
  });
  // The update's restart command runs, so the gate is closed.
  EXPECT_TRUE(qrvntest::waitUntil([&] { return lumo_.countCommands("plugin start video") > restartsBefore; }, 10000));
  std::string log = capturedLog([&] { EXPECT_EQ(-1, camera_->getMotion(grid)); });
  update.join();
  EXPECT_EQ(0, updated.load());
  EXPECT_TRUE(contains(log, "sftpWaitAndMoveDown failure, res=")) << log;
  EXPECT_FALSE(contains(log, "Motion data inaccessible")) << log;
  ASSERT_TRUE(lumo_.camera.clearSwitch("mv_unreadable"));
  EXPECT_TRUE(qrvntest::waitUntil([&] { return camera_->getMotion(grid) == 0; }, 5000));
  expectStillAlive();
}

TEST_F(CameraLivenessTest, StatisticsFollowTheCameraCounters) {
  QRVN_IN_PRIVATE_NAMESPACES();
  CameraStat stat;
  ASSERT_EQ(0, camera_->getStat(stat));
  EXPECT_EQ(0, stat.cpuUsage);
  EXPECT_EQ((126000 - 31500) * 100 / 126000, stat.memUsage);
  EXPECT_EQ(0u, stat.rxBytes);
  EXPECT_EQ(0u, stat.txBytes);
  EXPECT_EQ(0u, stat.downBps);
  EXPECT_EQ(0u, stat.upBps);

  // 400 busy ticks of 500; 500000 bytes in, 100000 out.
  ASSERT_TRUE(qrvnsim::writeLumoCpu(lumo_.camera, 1300, 0, 600, 8600));
  ASSERT_TRUE(qrvnsim::writeLumoNet(lumo_.camera, 1500000, 2100000));
  sleepMs(5);
  ASSERT_EQ(0, camera_->getStat(stat));
  EXPECT_EQ(80, stat.cpuUsage);
  EXPECT_EQ(500000u, stat.rxBytes);
  EXPECT_EQ(100000u, stat.txBytes);
  EXPECT_GT(stat.downBps, 0u);
  EXPECT_GT(stat.upBps, stat.downBps / 6);

  // Counters past 2^32: idle 4294967290 -> 5 is an increase of 11, and the
  // receive counter going down is one wrap.
  ASSERT_TRUE(qrvnsim::writeLumoCpu(lumo_.camera, 1300, 0, 600, 4294967290ULL));
  ASSERT_TRUE(qrvnsim::writeLumoNet(lumo_.camera, 4294967000ULL, 2100000));
  ASSERT_EQ(0, camera_->getStat(stat));
  ASSERT_TRUE(qrvnsim::writeLumoCpu(lumo_.camera, 1311, 0, 600, 5));
  ASSERT_TRUE(qrvnsim::writeLumoNet(lumo_.camera, 1000, 2100000));
  ASSERT_EQ(0, camera_->getStat(stat));
  EXPECT_EQ(50, stat.cpuUsage);
  EXPECT_EQ((1ULL << 32) + 1000 - 1000000, stat.rxBytes);
  EXPECT_EQ(100000u, stat.txBytes);
}

struct BadStatCase {
  const char* path;
  const char* content;
  const char* message;
};

TEST_F(CameraLivenessTest, BadCameraCountersFailTheStatistics) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const BadStatCase cases[] = {
      {"/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 2000 kB\n",
       "Invalid camera memory values: MemFree=2000, MemTotal=1000, uuid=cam-uuid-1"},
      {"/proc/meminfo", "MemTotal: 0 kB\nMemFree: 0 kB\n", "Invalid camera memory values: MemFree=0, MemTotal=0"},
      {"/proc/meminfo", "MemTotal: 1000 MB\nMemFree: 20 kB\n", "Unexpected memToken=MB, uuid=cam-uuid-1"},
      {"/proc/meminfo", "MemAvailable: 1000 kB\n", "Unexpected memToken=MemAvailable:, uuid=cam-uuid-1"},
      {"/proc/stat", "cpu one two\n", "Failed to parse /proc/stat, uuid=cam-uuid-1"},
      {"/proc/net/dev", "Inter-|\n face |\n    lo: 1 2 3 4 5 6 7 8 9 10 11\n",
       "Failed to parse /proc/net/dev, uuid=cam-uuid-1"},
      {"/proc/net/dev", "  veth0: 1 2 3 4 5 6 7 8 9 10 11\n  eth0: 1 2 3 4 5 6 7 8 9 10\n",
       "Failed to parse /proc/net/dev, uuid=cam-uuid-1"},
      {"/proc/net/dev", "  eth0: 1 2 3\n", "Failed to parse /proc/net/dev, uuid=cam-uuid-1"},
      {"/proc/net/dev", "  eth0: x 2 3 4 5 6 7 8 9 10\n", "Failed to parse /proc/net/dev, uuid=cam-uuid-1"},
  };
  for (const BadStatCase& c : cases) {
    std::string good = lumo_.camera.readFile(c.path);
    ASSERT_TRUE(lumo_.camera.writeFile(c.path, c.content, 0644, false));
    CameraStat stat;
    std::string log = capturedLog([&] { EXPECT_EQ(-1, camera_->getStat(stat)) << c.content; });
    EXPECT_TRUE(contains(log, c.message)) << log;
    ASSERT_TRUE(lumo_.camera.writeFile(c.path, good, 0644, false));
  }
  lumo_.camera.removeFile("/proc/stat");
  CameraStat stat;
  std::string log = capturedLog([&] { EXPECT_EQ(-1, camera_->getStat(stat)); });
  EXPECT_TRUE(contains(log, "sftpRecv failure, res=-1, uuid=cam-uuid-1")) << log;
}

}  // namespace
