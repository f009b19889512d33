// Configuration updates of a connected camera object against a simulated
// Lumo camera: what runs on the camera for each kind of change, the values
// handed back, and the status of every failing step.
#include "nvr/camera/camera_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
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

const char kRestart[] =
    "(cp /usr/etc/inittab /etc/inittab) ; qrvnconf ; (/usr/etc/init.d/plugin stop video) ; "
    "(/usr/etc/init.d/plugin start video)";
const char kNtpTail[] = " ; (kill -1 1) ; (killall ntpclient)";

class CameraConfigTest : public qrvntest::ConnectedCameraTest {
 protected:
  void SetUp() override {
    ConnectedCameraTest::SetUp();
    if (camera_) lumo_.camera.clearCommands();
  }
  int update(ConfigValueMap& values, bool flash) { return camera_->updateConfigFile(values, flash, ntp_, status_); }
  std::string file() const { return lumo_.camera.readFile("/tmp/system.cfg"); }

  std::string ntp_ = "preset";
  std::string status_;
};

TEST_F(CameraConfigTest, UnchangedValuesRunNothingAndReturnEveryWritableParameter) {
  QRVN_IN_PRIVATE_NAMESPACES();
  std::string before = file();
  ConfigValueMap values;
  values["videoBrightness"] = ConfigValue(50);
  ASSERT_EQ(0, update(values, false));
  EXPECT_EQ(kStsOk, status_);
  EXPECT_EQ("", ntp_);
  EXPECT_EQ(before, file());
  EXPECT_TRUE(lumo_.camera.commands().empty());
  const char* const writable[] = {"videoBrightness", "videoRtspPort", "videoFrameRate", "audioVolume",
                                  "ntpServer",       "devTimezone",   "devName",        "videoMirror"};
  for (const char* name : writable) EXPECT_EQ(1u, values.count(name)) << name;
  EXPECT_EQ(0u, values.count("videoRtspAuthStatus"));
  EXPECT_EQ("127.0.0.1", values["ntpServer"].sVal);
  EXPECT_EQ(554, values["videoRtspPort"].iVal);
}

TEST_F(CameraConfigTest, FlashSaveAloneRunsOnlyTheFlashTool) {
  QRVN_IN_PRIVATE_NAMESPACES();
  lumo_.camera.writeFile("/var/flash/system.cfg", "");
  ConfigValueMap values;
  ASSERT_EQ(0, update(values, true));
  EXPECT_EQ(kStsOk, status_);
  EXPECT_EQ(std::vector<std::string>{"cfgmtd -w -p /etc/"}, lumo_.camera.commands());
  EXPECT_EQ(file(), lumo_.camera.readFile("/var/flash/system.cfg"));
}

TEST_F(CameraConfigTest, LiveChangeRunsOnlyTheLiveScript) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ConfigValueMap values;
  values["videoBrightness"] = ConfigValue(70);
  ASSERT_EQ(0, update(values, false));
  EXPECT_EQ(kStsOk, status_);
  EXPECT_TRUE(contains(file(), "video.brightness=70\n")) << file();
  std::vector<std::string> commands = lumo_.camera.commands();
  ASSERT_EQ(1u, commands.size());
  EXPECT_FALSE(contains(commands[0], "plugin"));
  EXPECT_EQ("w brightness 70\n", lumo_.camera.readFile("/proc/isp0/command"));
  EXPECT_EQ(70, values["videoBrightness"].iVal);
}

TEST_F(CameraConfigTest, RestartChangeRunsLiveScriptThenRestartsAndWaitsForTheStreamer) {
  QRVN_IN_PRIVATE_NAMESPACES();
  std::string runsBefore = lumo_.camera.readFile("/var/run/qrvnconf.runs");
  ConfigValueMap values;
  values["videoBrightness"] = ConfigValue(60);
  values["videoFrameRate"] = ConfigValue(15);
  ASSERT_EQ(0, update(values, false));
  EXPECT_EQ(kStsOk, status_);
  EXPECT_EQ("", ntp_);
  EXPECT_TRUE(contains(file(), "video.input.framerate=15\n")) << file();
  std::vector<std::string> commands = lumo_.camera.commands();
  ASSERT_EQ(1u, commands.size());
  EXPECT_TRUE(contains(commands[0], std::string("/proc/isp0/command) ; ") + kRestart)) << commands[0];
  EXPECT_FALSE(contains(commands[0], kNtpTail));
  EXPECT_EQ(runsBefore + "run\n", lumo_.camera.readFile("/var/run/qrvnconf.runs"));
  for (const char* f : {"/tmp/ch00.jpeg", "/tmp/ch03.jpeg", "/tmp/mv_data"}) EXPECT_TRUE(lumo_.camera.exists(f));
  MvData grid;
  EXPECT_EQ(0, camera_->getMotion(grid));
}

struct NtpCase {
  const char* server;
  const char* answer;  // null: the camera's "ok"
  const char* ntpStatus;
  bool probed;
};

TEST_F(CameraConfigTest, NtpChangeProbesTheServerAndNeverStopsTheUpdate) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const NtpCase cases[] = {
      {"time.example.org", nullptr, kNtpStsOk, true},
      {"time two.example.org", "ok\n", kNtpStsOk, true},
      {"dns.example.org", "NtpDns\n", kNtpStsErrorDns, true},
      {"unreach.example.org", "NtpUnreachable", kNtpStsErrorUnreachable, true},
      {"init.example.org", "NtpNotInitialized", kNtpStsErrorNotInitialized, true},
      {"other.example.org", "what\n", kNtpStsErrorGeneric, true},
      {"empty.example.org", "", kNtpStsErrorGeneric, true},
      {"   ", nullptr, "", false},
  };
  for (const NtpCase& c : cases) {
    if (c.answer) {
      lumo_.camera.setSwitch("ntpprobe_answer", c.answer);
    } else {
      lumo_.camera.clearSwitch("ntpprobe_answer");
    }
    lumo_.camera.clearCommands();
    ConfigValueMap values;
    values["ntpServer"] = ConfigValue::text(c.server);
    ASSERT_EQ(0, update(values, false)) << c.server;
    EXPECT_EQ(kStsOk, status_) << c.server;
    EXPECT_EQ(c.ntpStatus, ntp_) << c.server;
    std::vector<std::string> commands = lumo_.camera.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(std::string(kRestart) + kNtpTail, commands.back()) << c.server;
    EXPECT_EQ(c.probed ? 2u : 1u, commands.size()) << c.server;
    if (c.probed) {
      EXPECT_EQ(std::string(c.server) + "\n1000\n", lumo_.camera.readFile("/var/log/ntpprobe.args"));
    }
  }
}

struct ConfigFailureCase {
  const char* name;
  std::function<void(LumoTestCamera&)> arrange;
  ConfigValueMap values;
  bool flash;
  const char* status;
  const char* message;
  CameraTimings timings = CameraTimings();
};

void PrintTo(const ConfigFailureCase& c, std::ostream* os) { *os << c.name; }

class CameraConfigFailureTest : public CameraConfigTest, public ::testing::WithParamInterface<ConfigFailureCase> {
 protected:
  CameraConfigFailureTest() { timings_ = GetParam().timings; }
};

// A remote command is given up on after 1500 ms instead of 5000 ms.
CameraTimings shortCommands() {
  CameraTimings timings;
  timings.commandMs = 1500;
  return timings;
}

TEST_P(CameraConfigFailureTest, FailsWithTheStepStatus) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const ConfigFailureCase& c = GetParam();
  c.arrange(lumo_);
  ConfigValueMap values = c.values;
  std::string log = capturedLog([&] { EXPECT_EQ(-1, update(values, c.flash)); });
  EXPECT_EQ(c.status, status_);
  EXPECT_TRUE(contains(log, std::string(c.message) + ", uuid=cam-uuid-1")) << log;
}

ConfigValueMap one(const char* name, const ConfigValue& value) { return ConfigValueMap{{name, value}}; }

INSTANTIATE_TEST_SUITE_P(
    Steps, CameraConfigFailureTest,
    ::testing::Values(
        ConfigFailureCase{"MissingFile", [](LumoTestCamera& l) { l.camera.removeFile("/tmp/system.cfg"); }, {},
                          false, kStsErrorSsh, "Failed to read camera config file"},
        ConfigFailureCase{"CorruptFile",
                          [](LumoTestCamera& l) { l.camera.writeFile("/tmp/system.cfg", "Video.Brightness=5\n"); },
                          {}, false, kStsErrorConfig, "Failed to deserialize camera config file"},
        ConfigFailureCase{"ValueOutOfRange", [](LumoTestCamera&) {}, one("videoBrightness", ConfigValue(500)),
                          false, kStsErrorConfig, "Failed to update camera parameters in the config file"},
        ConfigFailureCase{"UnknownName", [](LumoTestCamera&) {}, one("videoNoSuchThing", ConfigValue(1)), false,
                          kStsErrorConfig, "Failed to update camera parameters in the config file"},
        ConfigFailureCase{"UploadRefused",
                          [](LumoTestCamera& l) { chmod(l.camera.hostPath("/tmp/system.cfg").c_str(), 0444); },
                          one("videoBrightness", ConfigValue(10)), false, kStsErrorSsh,
                          "Failed to upload camera config file"},
        ConfigFailureCase{"FlashSaveExitsNonZero", [](LumoTestCamera& l) { l.camera.setSwitch("cfgmtd_fail"); },
                          {}, true, kStsErrorSsh, "sshExec failure"},
        ConfigFailureCase{"LiveScriptHangs",
                          [](LumoTestCamera& l) {
                            std::string fifo = l.camera.hostPath("/proc/isp0/command");
                            unlink(fifo.c_str());
                            mkfifo(fifo.c_str(), 0666);
                            chmod(fifo.c_str(), 0666);
                          },
                          one("videoBrightness", ConfigValue(10)), false, kStsErrorSsh, "sshExec failure",
                          shortCommands()},
        ConfigFailureCase{"ProbeHangs", [](LumoTestCamera& l) { l.camera.setSwitch("ntpprobe_sleep", "7"); },
                          one("ntpServer", ConfigValue::text("slow.example.org")), false, kStsErrorSsh,
                          "sshExec failure", shortCommands()},
        ConfigFailureCase{"VideoServiceDoesNotComeBack",
                          [](LumoTestCamera& l) { l.camera.setSwitch("plugin_nostart"); },
                          one("videoFrameRate", ConfigValue(10)), false, kStsErrorSsh,
                          "sftpWaitForFilesExist timeout, you may see a many red messages below",
                          qrvntest::shortStreamerWait()}),
    [](const ::testing::TestParamInfo<ConfigFailureCase>& info) { return std::string(info.param.name); });

// On the real budget: the update waits 20000 ms for the restarted
// streamer's files before it gives up.
TEST_F(CameraConfigTest, VideoServiceThatDoesNotComeBackIsGivenUpAfter20Seconds) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(lumo_.camera.setSwitch("plugin_nostart"));
  ConfigValueMap values = one("videoFrameRate", ConfigValue(10));
  struct timespec start;
  monotonicNow(start);
  std::string log = capturedLog([&] { EXPECT_EQ(-1, update(values, false)); });
  EXPECT_GE(elapsedMsSince(start), 20000u);
  EXPECT_EQ(kStsErrorSsh, status_);
  EXPECT_TRUE(contains(log, "sftpWaitForFilesExist timeout, you may see a many red messages below, uuid=cam-uuid-1"))
      << log;
}

// Pings, motion reads and updates of one camera at the same time: each
// keeps to its own session and lock, and the camera stays alive.
TEST_F(CameraConfigTest, PingMotionAndUpdatesRunTogether) {
  QRVN_IN_PRIVATE_NAMESPACES();
  std::atomic<bool> stop(false);
  std::atomic<int> pingFailures(0), motionReads(0), motionFailures(0);
  std::thread pinger([&] {
    while (!stop.load()) {
      bool alive = false;
      int rc = camera_->ping(alive);
      if (rc != 0 || !alive) pingFailures.fetch_add(1);
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      MvData grid;
      int rc = camera_->getMotion(grid);
      if (rc == 0) motionReads.fetch_add(1);
      if (rc == -1) motionFailures.fetch_add(1);
    }
  });
  std::thread stats([&] {
    for (int i = 0; i < 10 && !stop.load(); ++i) {
      CameraStat stat;
      EXPECT_EQ(0, camera_->getStat(stat));
    }
  });
  const ConfigValueMap updates[] = {one("videoBrightness", ConfigValue(20)), one("videoFrameRate", ConfigValue(20)),
                                    one("videoBrightness", ConfigValue(30)), one("videoFrameRate", ConfigValue(25))};
  for (const ConfigValueMap& u : updates) {
    ConfigValueMap values = u;
    std::string ntp, status;
    EXPECT_EQ(0, camera_->updateConfigFile(values, false, ntp, status)) << status;
  }
  stop.store(true);
  pinger.join();
  reader.join();
  stats.join();
  EXPECT_EQ(0, pingFailures.load());
  EXPECT_EQ(0, motionFailures.load());
  EXPECT_GT(motionReads.load(), 0);
}

}  // namespace
