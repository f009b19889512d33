// The camera connect against a simulated Lumo camera: what a good connect
// learns and sends, the status of every failing step with the camera info
// filled as far as the connect got, and outside texts reaching the camera's
// programs unchanged.
#include "nvr/camera/camera_api.h"

#include <gtest/gtest.h>

#include <functional>

#include "nvr/camera/camera_api_parse.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"
#include "tests/nvr/camera/lumo_test_camera.h"
#include "tests/nvr/ssh/ssh_test_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::contains;
using qrvntest::LumoTestCamera;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

class CameraConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { qrvntest::startCameraInNamespaces(lumo_); }
  LumoTestCamera lumo_;
};

TEST_F(CameraConnectTest, GoodConnectFillsInfoAndRunsTheCameraCommands) {
  QRVN_IN_PRIVATE_NAMESPACES();
  CameraInfo info;
  std::string status;
  std::shared_ptr<CameraApiSSH> camera = lumo_.connect(lumo_.params(), info, status);
  ASSERT_TRUE(camera != nullptr) << status;
  EXPECT_EQ(kStsOk, status);
  EXPECT_EQ("127.0.0.1", info.nvrIpSeenByCam);
  EXPECT_EQ(lumo_.camera.hostKeyMd5(), info.publicKey);
  EXPECT_EQ(47u, info.publicKey.size());
  EXPECT_EQ("Lumo", info.model);
  EXPECT_EQ(qrvnsim::kLumoVersion, info.firmware);
  EXPECT_EQ(17000, info.build);
  EXPECT_EQ(qrvnsim::kLumoMac, info.mac);
  EXPECT_EQ(qrvnsim::kLumoGridCols, info.mvWidth);
  EXPECT_EQ(qrvnsim::kLumoGridRows, info.mvHeight);
  EXPECT_FALSE(info.rtspAuth);
  EXPECT_EQ("", info.rtspUser);
  EXPECT_EQ(554, info.rtspPort);
  EXPECT_EQ(kNtpStsOk, info.ntpProbeStatus);

  const char* const expected[] = {
      "cat /sys/class/net/eth0/address",
      "cat /etc/board.info | grep board.name= | sed s/board.name=// ; cat /etc/version",
      "vy2mgr set 60000 'nvr@test-essid' 'Test setup' 'https://127.0.0.1:8443'",
      "cfgmtd -w -p /etc/",
      "ntpprobe '127.0.0.1' 1000",
      "(cp /usr/etc/inittab /etc/inittab) ; qrvnconf ; (/usr/etc/init.d/plugin stop video) ; "
      "(/usr/etc/init.d/plugin start video) ; (kill -1 1) ; (killall ntpclient)",
  };
  std::vector<std::string> commands = lumo_.camera.commands();
  size_t at = 0;
  for (const char* command : expected) {
    while (at < commands.size() && commands[at] != command) ++at;
    EXPECT_LT(at, commands.size()) << "missing or out of order: " << command;
  }
  // The camera now uses our host as NTP server, saved to flash, with the
  // recorder's mandatory settings.
  std::string cfg = lumo_.camera.readFile("/tmp/system.cfg");
  EXPECT_TRUE(contains(cfg, "ntpclient.1.server=127.0.0.1\n")) << cfg;
  EXPECT_TRUE(contains(cfg, "video.motion.x2=1280\n")) << cfg;
  EXPECT_EQ(cfg, lumo_.camera.readFile("/var/flash/system.cfg"));
  EXPECT_EQ("nvr@test-essid\nTest setup\nhttps://127.0.0.1:8443\n", lumo_.camera.readFile("/var/run/vy2mgr.slot"));
}

TEST_F(CameraConnectTest, RtspLoginAndTheExpectedKeyAreTaken) {
  QRVN_IN_PRIVATE_NAMESPACES();
  std::string cfg = lumo_.camera.readFile("/tmp/system.cfg");
  cfg += "video.rtsp.username=viewer\nvideo.rtsp.password=secret\n";
  cfg.replace(cfg.find("video.rtsp.auth.status=0"), 24, "video.rtsp.auth.status=1");
  cfg.replace(cfg.find("video.rtsp.port=554"), 19, "video.rtsp.port=8554");
  ASSERT_TRUE(lumo_.camera.writeFile("/tmp/system.cfg", cfg));
  CameraAddParams p = lumo_.params();
  p.publicKey = lumo_.camera.hostKeyMd5();
  p.ntpServer = "time.example.org";
  CameraInfo info;
  std::string status;
  ASSERT_TRUE(lumo_.connect(p, info, status) != nullptr) << status;
  EXPECT_TRUE(info.rtspAuth);
  EXPECT_EQ("viewer", info.rtspUser);
  EXPECT_EQ("secret", info.rtspPass);
  EXPECT_EQ(8554, info.rtspPort);
  EXPECT_EQ("time.example.org\n1000\n", lumo_.camera.readFile("/var/log/ntpprobe.args"));
}

// Texts that a shell would split, expand or run must reach the management
// program and the NTP probe as single unchanged arguments.
TEST_F(CameraConnectTest, OutsideTextsReachTheCameraProgramsUnchanged) {
  QRVN_IN_PRIVATE_NAMESPACES();
  CameraAddParams p = lumo_.params();
  p.nameFrom = "nvr@a b;touch /tmp/p1;$(touch /tmp/p2)`touch /tmp/p3`'q'\"d\"\\$HOME";
  p.tag = "Setup 'one' ; $(touch /tmp/p4) `touch /tmp/p5` \"two\" $HOME \\";
  p.ntpServer = "ntp.example.org;touch /tmp/p6 $(touch /tmp/p7) `touch /tmp/p8` 'x' \"y\"";
  CameraInfo info;
  std::string status;
  std::shared_ptr<CameraApiSSH> camera = lumo_.connect(p, info, status);
  ASSERT_TRUE(camera != nullptr) << status;
  const std::string address = "https://127.0.0.1:8443";
  EXPECT_EQ("set\n60000\n" + p.nameFrom + "\n" + p.tag + "\n" + address + "\n",
            lumo_.camera.readFile("/var/log/vy2mgr.args"));
  EXPECT_EQ(p.ntpServer + "\n1000\n", lumo_.camera.readFile("/var/log/ntpprobe.args"));
  bool alive = false;
  EXPECT_EQ(0, camera->ping(alive));
  EXPECT_TRUE(alive);
  EXPECT_EQ("set\n10000\n" + p.nameFrom + "\n" + p.tag + "\n" + address + "\n",
            lumo_.camera.readFile("/var/log/vy2mgr.args"));
  for (int i = 1; i <= 8; ++i) EXPECT_FALSE(lumo_.camera.exists("/tmp/p" + std::to_string(i))) << i;
}

// What the connect has learned when a step fails.
enum Learned { kNothing, kAddress, kKey, kMac, kIdentity, kBuild };

const int kHealthyBuild = 17000;
const char* const kRestartCommand = "(/usr/etc/init.d/plugin stop video)";

struct FailureCase {
  const char* name;
  std::function<void(LumoTestCamera&, CameraAddParams&)> arrange;
  std::string status;
  // The connect's error line without its ", uuid=" tail; {expected} and
  // {actual} stand for the expected key and the camera's key.
  std::string message;
  Learned learned;
  int slotClaims;  // claim commands the camera saw
  int build = kHealthyBuild;            // reported once learned reaches kBuild
  std::string ntpProbeStatus = "preset";  // the caller's text before the connect
  bool restarted = false;               // the video service restart ran
  CameraTimings timings = CameraTimings();
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CameraConnectFailureTest : public CameraConnectTest, public ::testing::WithParamInterface<FailureCase> {};

void setVersion(LumoTestCamera& lumo, const std::string& version) {
  lumo.camera.writeFile("/etc/version", version + "\n", 0644, false);
}
void setBoard(LumoTestCamera& lumo, const std::string& board) {
  lumo.camera.writeFile("/etc/board.info", "board.name=" + board + "\n", 0644, false);
}
// What "cat /sys/class/net/eth0/address" prints, byte for byte.
void setMacOutput(LumoTestCamera& lumo, const std::string& output) {
  lumo.camera.writeFile("/sys/class/net/eth0/address", output, 0644, false);
}

// A version text of length bytes that passes every check.
std::string versionOfLength(size_t length) {
  const std::string head = "Lumo.v1.3.0", tail = ".17000.140101.1200";
  return head + std::string(length - head.size() - tail.size(), 'v') + tail;
}
// A version whose minor field runs on past its dash, and a board name, both
// longer than any real camera's: each is judged by its checks alone.
const std::string kLongVersion = "Lumo.v1.3-" + std::string(90, 'x') + ".0.17000.140101.1200";
const std::string kLongBoard(92, 'L');

// The holder's answer with an nvrId of 20000 bytes, and the log's cut of it.
const std::string kLongHolder = "nvr@" + std::string(19996, 'h');
const std::string kLongHolderLogged = "nvr@" + std::string(kLogTextLimit - 4, 'h') + " ... (20000 bytes in all)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST_P(CameraConnectFailureTest, FailsWithTheStepStatus) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const FailureCase& c = GetParam();
  CameraAddParams p = lumo_.params();
  c.arrange(lumo_, p);
  CameraInfo info;
  info.ntpProbeStatus = "preset";
  std::string status;
  std::shared_ptr<CameraApiSSH> camera;
  std::string log = qrvntest::capturedLog([&] { camera = lumo_.connect(p, info, status, c.timings); });
  EXPECT_TRUE(camera == nullptr);
  // Texts of megabytes are shown cut.
  EXPECT_TRUE(c.status == status) << "status: " << logText(status);
  std::string message = replaced(replaced(c.message, "{expected}", p.publicKey), "{actual}",
                                 lumo_.camera.hostKeyMd5()) + ", uuid=" + p.uuid;
  std::vector<std::string> messages = qrvntest::errorMessages(log);
  ASSERT_FALSE(messages.empty()) << log;
  EXPECT_TRUE(message == messages.back()) << "expected: " << logText(message) << "\nlast line: "
                                          << logText(messages.back());
  EXPECT_EQ(c.ntpProbeStatus, info.ntpProbeStatus);
  EXPECT_EQ(c.learned >= kAddress ? "127.0.0.1" : "", info.nvrIpSeenByCam);
  EXPECT_EQ(c.learned >= kKey ? lumo_.camera.hostKeyMd5() : "", info.publicKey);
  EXPECT_EQ(c.learned >= kMac ? qrvnsim::kLumoMac : "", info.mac);
  if (c.learned >= kIdentity) {
    EXPECT_FALSE(info.model.empty());
  } else {
    EXPECT_EQ("", info.model);
    EXPECT_EQ("", info.firmware);
  }
  EXPECT_EQ(c.learned >= kBuild ? c.build : -1, info.build);
  EXPECT_EQ(-1, info.mvWidth);
  EXPECT_EQ(-1, info.mvHeight);
  if (lumo_.camera.running()) {
    EXPECT_EQ(c.slotClaims, lumo_.countCommands("vy2mgr set 60000"));
    EXPECT_EQ(c.restarted ? 1 : 0, lumo_.countCommands(kRestartCommand));
  }
}

const std::string kHolderStatus =
    std::string(kStsErrorCameraAlreadyManagedByOtherNvr) + " {nvr@other} {Other setup} {https://10.0.0.9:8443}";

INSTANTIATE_TEST_SUITE_P(
    Steps, CameraConnectFailureTest,
    ::testing::Values(
        FailureCase{"ClosedPort", [](LumoTestCamera& l, CameraAddParams&) { l.camera.stop(); }, kStsErrorSshConn,
                    "Failed to connect to SSH server socket", kNothing, 0},
        FailureCase{"WrongExpectedKey",
                    [](LumoTestCamera& l, CameraAddParams& p) { p.publicKey = upper(l.camera.hostKeyMd5()); },
                    kStsErrorSshPublicKeyDifferent, "Host public key changed, expected=[{expected}], actual=[{actual}]",
                    kAddress, 0},
        FailureCase{"WrongPassword", [](LumoTestCamera&, CameraAddParams& p) { p.pass = "wrong"; },
                    kStsErrorSshAuth, "SSH authentication failure", kKey, 0},
        FailureCase{"MacOf15Characters",
                    [](LumoTestCamera& l, CameraAddParams&) { setMacOutput(l, "00:11:22:33:44\n"); }, kStsErrorSsh,
                    "Failed read device MAC", kKey, 0},
        FailureCase{"MacOf16Characters",
                    [](LumoTestCamera& l, CameraAddParams&) { setMacOutput(l, "00:11:22:33:44:5"); }, kStsErrorSsh,
                    "Failed read device MAC", kKey, 0},
        FailureCase{"MacOf20Characters",
                    [](LumoTestCamera& l, CameraAddParams&) { setMacOutput(l, "00:11:22:33:44:55\r\n\n"); },
                    kStsErrorSsh, "Failed read device MAC", kKey, 0},
        // An answer past the output limit is not read whole.
        FailureCase{"BoardAnswerPastTheOutputLimit",
                    [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, versionOfLength(2 << 20)); },
                    kStsErrorSsh, "Failed to read camera board info", kMac, 0},
        FailureCase{"LongBoardName", [](LumoTestCamera& l, CameraAddParams&) { setBoard(l, kLongBoard); },
                    kStsErrorCameraModelNotSupported, "Camera model (" + kLongBoard + ") not supported", kBuild, 0},
        FailureCase{"UnknownBoard", [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, "Acme-2000 r5"); },
                    kStsErrorCameraNotRecognized, "Not a Quorvane Networks camera", kIdentity, 0},
        FailureCase{"VersionOneOne", [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, "Lumo.v1.1"); },
                    kStsErrorCameraFirmwareOutdated, "Firmware 1.1 not supported", kIdentity, 0},
        FailureCase{"DomeVersionOneOne",
                    [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, "LumoDome.v1.1"); },
                    kStsErrorCameraFirmwareOutdated, "Firmware 1.1 not supported", kIdentity, 0},
        FailureCase{"MiniVersionOneOne",
                    [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, "LumoMini.v1.1"); },
                    kStsErrorCameraFirmwareOutdated, "Firmware 1.1 not supported", kIdentity, 0},
        FailureCase{"ProVersionOneOneHasTooFewDots",
                    [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, "LumoPRO.v1.1"); },
                    kStsErrorCameraNotRecognized, "Not a Quorvane Networks camera", kIdentity, 0},
        FailureCase{"UnsupportedModel", [](LumoTestCamera& l, CameraAddParams&) { setBoard(l, "lumo"); },
                    kStsErrorCameraModelNotSupported, "Camera model (lumo) not supported", kBuild, 0},
        FailureCase{"MajorVersion",
                    [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, "Lumo.v2.3.0.17000.1.1"); },
                    kStsErrorCameraFirmwareOutdated, "Firmware major version (v2) not supported", kBuild, 0},
        FailureCase{"MinorVersion",
                    [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, "Lumo.v1.4-rc2.0.17000.1.1"); },
                    kStsErrorCameraFirmwareOutdated, "Firmware minor version (4) not supported", kBuild, 0},
        FailureCase{"BuildFieldNotANumber",
                    [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, "Lumo.v1.2.B"); },
                    kStsErrorCameraFirmwareOutdated,
                    "Camera firmware is outdated (buildId = -1), please update (buildId >= 16846)", kIdentity, 0},
        FailureCase{"Build16205SkipsTheClaim",
                    [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, "Lumo.v1.3.0.16205.1.1"); },
                    kStsErrorCameraFirmwareOutdated,
                    "Camera firmware is outdated (buildId = 16205), please update (buildId >= 16846)", kBuild, 0,
                    16205},
        FailureCase{"Build16206IsClaimedThenRefused",
                    [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, "Lumo.v1.3-rc1.0.16206.1.1"); },
                    kStsErrorCameraFirmwareOutdated,
                    "Camera firmware is outdated (buildId = 16206), please update (buildId >= 16846)", kBuild, 1,
                    16206},
        FailureCase{"Build16845",
                    [](LumoTestCamera& l, CameraAddParams&) { setVersion(l, "Lumo.v1.2.0.16845.1.1"); },
                    kStsErrorCameraFirmwareOutdated,
                    "Camera firmware is outdated (buildId = 16845), please update (buildId >= 16846)", kBuild, 1,
                    16845},
        FailureCase{"SlotHeldByAnotherNvr",
                    [](LumoTestCamera& l, CameraAddParams&) {
                      l.camera.writeFile("/var/run/vy2mgr.slot",
                                         "nvr@other\nOther setup\nhttps://10.0.0.9:8443\n");
                    },
                    kHolderStatus, "Camera is already managed by another Veyra, nvrId=nvr@other, nvrName=Other setup",
                    kBuild, 1},
        FailureCase{"SlotHolderOfOneLine",
                    [](LumoTestCamera& l, CameraAddParams&) { l.camera.setSwitch("vy2mgr_answer", "nvr@x\n"); },
                    std::string(kStsErrorCameraAlreadyManagedByOtherNvr) + " {nvr@x} {} {}",
                    "Camera is already managed by another Veyra, nvrId=nvr@x, nvrName=", kBuild, 1},
        // The status carries the holder as told; the log line cuts it.
        FailureCase{"SlotHolderOfALongLine",
                    [](LumoTestCamera& l, CameraAddParams&) {
                      l.camera.setSwitch("vy2mgr_answer", kLongHolder + "\nOther\n");
                    },
                    std::string(kStsErrorCameraAlreadyManagedByOtherNvr) + " {" + kLongHolder + "} {Other} {}",
                    "Camera is already managed by another Veyra, nvrId=" + kLongHolderLogged + ", nvrName=Other",
                    kBuild, 1},
        FailureCase{"SlotAnswerPastTheOutputLimit",
                    [](LumoTestCamera& l, CameraAddParams&) {
                      l.camera.setSwitch("vy2mgr_answer", "nvr@" + std::string(2 << 20, 'h') + "\n");
                    },
                    kStsErrorSsh, "Failed to acquire camera management session slot", kBuild, 1},
        FailureCase{"SlotAnswersGarbage",
                    [](LumoTestCamera& l, CameraAddParams&) { l.camera.setSwitch("vy2mgr_answer", "OK\n"); },
                    kStsErrorSsh, "Failed to execute vy2mgr, remote_stdout=OK", kBuild, 1},
        // The exit status is not read: a silent manager is an empty answer.
        FailureCase{"SlotServiceDown",
                    [](LumoTestCamera& l, CameraAddParams&) { l.camera.setSwitch("vy2mgr_fail"); }, kStsErrorSsh,
                    "Failed to execute vy2mgr, remote_stdout=", kBuild, 1},
        FailureCase{"SlotCommandTimesOut",
                    [](LumoTestCamera& l, CameraAddParams&) { l.camera.setSwitch("vy2mgr_sleep", "7"); },
                    kStsErrorSsh, "Failed to acquire camera management session slot", kBuild, 1},
        FailureCase{"FlashSaveFails",
                    [](LumoTestCamera& l, CameraAddParams&) { l.camera.setSwitch("cfgmtd_fail"); },
                    kStsErrorConfig, "updateConfigFileInternal failure", kBuild, 1, kHealthyBuild, ""},
        // The refused server is reported and the camera keeps its old
        // settings running: the restart does not run.
        FailureCase{"NtpProbeFails",
                    [](LumoTestCamera& l, CameraAddParams&) { l.camera.setSwitch("ntpprobe_answer", "NtpDns\n"); },
                    kStsErrorNtp, "NTP server (127.0.0.1) validation failure", kBuild, 1, kHealthyBuild,
                    kNtpStsErrorDns},
        FailureCase{"StreamerOff",
                    [](LumoTestCamera& l, CameraAddParams&) { l.camera.setSwitch("streamer_off"); },
                    kStsErrorConfig, "updateConfigFileInternal failure", kBuild, 1, kHealthyBuild, kNtpStsOk, true,
                    qrvntest::shortStreamerWait()},
        FailureCase{"MotionFileUnreadable",
                    [](LumoTestCamera& l, CameraAddParams&) { l.camera.setSwitch("mv_unreadable"); },
                    kStsErrorMotionDataRead, "Error during reading motion data", kBuild, 1, kHealthyBuild, kNtpStsOk,
                    true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The limits from the accepted side: identities that pass every check.
struct AcceptedCase {
  const char* name;
  std::function<void(LumoTestCamera&)> arrange;
  int build;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class CameraConnectAcceptedTest : public CameraConnectTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(CameraConnectAcceptedTest, ConnectsWithTheCameraIdentity) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const AcceptedCase& c = GetParam();
  c.arrange(lumo_);
  CameraInfo info;
  std::string status;
  ASSERT_TRUE(lumo_.connect(lumo_.params(), info, status) != nullptr) << status;
  EXPECT_EQ(kStsOk, status);
  EXPECT_EQ(qrvnsim::kLumoMac, info.mac);
  EXPECT_EQ(c.build, info.build);
  EXPECT_EQ(1, lumo_.countCommands("vy2mgr set 60000"));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CameraConnectAcceptedTest,
    ::testing::Values(AcceptedCase{"MacOf17Characters",
                                   [](LumoTestCamera& l) { setMacOutput(l, "00:11:22:33:44:55"); }, kHealthyBuild},
                      AcceptedCase{"MacOf19Characters",
                                   [](LumoTestCamera& l) { setMacOutput(l, "00:11:22:33:44:55\r\n"); },
                                   kHealthyBuild},
                      AcceptedCase{"LongVersion", [](LumoTestCamera& l) { setVersion(l, kLongVersion); },
                                   kHealthyBuild},
                      // The slot claim's answer comes after more errors than
                      // the channel's window holds.
                      AcceptedCase{"SlotClaimAfterHalfAMebibyteOfErrors",
                                   [](LumoTestCamera& l) { l.camera.setSwitch("vy2mgr_stderr", "524288"); },
                                   kHealthyBuild},
                      AcceptedCase{"Build16846", [](LumoTestCamera& l) { setVersion(l, "Lumo.v1.2.0.16846.1.1"); },
                                   16846}),
    [](const ::testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

}  // namespace
