// The payloads of the camera replies as the controller reads them: members
// in their order, camera texts that are not valid UTF-8 made valid, the
// packed motion grid, and the configuration reply built key by key.
#include "nvr/rpc/rpc_camera_replies.h"

#include <gtest/gtest.h>

#include <string>

#include "nvr/runtime/common.h"
#include "tests/support/log_capture.h"

namespace {

std::string text(json_t* value) {
  AutoJsonText dumped(json_dumps(value, JSON_PRESERVE_ORDER));
  return dumped.get() ? dumped.get() : "(null)";
}

TEST(CameraRepliesTest, StatusOfAResult) {
  EXPECT_EQ("rpc.sts.ok", replyStatus(0, "rpc.sts.ErrorSsh"));
  EXPECT_EQ("rpc.sts.ErrorSsh", replyStatus(-1, "rpc.sts.ErrorSsh"));
  EXPECT_EQ("rpc.sts.ErrorUnspecified", replyStatus(-1, ""));
  // Another NVR's values from the camera's management slot, not UTF-8.
  EXPECT_EQ("rpc.sts.ErrorCameraAlreadyManagedByOtherNvr {nvr@\xef\xbf\xbd} {b} {c}",
            replyStatus(-1, "rpc.sts.ErrorCameraAlreadyManagedByOtherNvr {nvr@\xff} {b} {c}"));
}

TEST(CameraRepliesTest, AddCameraMembersInOrder) {
  CameraInfo early;  // a connect that failed before the camera answered
  AutoJson failed(addCameraPayload("cam-1", early, "rpc.sts.ErrorSshConn"));
  EXPECT_EQ("{\"uuid\": \"cam-1\", \"publicKey\": \"\", \"model\": \"\", \"firmware\": \"\", \"build\": -1, "
            "\"mac\": \"\", \"mvWidth\": -1, \"mvHeight\": -1, \"nvrIpSeenByCam\": \"\", \"ntpProbeStatus\": \"\", "
            "\"status\": \"rpc.sts.ErrorSshConn\"}",
            text(failed.get()));

  CameraInfo info;
  info.publicKey = "aa:bb";
  info.model = "S2\xff";  // a camera's text that is no UTF-8
  info.firmware = "v1.3.\xc3";
  info.build = 17000;
  info.mac = "00:11:22:33:44:55";
  info.mvWidth = 5;
  info.mvHeight = 2;
  info.nvrIpSeenByCam = "127.0.0.1";
  info.ntpProbeStatus = "ntp.sts.ok";
  AutoJson ok(addCameraPayload("cam-1", info, "rpc.sts.ok"));
  EXPECT_EQ("{\"uuid\": \"cam-1\", \"publicKey\": \"aa:bb\", \"model\": \"S2\xef\xbf\xbd\", \"firmware\": "
            "\"v1.3.\xef\xbf\xbd\", \"build\": 17000, \"mac\": \"00:11:22:33:44:55\", \"mvWidth\": 5, \"mvHeight\": 2, "
            "\"nvrIpSeenByCam\": \"127.0.0.1\", \"ntpProbeStatus\": \"ntp.sts.ok\", \"status\": \"rpc.sts.ok\"}",
            text(ok.get()));
}

TEST(CameraRepliesTest, CameraStatMembers) {
  CameraStat stat;
  stat.cpuUsage = 12;
  stat.memUsage = 34;
  stat.rxBytes = 5000000000ull;
  stat.txBytes = 6;
  stat.downBps = 7;
  stat.upBps = ~0ull;
  AutoJson payload(cameraStatPayload("c", stat));
  EXPECT_EQ("{\"uuid\": \"c\", \"cpuUsage\": 12, \"memUsage\": 34, \"rxBytes\": 5000000000, \"txBytes\": 6, "
            "\"downBps\": 7, \"upBps\": 9223372036854775807}",
            text(payload.get()));
}

// The grid is packed one bit per cell, first cell in the top bit.
TEST(CameraRepliesTest, MotionGridPacked) {
  const struct {
    std::vector<uint8_t> cells;
    std::map<int32_t, int32_t> levels;
    const char* motionData;
    const char* triggers;
  } kCases[] = {
      {{9, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {{0, 55}, {3, 7}}, "gEA=", "\"triggers\": [0, 3], \"triggerVals\": [55, 7]"},
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, "gAA=", "\"triggers\": [], \"triggerVals\": []"},
      {{}, {}, "", "\"triggers\": [], \"triggerVals\": []"},
  };
  for (const auto& c : kCases) {
    MvFrame frame;
    frame.cells = c.cells;
    frame.levels = c.levels;
    frame.wallTime = {8589934592, 999999};  // beyond 32 bits
    AutoJson payload;
    ASSERT_EQ(0, cameraMotionPayload("cam-1", frame, payload));
    EXPECT_EQ(std::string("{\"uuid\": \"cam-1\", \"motionData\": \"") + c.motionData +
                  "\", \"stampTvSec\": 8589934592, \"stampTvUsec\": 999999, " + c.triggers + "}",
              text(payload.get()));
  }
}

TEST(CameraRepliesTest, ConfigFileReplyKeyByKey) {
  ConfigValueMap parameters;
  parameters["videoBrightness"] = ConfigValue(60);
  parameters["devName"] = ConfigValue::text("Door\xfe");
  parameters["Zed"] = ConfigValue(-2);  // upper case sorts first, byte-wise
  AutoJson payload;
  ASSERT_EQ(0, configFilePayload("c", true, "rpc.sts.ok", "", parameters, payload));
  EXPECT_EQ("{\"uuid\": \"c\", \"status\": \"rpc.sts.ok\", \"Zed\": -2, \"devName\": \"Door\xef\xbf\xbd\", "
            "\"videoBrightness\": 60}",
            text(payload.get()));
  // A failure sends no parameter, whatever the map holds; the probe's status
  // goes with success and failure alike.
  ASSERT_EQ(0, configFilePayload("c", false, "rpc.sts.ErrorNtp", "ntp.sts.ErrorDns", parameters, payload));
  EXPECT_EQ("{\"uuid\": \"c\", \"status\": \"rpc.sts.ErrorNtp\", \"ntpProbeStatus\": \"ntp.sts.ErrorDns\"}",
            text(payload.get()));
}

TEST(CameraRepliesTest, ConfigEntryOfUnknownTypeIsFatal) {
  ConfigValueMap parameters;
  parameters["a"] = ConfigValue(1);
  parameters["a"].type = static_cast<ConfigValue::Type>(7);
  qrvntest::LogCapture capture;
  AutoJson payload;
  EXPECT_EQ(-1, configFilePayload("c", true, "rpc.sts.ok", "", parameters, payload));
  EXPECT_NE(std::string::npos, capture.text().find(std::string("updateConfigFile returned invalid field type") +
                                                    kFatalSuffix))
      << capture.text();
  EXPECT_TRUE(isTerminateSignaled());
}

}  // namespace
