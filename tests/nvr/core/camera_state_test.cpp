// CameraState outside the motion analytics: the checks and the media server
// work of the continuous recording settings (against the media server
// stand-in, whose call log shows each stop and start), the zone checks, the
// event queue and the uuid registry.
#include "nvr/core/camera_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nvr/media/evostream_manager.h"
#include "nvr/runtime/rpc_status.h"
#include "tests/nvr/media/media_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using Actions = std::vector<std::string>;
using qrvntest::LogCapture;

const char* const kCam = "cam1";
const int kCols = 32;
const int kRows = 18;

FullTimeRecParams recording(const std::string& path, int32_t resolution = 0, int32_t chunkLenSec = 10,
                            const std::string& type = "rolling", int32_t length = 20, bool enabled = true) {
  FullTimeRecParams p;
  p.enabled = enabled;
  p.path = path;
  p.resolution = resolution;
  p.chunkLenSec = chunkLenSec;
  p.playlistType = type;
  p.playlistLength = length;
  p.playlistRetention = 7;
  return p;
}

// ---- Checks of enabled settings: no media server call at all ----

struct BadRecording {
  const char* name;
  int32_t resolution;
  int32_t chunkLenSec;
  const char* type;
  const char* message;  // null: accepted
};

class RecordingCheckTest : public ::testing::TestWithParam<BadRecording> {};

TEST_P(RecordingCheckTest, ChecksEnabledSettingsBeforeAnyMediaServerCall) {
  const BadRecording& c = GetParam();
  LogCapture log;
  bool ok = false;
  // Fake mode: every media server command is only logged as "[EVOCALL]".
  EvostreamManager fake(nullptr, nullptr, 0, 0, "", 0, "", "", false, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(0, fake.addCamera(kCam, "127.0.0.1", 554, false, "", ""));
  CameraState state(kCam, kCols, kRows, &fake);
  std::string status;
  const int result = state.setFullTimeRec(recording("/rec", c.resolution, c.chunkLenSec, c.type), status);
  const std::string text = log.text();
  if (c.message) {
    EXPECT_EQ(-1, result);
    EXPECT_EQ(kStsErrorUnspecified, status);
    EXPECT_NE(std::string::npos, text.find(c.message)) << text;
    EXPECT_EQ(std::string::npos, text.find("[EVOCALL]")) << text;
  } else {
    EXPECT_EQ(0, result) << text;
    EXPECT_EQ(kStsOk, status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, RecordingCheckTest,
    ::testing::Values(
        BadRecording{"Resolution3Chunk5", 3, 5, "rolling", nullptr},
        BadRecording{"Chunk3600Appending", 0, 3600, "appending", nullptr},
        BadRecording{"Resolution4", 4, 10, "rolling", "Invalid fulltime recording resolution value"},
        BadRecording{"ResolutionMinus1", -1, 10, "rolling", "Invalid fulltime recording resolution value"},
        BadRecording{"Chunk4", 0, 4, "rolling", "Invalid fulltime recording chunk length value"},
        BadRecording{"Chunk3601", 0, 3601, "rolling", "Invalid fulltime recording chunk length value"},
        BadRecording{"ChunkMinus5", 0, -5, "rolling", "Invalid fulltime recording chunk length value"},
        BadRecording{"TypeCapitalised", 0, 10, "Rolling", "Invalid fulltime recording playlist type value"}),
    [](const ::testing::TestParamInfo<BadRecording>& info) { return std::string(info.param.name); });

// ---- The stop/start table against the stand-in ----

class RecordingTableTest : public qrvntest::MediaTest {
 protected:
  void start() {
    ASSERT_TRUE(sim_.start(tmp_.path()));
    bool ok = false;
    manager_.reset(new EvostreamManager(nullptr, nullptr, 1, 0, tmp_.path() + "/live", 0, "", "", false, ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(0, manager_->addCamera(kCam, "127.0.0.1", 554, false, "", ""));
    state_.reset(new CameraState(kCam, kCols, kRows, manager_.get()));
  }
  // Applies p and gives back the media server actions it caused.
  Actions apply(const FullTimeRecParams& p, int expectedResult, const char* expectedStatus) {
    const size_t before = qrvntest::simEvostreamActions().size();
    std::string status;
    EXPECT_EQ(expectedResult, state_->setFullTimeRec(p, status));
    EXPECT_EQ(expectedStatus, status);
    Actions all = qrvntest::simEvostreamActions();
    return Actions(all.begin() + static_cast<long>(before), all.end());
  }

  qrvntest::SimEvostream sim_;
  std::unique_ptr<EvostreamManager> manager_;
  std::unique_ptr<CameraState> state_;
};

const Actions kStart = {"pull cam1_live_0", "hls cam1_live_0"};
const Actions kStop = {"remove hls cam1_live_0", "remove pull cam1_live_0"};
const Actions kStopStart = {"remove hls cam1_live_0", "remove pull cam1_live_0", "pull cam1_live_0",
                            "hls cam1_live_0"};
const Actions kNone = {};

TEST_F(RecordingTableTest, EachRowStopsAndStartsAsTheChangeNeeds) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  const std::string a = tmp_.path() + "/rec/a";
  // Not recording, disabled nonsense: no check, no call, stored as it is.
  EXPECT_EQ(kNone, apply(recording("x", 9, -1, "?", 20, false), 0, kStsOk));
  // Not recording -> enabled: start.
  EXPECT_EQ(kStart, apply(recording(a), 0, kStsOk));
  // Recording, the same settings again: nothing.
  EXPECT_EQ(kNone, apply(recording(a), 0, kStsOk));
  // Recording -> disabled: one stop with the stored channel and folder.
  EXPECT_EQ(kStop, apply(recording(a, 0, 10, "rolling", 20, false), 0, kStsOk));
  // Disabled -> the same settings enabled: one start.
  EXPECT_EQ(kStart, apply(recording(a), 0, kStsOk));
  // Recording, only the playlist length changed: stop, then start.
  EXPECT_EQ(kStopStart, apply(recording(a, 0, 10, "rolling", 30), 0, kStsOk));
  EXPECT_EQ(1, qrvntest::simEvostreamConfigCount() / 2);
}

TEST_F(RecordingTableTest, FailedStartAfterAStopLeavesTheCameraNotRecordingAndTheNextRequestStarts) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  const std::string a = tmp_.path() + "/rec/a";
  const std::string b = tmp_.path() + "/rec/b";
  ASSERT_EQ(kStart, apply(recording(a), 0, kStsOk));
  ASSERT_TRUE(qrvntest::simEvostreamFail("createHlsStream", "status"));
  EXPECT_EQ((Actions{"remove hls cam1_live_0", "remove pull cam1_live_0", "pull cam1_live_0",
                     "hls cam1_live_0 FAIL", "remove pull cam1_live_0"}),
            apply(recording(b), -1, kStsErrorEvostream));
  EXPECT_NE(std::string::npos, logText().find("Failed to start full time recording with Evostream, uuid=cam1"));
  EXPECT_EQ(0, qrvntest::simEvostreamConfigCount());
  ASSERT_TRUE(qrvntest::simEvostreamFail("createHlsStream", "none"));
  // Nothing records: the retry starts without trying to stop the old one.
  EXPECT_EQ(kStart, apply(recording(b), 0, kStsOk));
  // And the stored settings are b's now: disabling stops b.
  EXPECT_EQ(kStop, apply(recording(b, 0, 10, "rolling", 20, false), 0, kStsOk));
  EXPECT_EQ(std::string::npos, logText().find("Found no recording"));
}

// ---- Zones ----

std::vector<uint8_t> maskWithOnes(int ones, size_t size = kCols * kRows) {
  std::vector<uint8_t> mask(size, 0);
  for (int i = 0; i < ones && static_cast<size_t>(i) < size; ++i) mask[static_cast<size_t>(i) * 3] = 1;
  return mask;
}

TEST(CameraStateZonesTest, BadZonesAreRefusedAndGoodOnesStored) {
  CameraState state(kCam, kCols, kRows, nullptr);
  struct Case {
    const char* name;
    ZoneMap zones;
    int result;
  };
  MotionZone whole;
  whole.sensitivity = 10;
  MotionZone wholeWithMask = whole;
  wholeWithMask.mask = maskWithOnes(1);
  MotionZone seven;
  seven.mask = maskWithOnes(7);
  MotionZone short5 = seven;
  short5.mask.pop_back();
  MotionZone tooSensitive = whole;
  tooSensitive.sensitivity = 101;
  MotionZone negative = whole;
  negative.sensitivity = -1;
  const Case cases[] = {
      {"zone 0 only", ZoneMap{{0, whole}}, 0},
      {"zone 0 and a masked zone", ZoneMap{{0, whole}, {5, seven}}, 0},
      {"zone 0 with a mask", ZoneMap{{0, wholeWithMask}}, -1},
      {"mask one byte short", ZoneMap{{0, whole}, {5, short5}}, -1},
      {"sensitivity 101", ZoneMap{{0, tooSensitive}}, -1},
      {"sensitivity -1", ZoneMap{{0, negative}}, -1},
      {"empty map", ZoneMap{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(c.result, state.setZonesMap(c.zones));
    EXPECT_EQ(c.result != 0, log.text().find("Invalid zone format") != std::string::npos);
  }
}

// ---- Event queue ----

TEST(CameraStateEventsTest, QueueIsHandedOutOnceAndSwitchingWithoutMotionQueuesNothing) {
  CameraState state(kCam, kCols, kRows, nullptr);
  std::vector<MvFrame> events(3);
  std::vector<int32_t> frontiers(2, 7);
  EXPECT_EQ(0, state.acquireMotionEvents(events, frontiers));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(frontiers.empty());
  EXPECT_EQ(0, state.setMotionNotify(true));
  EXPECT_EQ(0, state.setMotionNotify(false));
  EXPECT_EQ(0, state.acquireMotionEvents(events, frontiers));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(frontiers.empty());
  MvFrame last;
  last.cols = 5;
  EXPECT_EQ(0, state.getLastMvData(last));
  EXPECT_EQ(0, last.cols);
  struct timespec stamp = {9, 9};
  EXPECT_EQ(0, state.getLastMvDataTime(stamp));
  EXPECT_EQ(0, stamp.tv_sec);
  EXPECT_EQ(0, stamp.tv_nsec);
}

// ---- Registry ----

TEST(CameraStateResolverTest, DuplicatesAndMissesAreRefusedAndTheFirstStateStays) {
  CameraStateResolver resolver;
  auto first = std::make_shared<CameraState>("a", kCols, kRows, nullptr);
  auto second = std::make_shared<CameraState>("a", kCols, kRows, nullptr);
  LogCapture log;
  EXPECT_EQ(0, resolver.add("a", first));
  EXPECT_EQ(-1, resolver.add("a", second));
  EXPECT_EQ(0, resolver.add("b", second));
  std::shared_ptr<CameraState> found;
  EXPECT_EQ(0, resolver.resolve("a", found));
  EXPECT_EQ(first, found);
  EXPECT_EQ(-1, resolver.resolve("c", found));
  EXPECT_EQ(first, found);
  EXPECT_EQ(-1, resolver.remove("c"));
  std::set<std::string> uuids = {"stale"};
  EXPECT_EQ(0, resolver.list(uuids));
  EXPECT_EQ((std::set<std::string>{"a", "b"}), uuids);
  EXPECT_EQ(2, resolver.count());
  EXPECT_EQ(0, resolver.remove("a"));
  EXPECT_FALSE(resolver.contains("a"));
  EXPECT_EQ(0, resolver.clear());
  EXPECT_EQ(0, resolver.count());
  EXPECT_EQ((std::vector<std::string>{"CameraStateResolver found a duplicate, uuid=a",
                                      "CameraStateResolver did not find a camera, uuid=c",
                                      "CameraStateResolver did not find a camera, uuid=c"}),
            qrvntest::errorMessages(log.text()));
}

}  // namespace
