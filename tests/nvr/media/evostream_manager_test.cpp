// EvostreamManager, the camera pipelines and their reference counts against
// the stand-in evostreamms (attach mode) in private namespaces. What the
// manager did is read from the stand-in's call log as actions ("pull s",
// "hls s", "remove hls s deleting files", ...) and from its live
// configurations.
#include "nvr/media/evostream_manager.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "nvr/media/evostream_pipeline.h"
#include "tests/nvr/media/media_test_support.h"

namespace {

using qrvntest::kCameraPassword;
using qrvntest::MediaTest;
using qrvntest::SimEvostream;
using qrvntest::simEvostreamActions;
using qrvntest::simEvostreamCalls;
using qrvntest::simEvostreamConfigCount;
using qrvntest::simEvostreamFail;
using qrvntest::simEvostreamFlags;
using Actions = std::vector<std::string>;

const char* const kCam = "cam1";
const char* const kLive0 = "cam1_live_0";

// ---- Pull URIs (no server needed) ----

struct UriCase {
  const char* name;
  bool useCredentials;
  const char* user;
  const char* password;
  int channel;
  const char* expected;
};

class PullUriTest : public ::testing::TestWithParam<UriCase> {};

TEST_P(PullUriTest, Builds) {
  const UriCase& c = GetParam();
  EXPECT_EQ(c.expected, evoCameraPullUri("192.0.2.10", 554, c.useCredentials, c.user, c.password, c.channel));
}

INSTANTIATE_TEST_SUITE_P(
    Uris, PullUriTest,
    ::testing::Values(
        UriCase{"NoCredentials", false, "admin", "pw", 1, "rtsp://192.0.2.10:554/live/ch01_0?quality=5&resolution=0"},
        UriCase{"Credentials", true, "admin", "S3cret~pw", 3, "rtsp://admin:S3cret~pw@192.0.2.10:554/live/ch03_0?quality=5&resolution=0"},
        // Characters that would end the userinfo or the authority are encoded.
        UriCase{"Encoded", true, "ad:min", "a/b?c#d@evil.example:1 %", 0,
                "rtsp://ad%3Amin:a%2Fb%3Fc%23d%40evil.example%3A1%20%25@192.0.2.10:554/live/ch00_0?quality=5&resolution=0"},
        UriCase{"Empty", true, "", "", 2, "rtsp://:@192.0.2.10:554/live/ch02_0?quality=5&resolution=0"}),
    [](const ::testing::TestParamInfo<UriCase>& info) { return std::string(info.param.name); });

// The entry checks the channel itself; in fake mode (no server) every
// request succeeds with config id 0.
TEST(EvoCameraEntryTest, RefusesChannelsOutsideZeroToThree) {
  qrvntest::LogCapture log;
  bool ok = false;
  Evostream fake(nullptr, nullptr, 0, 0, 0, "", "", false, ok);
  EvoCameraEntry entry(&fake, "cam9", "192.0.2.10", 554, false, "", "", "live");
  std::string feed = "unchanged";
  for (int channel : {-1, 4}) {
    EXPECT_EQ(-1, entry.openLiveHLS(channel, feed));
    EXPECT_EQ(-1, entry.closeLiveHLS(channel));
    EXPECT_EQ(-1, entry.openRTMP(channel, feed));
    EXPECT_EQ(-1, entry.closeRecordChunked(channel, "rec"));
  }
  EXPECT_EQ("unchanged", feed);
  EXPECT_NE(std::string::npos, log.text().find("Invalid channel number"));
  ASSERT_EQ(0, entry.openLiveHLS(3, feed));
  EXPECT_EQ("cam9_live_3", feed);
  EXPECT_NE(std::string::npos, log.text().find("targetFolder=live/cam9_live_3"));
}

// ---- Against the stand-in ----

class EvostreamManagerTest : public MediaTest {
 protected:
  // Starts the stand-in and a manager attached to it with camera kCam.
  void start() {
    ASSERT_TRUE(sim_.start(tmp_.path()));
    bool ok = false;
    manager_.reset(
        new EvostreamManager(nullptr, nullptr, 1, 0, liveRoot(), 0, "", "", false, ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(0, manager_->addCamera(kCam, "127.0.0.1", 554, true, "admin", kCameraPassword));
  }
  std::string liveRoot() { return tmp_.path() + "/live"; }
  std::string folder(const std::string& name) { return tmp_.path() + "/rec/" + name; }
  int openLive(int channel = 0) {
    std::string feed;
    return manager_->openLiveHLS(kCam, channel, feed);
  }
  int openRtmp(int channel = 0) {
    std::string feed;
    return manager_->openRTMP(kCam, channel, feed);
  }
  int openRecord(const std::string& name, int chunkLen = 10, const std::string& type = "rolling") {
    return manager_->openRecordChunked(kCam, 0, folder(name), chunkLen, type, 20, 7);
  }
  // The live configurations of kind ("pull", "hls", "record").
  size_t liveCount(const char* kind) {
    qrvntest::JsonPtr configs = qrvntest::simEvostreamConfigs();
    return json_array_size(json_object_get(configs.get(), kind));
  }
  bool logHas(const std::string& line) { return logText().find(line) != std::string::npos; }

  SimEvostream sim_;
  std::unique_ptr<EvostreamManager> manager_;
};

TEST_F(EvostreamManagerTest, LiveHlsViewersShareOneOutputAndOnePull) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  std::string feed;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, manager_->openLiveHLS(kCam, 0, feed));
  EXPECT_EQ(kLive0, feed);
  EXPECT_EQ((Actions{"pull cam1_live_0", "hls cam1_live_0"}), simEvostreamActions());
  for (int i = 0; i < 2; ++i) ASSERT_EQ(0, manager_->closeLiveHLS(kCam, 0));
  EXPECT_EQ(2, simEvostreamConfigCount());
  ASSERT_EQ(0, manager_->closeLiveHLS(kCam, 0));
  EXPECT_EQ((Actions{"pull cam1_live_0", "hls cam1_live_0", "remove hls cam1_live_0 deleting files",
                     "remove pull cam1_live_0"}),
            simEvostreamActions());
  EXPECT_EQ(0, simEvostreamConfigCount());
  // A close without a viewer changes nothing.
  EXPECT_EQ(-1, manager_->closeLiveHLS(kCam, 0));
  EXPECT_TRUE(logHas("decRef failure"));
  EXPECT_TRUE(logHas("EvoCameraEntry::closeLiveHLS failure"));
  EXPECT_EQ(4u, simEvostreamActions().size());
}

TEST_F(EvostreamManagerTest, RequestsCarryTheChannelsNamesAndParameters) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  ASSERT_EQ(0, openLive(3));
  ASSERT_EQ(0, openRecord("rolling"));
  ASSERT_EQ(0, manager_->openRecordChunked(kCam, 0, folder("appending"), 5, "appending", 20, 7));
  ASSERT_EQ(0, manager_->openRecordChunked(kCam, 0, folder("Rolling"), 3600, "Rolling", 20, 7));
  const std::string uri3 = "rtsp://admin:S3cret~pw@127.0.0.1:554/live/ch03_0?quality=5&resolution=0";
  const std::string uri0 = "rtsp://admin:S3cret~pw@127.0.0.1:554/live/ch00_0?quality=5&resolution=0";
  const std::string rest = " keepAlive=1 overwriteDestination=1 ";
  const Actions expected = {
      "pullStream uri=" + uri3 + " keepAlive=1 localStreamName=cam1_live_3 rtcpDetectionInterval=1",
      "createHlsStream localStreamNames=cam1_live_3 targetFolder=" + liveRoot() + "/cam1_live_3" + rest +
          "staleRetentionCount=3 cleanupDestination=1 groupName=cam1_live_3 playlistType=rolling playlistLength=5 "
          "chunkLength=1 chunkOnIdr=1",
      "pullStream uri=" + uri0 + " keepAlive=1 localStreamName=cam1_live_0 rtcpDetectionInterval=1",
      // Recordings never clean their folder on start.
      "createHlsStream localStreamNames=cam1_live_0 targetFolder=" + folder("rolling") + rest +
          "staleRetentionCount=7 cleanupDestination=0 groupName=_ playlistType=rolling playlistLength=20 "
          "chunkLength=10 chunkOnIdr=1",
      "createHlsStream localStreamNames=cam1_live_0 targetFolder=" + folder("appending") + rest +
          "staleRetentionCount=0 cleanupDestination=0 groupName=_ playlistType=appending playlistLength=999999 "
          "chunkLength=5 chunkOnIdr=1",
      "createHlsStream localStreamNames=cam1_live_0 targetFolder=" + folder("Rolling") + rest +
          "staleRetentionCount=0 cleanupDestination=0 groupName=_ playlistType=Rolling playlistLength=999999 "
          "chunkLength=3600 chunkOnIdr=1",
  };
  EXPECT_EQ(expected, simEvostreamCalls());
}

TEST_F(EvostreamManagerTest, LiveHlsOverARecordingKeepsThePull) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  ASSERT_EQ(0, openRecord("a"));
  ASSERT_EQ(0, openLive());
  ASSERT_EQ(0, manager_->closeLiveHLS(kCam, 0));
  EXPECT_EQ((Actions{"pull cam1_live_0", "hls cam1_live_0", "hls cam1_live_0",
                     "remove hls cam1_live_0 deleting files"}),
            simEvostreamActions());
  EXPECT_EQ(1u, liveCount("pull"));
  EXPECT_EQ(1u, liveCount("hls"));
}

TEST_F(EvostreamManagerTest, RefusedPullIsRetriedOnTheNextOpen) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  ASSERT_TRUE(simEvostreamFail("pullStream", "status"));
  EXPECT_EQ(-1, openLive());
  const std::string log = logText();
  size_t at = 0;
  for (const char* line : {"Evostream pullStream failure", "EvoCameraStreamPullEntry creation failure",
                           "RefCntEvoCameraStreamPullEntry::addRef failure", "EvoCameraStreamHlsEntry creation failure",
                           "EvoCameraStreamPipeline::openLiveHLS failure", "EvoCameraEntry::openLiveHLS failure"}) {
    at = log.find(line, at);
    ASSERT_NE(std::string::npos, at) << line;
  }
  EXPECT_EQ(-1, openRtmp());
  ASSERT_TRUE(simEvostreamFail("pullStream", "none"));
  ASSERT_EQ(0, openLive());
  EXPECT_EQ((Actions{"pull cam1_live_0 FAIL", "pull cam1_live_0 FAIL", "pull cam1_live_0", "hls cam1_live_0"}),
            simEvostreamActions());
}

TEST_F(EvostreamManagerTest, RefusedOutputGivesItsNewPullBack) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  ASSERT_TRUE(simEvostreamFail("createHlsStream", "status"));
  EXPECT_EQ(-1, openLive());
  EXPECT_EQ(-1, openRecord("a"));
  EXPECT_TRUE(logHas("Evostream createHlsStream failure"));
  EXPECT_TRUE(logHas("EvoCameraStreamPipeline::openRecordChunked failure"));
  EXPECT_EQ((Actions{"pull cam1_live_0", "hls cam1_live_0 FAIL", "remove pull cam1_live_0", "pull cam1_live_0",
                     "hls cam1_live_0 FAIL", "remove pull cam1_live_0"}),
            simEvostreamActions());
  // The refused folder is free for the next try.
  ASSERT_TRUE(simEvostreamFail("createHlsStream", "none"));
  EXPECT_EQ(0, openRecord("a"));
}

TEST_F(EvostreamManagerTest, RecordingsShareThePullOneOutputPerFolder) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  ASSERT_EQ(0, openRecord("a"));
  ASSERT_EQ(0, openRecord("b"));
  EXPECT_EQ(-1, openRecord("a"));
  EXPECT_TRUE(logHas("Already recording to " + folder("a")));
  for (int chunkLen : {4, 3601}) EXPECT_EQ(-1, openRecord("c", chunkLen));
  EXPECT_TRUE(logHas("Chunk length must be in the range [5,3600]"));
  EXPECT_EQ((Actions{"pull cam1_live_0", "hls cam1_live_0", "hls cam1_live_0"}), simEvostreamActions());
  ASSERT_EQ(0, manager_->closeRecordChunked(kCam, 0, folder("a")));
  EXPECT_EQ(-1, manager_->closeRecordChunked(kCam, 0, folder("a")));
  EXPECT_TRUE(logHas("Found no recording to " + folder("a")));
  EXPECT_TRUE(logHas("EvoCameraEntry::closeRecordChunked failure"));
  EXPECT_EQ(1u, liveCount("pull"));
  ASSERT_EQ(0, manager_->closeRecordChunked(kCam, 0, folder("b")));
  EXPECT_EQ((Actions{"pull cam1_live_0", "hls cam1_live_0", "hls cam1_live_0", "remove hls cam1_live_0",
                     "remove hls cam1_live_0", "remove pull cam1_live_0"}),
            simEvostreamActions());
}

TEST_F(EvostreamManagerTest, RtmpViewersCountApartFromOtherUsers) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  std::string hlsFeed, rtmpFeed;
  ASSERT_EQ(0, manager_->openRTMP(kCam, 2, rtmpFeed));
  ASSERT_EQ(0, manager_->openLiveHLS(kCam, 2, hlsFeed));
  EXPECT_EQ("cam1_live_2", rtmpFeed);
  EXPECT_EQ(hlsFeed, rtmpFeed);
  ASSERT_EQ(0, openRecord("a"));
  ASSERT_EQ(0, openRtmp());
  ASSERT_EQ(0, manager_->closeRTMP(kCam, 0));
  // Unmatched closes: the recording keeps its pull.
  EXPECT_EQ(-1, manager_->closeRTMP(kCam, 0));
  EXPECT_EQ(-1, manager_->closeRTMP(kCam, 0));
  EXPECT_TRUE(logHas("decRef failure"));
  EXPECT_TRUE(logHas("EvoCameraStreamPipeline::closeRTMP failure"));
  EXPECT_TRUE(logHas("EvoCameraEntry::closeRTMP failure"));
  EXPECT_EQ(2u, liveCount("pull"));
  ASSERT_EQ(0, manager_->closeRecordChunked(kCam, 0, folder("a")));
  EXPECT_EQ(1u, liveCount("pull"));
  // Channel 2: two users; the pull goes with the last one.
  ASSERT_EQ(0, manager_->closeLiveHLS(kCam, 2));
  EXPECT_EQ(1u, liveCount("pull"));
  ASSERT_EQ(0, manager_->closeRTMP(kCam, 2));
  EXPECT_EQ(0, simEvostreamConfigCount());
}

TEST_F(EvostreamManagerTest, RefusedRemovalOfAnOutputKeepsItsPull) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  ASSERT_EQ(0, openLive());
  ASSERT_EQ(0, openRtmp());
  ASSERT_TRUE(simEvostreamFail("removePullPushConfig", "status"));
  EXPECT_EQ(0, manager_->closeLiveHLS(kCam, 0));
  EXPECT_TRUE(logHas("Evostream removePullPushConfig failure"));
  ASSERT_TRUE(simEvostreamFail("removePullPushConfig", "none"));
  ASSERT_EQ(0, manager_->closeRTMP(kCam, 0));
  // The output may still be running: its pull stays until the camera goes.
  EXPECT_EQ(1u, liveCount("pull"));
  ASSERT_EQ(0, manager_->removeCamera(kCam));
  EXPECT_EQ(0u, liveCount("pull"));
}

TEST_F(EvostreamManagerTest, RemovalTearsDownRecordingsThenLiveThenPull) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  ASSERT_EQ(0, openLive());
  ASSERT_EQ(0, openLive());
  ASSERT_EQ(0, openRecord("a"));
  ASSERT_EQ(0, openRtmp());
  const size_t before = simEvostreamActions().size();
  ASSERT_EQ(0, manager_->removeCamera(kCam));
  Actions actions = simEvostreamActions();
  actions.erase(actions.begin(), actions.begin() + static_cast<long>(before));
  EXPECT_EQ((Actions{"remove hls cam1_live_0", "remove hls cam1_live_0 deleting files", "remove pull cam1_live_0"}),
            actions);
  EXPECT_EQ(0, simEvostreamConfigCount());
  EXPECT_TRUE(simEvostreamFlags().empty());
  EXPECT_EQ(-1, manager_->removeCamera(kCam));
  EXPECT_EQ(-1, openLive());
  EXPECT_TRUE(logHas("Evostream does not keep track of this camera, uuid=cam1"));
  EXPECT_TRUE(logHas("Failed to resolve EvoCameraEntry"));
}

TEST_F(EvostreamManagerTest, RegistryChecks) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  EXPECT_EQ(-1, manager_->addCamera(kCam, "127.0.0.2", 1554, false, "", ""));
  EXPECT_TRUE(logHas("Evostream already keeps track of this camera, uuid=cam1"));
  ASSERT_EQ(0, manager_->addCamera("cam2", "127.0.0.2", 1554, false, "", ""));
  EXPECT_TRUE(simEvostreamCalls().empty());  // adding sends nothing

  std::string feed = "unchanged";
  for (int resolution : {-1, 4}) {
    EXPECT_EQ(-1, manager_->openLiveHLS("nobody", resolution, feed));
    EXPECT_EQ(-1, manager_->closeRTMP("nobody", resolution));
    EXPECT_EQ(-1, manager_->openRecordChunked(kCam, resolution, folder("a"), 10, "rolling", 5, 3));
  }
  EXPECT_EQ("unchanged", feed);
  EXPECT_TRUE(logHas("Invalid resolution value"));
  EXPECT_FALSE(logHas("uuid=nobody"));  // the camera is not looked up
  EXPECT_EQ(-1, manager_->openLiveHLS("nobody", 0, feed));
  EXPECT_TRUE(logHas("Evostream does not keep track of this camera, uuid=nobody"));
  EXPECT_TRUE(simEvostreamCalls().empty());

  std::map<std::string, EvoStreamStat> stats;
  ASSERT_EQ(0, openLive(1));
  ASSERT_EQ(0, manager_->listStreams(stats));
  EXPECT_EQ(1u, stats.count("cam1_live_1"));
  EXPECT_EQ(0, manager_->removeAllCameras());
  EXPECT_EQ(0, simEvostreamConfigCount());
  EXPECT_EQ(0, manager_->removeAllCameras());
}

// A camera removed while a worker is inside an operation on it: the
// removal returns at once and the worker tears the entry down when it
// finishes.
TEST_F(EvostreamManagerTest, RemovalDuringAnOperationEndsWithTheOperation) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  ASSERT_TRUE(simEvostreamFail("createHlsStream", "slow:1500"));
  int result = -1;
  std::thread worker([&] { result = openRecord("a"); });
  ASSERT_TRUE(qrvntest::waitUntil([] { return simEvostreamCalls("createHlsStream").size() == 1; }, 5000));
  EXPECT_EQ(0, manager_->removeCamera(kCam));
  worker.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(0, simEvostreamConfigCount());
  EXPECT_EQ((Actions{"pull cam1_live_0", "hls cam1_live_0", "remove hls cam1_live_0", "remove pull cam1_live_0"}),
            simEvostreamActions());
}

// With the client's time-outs a media server that never answers fails the
// request and releases the channel's locks.
TEST_F(EvostreamManagerTest, HungServerReleasesTheLocks) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  setEvostreamRequestTimeouts(300, 600);
  ASSERT_TRUE(simEvostreamFail("pullStream", "never"));
  EXPECT_EQ(-1, openLive());
  ASSERT_TRUE(simEvostreamFail("pullStream", "none"));
  EXPECT_EQ(0, openLive());
  EXPECT_EQ(0, openRtmp());
  setEvostreamRequestTimeouts(kEvoConnectTimeoutMs, kEvoRequestTimeoutMs);
}

// A camera's teardown waits for a hung media server, request after
// request; meanwhile the registry is free: another camera's live request
// gets its own answer (a failure after its own time-out) while the
// removal still runs, and a new camera can be added.
TEST_F(EvostreamManagerTest, HungTeardownLeavesOtherCamerasFree) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  for (int channel = 0; channel < kEvoChannelCount; ++channel) ASSERT_EQ(0, openLive(channel));
  ASSERT_EQ(0, openRecord("a"));
  ASSERT_EQ(0, openRecord("b"));
  ASSERT_EQ(10, simEvostreamConfigCount());
  ASSERT_EQ(0, manager_->addCamera("cam2", "127.0.0.1", 554, false, "", ""));
  const std::vector<std::string> pids = qrvntest::pidsNamed("evostreamms");
  ASSERT_EQ(1u, pids.size());
  const pid_t server = static_cast<pid_t>(std::stoi(pids[0]));
  // Ten removals of 1 s each for the removed camera, one request for the
  // other's.
  setEvostreamRequestTimeouts(500, 1000);
  ASSERT_EQ(0, kill(server, SIGSTOP));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_EQ(0, manager_->removeCamera(kCam));
    removed = true;
  });
  // The teardown has begun: its first request timed out.
  EXPECT_TRUE(qrvntest::waitUntil([&] { return logHas("curl_easy_perform failure"); }, 10000));
  std::string feed;
  EXPECT_EQ(-1, manager_->openLiveHLS("cam2", 0, feed));
  EXPECT_EQ(-1, manager_->closeRTMP("cam2", 0));  // no viewer: no request
  EXPECT_EQ(0, manager_->addCamera("cam3", "127.0.0.1", 554, false, "", ""));
  EXPECT_FALSE(removed.load());
  kill(server, SIGCONT);
  remover.join();
  setEvostreamRequestTimeouts(kEvoConnectTimeoutMs, kEvoRequestTimeoutMs);
  EXPECT_EQ(-1, manager_->removeCamera(kCam));
}

TEST_F(EvostreamManagerTest, DestructionRemovesEverything) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  ASSERT_EQ(0, openLive());
  ASSERT_EQ(0, openRecord("a"));
  ASSERT_EQ(0, openRtmp(1));
  manager_.reset();
  EXPECT_EQ(0, simEvostreamConfigCount());
  EXPECT_TRUE(simEvostreamFlags().empty());
}

// Eight workers open and close live HLS, RTMP and recordings of one camera
// at once. The stand-in flags a second pull of a stream and the removal of
// an unknown config id.
TEST_F(EvostreamManagerTest, ConcurrentUsersOfOneCamera) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  const int kThreads = 8;
  const int kRounds = 15;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::string feed;
      for (int round = 0; round < kRounds; ++round) {
        const int channel = round % 2;
        const std::string dir = folder("t" + std::to_string(t));
        switch ((t + round) % 3) {
          case 0:
            failures[t] += manager_->openLiveHLS(kCam, channel, feed) != 0;
            failures[t] += manager_->closeLiveHLS(kCam, channel) != 0;
            break;
          case 1:
            failures[t] += manager_->openRTMP(kCam, channel, feed) != 0;
            failures[t] += manager_->closeRTMP(kCam, channel) != 0;
            break;
          default:
            failures[t] += manager_->openRecordChunked(kCam, channel, dir, 5, "rolling", 5, 3) != 0;
            failures[t] += manager_->closeRecordChunked(kCam, channel, dir) != 0;
            break;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(0, *std::max_element(failures.begin(), failures.end()));
  EXPECT_TRUE(simEvostreamFlags().empty());
  for (const std::string& action : simEvostreamActions()) EXPECT_EQ(std::string::npos, action.find("FAIL")) << action;
  EXPECT_EQ(0, simEvostreamConfigCount());
}

}  // namespace
