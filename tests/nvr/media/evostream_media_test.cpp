// Real media through EvostreamManager: the simulated camera's RTSP server
// (GStreamer, rtsp_camera.py) serves an ffmpeg-made clip behind a user and
// a password full of URI delimiters, and the stand-in evostreamms (simMedia
// "ffmpeg") pulls it with ffmpeg and writes HLS playlists and segments.
// Skipped, with the reason, where ffmpeg or GStreamer's RTSP server for
// Python is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nvr/media/evostream_manager.h"
#include "tests/nvr/media/media_test_support.h"
#include "tests/sim/rtsp_source.h"

namespace {

using qrvntest::countProcesses;
using qrvntest::MediaTest;
using qrvntest::waitUntil;

const char* const kCam = "cam1";
const char* const kUser = "admin";
// Each of "/", "?", "#", "@" and ":" would end the userinfo if sent as is.
const char* const kPassword = "p/w?x#y@z:1";
const int kMediaBudgetMs = 20000;

std::vector<std::string> filesIn(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  for (const std::string& name : qrvntest::listDir(folder)) {
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  return names;
}

class EvostreamMediaTest : public MediaTest {
 protected:
  // Outside the namespaces (first run) the clip is made; inside it exists.
  void SetUp() override {
    const std::string missing = qrvntest::missingRealMedia();
    if (!missing.empty()) GTEST_SKIP() << missing;
    clip_ = qrvntest::cameraClip();
    ASSERT_FALSE(clip_.empty());
    MediaTest::SetUp();
  }
  void start() {
    const std::string& clip = clip_;
    setenv("QRVN_RTSP_USER", kUser, 1);
    setenv("QRVN_RTSP_PASSWORD", kPassword, 1);
    std::string err;
    ASSERT_EQ(0, camera_.start(clip, true, err)) << err;
    ASSERT_TRUE(sim_.start(tmp_.path(), "simMedia = \"ffmpeg\""));
    bool ok = false;
    manager_.reset(new EvostreamManager(nullptr, nullptr, 1, 0, tmp_.path() + "/live", 0, "", "", false, ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(0, manager_->addCamera(kCam, "127.0.0.1", camera_.port(), true, kUser, kPassword));
  }
  int64_t videoFrames(const std::string& stream) {
    std::map<std::string, EvoStreamStat> stats;
    if (manager_->listStreams(stats) != 0 || stats.count(stream) == 0) return -1;
    return stats[stream].videoPacketsCount;
  }

  std::string clip_;
  qrvnsim::RtspSource camera_{qrvnsim::RtspSource::kCamera};
  qrvntest::SimEvostream sim_;
  std::unique_ptr<EvostreamManager> manager_;
};

TEST_F(EvostreamMediaTest, LiveHlsWritesSegmentsAndRemovesThem) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  std::string feed;
  ASSERT_EQ(0, manager_->openLiveHLS(kCam, 1, feed));
  const std::string folder = tmp_.path() + "/live/" + feed;
  EXPECT_TRUE(waitUntil(
      [&] { return access((folder + "/playlist.m3u8").c_str(), R_OK) == 0 && filesIn(folder, ".ts").size() >= 2; },
      kMediaBudgetMs));
  const int64_t frames = videoFrames(feed);
  EXPECT_GT(frames, 0);
  EXPECT_TRUE(waitUntil([&] { return videoFrames(feed) > frames; }, kMediaBudgetMs));

  ASSERT_EQ(0, manager_->closeLiveHLS(kCam, 1));
  EXPECT_TRUE(filesIn(folder, ".ts").empty());
  EXPECT_NE(0, access(folder.c_str(), F_OK));
  EXPECT_TRUE(waitUntil([] { return countProcesses("ffmpeg") == 0; }, 5000));
}

TEST_F(EvostreamMediaTest, KeptAlivePullIsRestartedAndChildrenDieWithTheServer) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  std::string feed;
  ASSERT_EQ(0, manager_->openRTMP(kCam, 0, feed));
  auto pullProcess = [](int& pid, int& starts) {
    qrvntest::JsonPtr media = qrvntest::simEvostreamGet("_sim/media");
    const char* id;
    json_t* job;
    json_object_foreach(media.get(), id, job) {
      pid = static_cast<int>(json_integer_value(json_object_get(job, "pid")));
      starts = static_cast<int>(json_integer_value(json_object_get(job, "starts")));
    }
  };
  int pid = 0, starts = 0;
  ASSERT_TRUE(waitUntil([&] { return videoFrames(feed) > 0; }, kMediaBudgetMs));
  pullProcess(pid, starts);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(1, starts);
  ASSERT_EQ(0, kill(pid, SIGKILL));
  EXPECT_TRUE(waitUntil(
      [&] {
        pullProcess(pid, starts);
        return starts == 2 && pid > 0;
      },
      kMediaBudgetMs));
  const int64_t frames = videoFrames(feed);
  EXPECT_TRUE(waitUntil([&] { return videoFrames(feed) > frames; }, kMediaBudgetMs));
  ASSERT_EQ(0, manager_->closeRTMP(kCam, 0));
  EXPECT_TRUE(waitUntil([] { return countProcesses("ffmpeg") == 0; }, 5000));

  // The stand-in's children die with it.
  ASSERT_EQ(0, manager_->openLiveHLS(kCam, 0, feed));
  ASSERT_TRUE(waitUntil([] { return countProcesses("ffmpeg") == 2; }, 5000));
  sim_.stop();
  EXPECT_TRUE(waitUntil([] { return countProcesses("ffmpeg") == 0; }, 5000));
}

// A rolling recording keeps its window; its chunks survive its stop and a
// restart into the same folder; removing the camera leaves nothing in the
// stand-in and no ffmpeg.
TEST_F(EvostreamMediaTest, RecordingsKeepTheirWindowAndTheirFiles) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  std::string feed;
  ASSERT_EQ(0, manager_->openRTMP(kCam, 2, feed));

  // The window at one-second chunks, straight through the client (the
  // manager's recordings take 5 s or more).
  bool ok = false;
  Evostream client(nullptr, nullptr, 1, 0, 0, "", "", false, ok);
  ASSERT_TRUE(ok);
  const std::string window = tmp_.path() + "/window";
  int32_t id = -1;
  ASSERT_EQ(0, client.createHlsStream(feed, window, true, true, 1, false, "_", "rolling", 2, 1, true, id));
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string playlist = qrvntest::readFile(window + "/playlist.m3u8");
        const size_t at = playlist.find("#EXT-X-MEDIA-SEQUENCE:");
        return at != std::string::npos && atoi(playlist.c_str() + at + 22) >= 4;
      },
      kMediaBudgetMs));
  // Two listed, one stale kept, one being written.
  EXPECT_LE(filesIn(window, ".ts").size(), 4u);
  ASSERT_EQ(0, client.removePullPushConfig(id, false));
  EXPECT_FALSE(filesIn(window, ".ts").empty());

  // A manager recording: stopped and started again into its folder, it
  // keeps the chunks it wrote before.
  const std::string folder = tmp_.path() + "/rec";
  ASSERT_EQ(0, manager_->openRecordChunked(kCam, 2, folder, 5, "rolling", 3, 2));
  int64_t frames = videoFrames(feed);
  ASSERT_TRUE(waitUntil([&] { return videoFrames(feed) > frames + 25; }, kMediaBudgetMs));
  ASSERT_EQ(0, manager_->closeRecordChunked(kCam, 2, folder));
  const std::vector<std::string> first = filesIn(folder, ".ts");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(0, access((folder + "/playlist.m3u8").c_str(), R_OK));
  ASSERT_EQ(0, manager_->openRecordChunked(kCam, 2, folder, 5, "rolling", 3, 2));
  frames = videoFrames(feed);
  ASSERT_TRUE(waitUntil([&] { return videoFrames(feed) > frames + 25; }, kMediaBudgetMs));
  ASSERT_EQ(0, manager_->closeRecordChunked(kCam, 2, folder));
  const std::vector<std::string> second = filesIn(folder, ".ts");
  for (const std::string& name : first) EXPECT_NE(second.end(), std::find(second.begin(), second.end(), name)) << name;
  EXPECT_GT(second.size(), first.size());

  ASSERT_EQ(0, manager_->removeCamera(kCam));
  EXPECT_EQ(0, qrvntest::simEvostreamConfigCount());
  EXPECT_TRUE(waitUntil([] { return countProcesses("ffmpeg") == 0; }, 5000));
}

}  // namespace
