// The statistics jobs against the simulated controller: the exact "sysStat"
// reply from a fixture root (host texts that are no valid UTF-8 included),
// no reply when a figure cannot be read, "streamStat" with the media server
// stand-in pulling real media from the simulated camera's RTSP server (and with a stand-in that
// answers badly or is gone), and the "filePartitions" answers for one file
// system, two, and a path that does not exist.
#include "nvr/rpc/rpc_stats_jobs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>

#include "nvr/media/evostream_manager.h"
#include "nvr/rpc_link/rpc_message.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/sysinfo.h"
#include "nvr/runtime/workqueue.h"
#include "tests/nvr/media/media_test_support.h"
#include "tests/nvr/rpc_link/rpc_test_loop.h"
#include "tests/nvr/runtime/sysstat_fixture.h"
#include "tests/sim/rtsp_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::FakeRoot;

const std::string kNvrId = "nvr@essid-1";

std::string replyHeader(int msgId, int inResponseTo, const char* target) {
  return "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"nvr@essid-1\", \"msgId\": " + std::to_string(msgId) +
         ", \"inResponseTo\": " + std::to_string(inResponseTo) + ", \"target\": \"" + target + "\"}, \"payload\": ";
}

// A two-core machine whose processor description has a byte that is no
// UTF-8 and whose only interface is loopback (never listed).
void putMachine(const FakeRoot& root) {
  root.put("/sys/devices/system/cpu/online", "0-1\n");
  root.put("/proc/stat", "cpu  100 0 0 100 50\ncpu0 50 0 0 50 50\ncpu1 50 0 0 50 0\n");
  root.put("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: Genuine\xffVendor\nmodel name\t: Core\xe2\x84\xa2 7\n\n");
  root.put("/proc/meminfo",
           "MemTotal:        8000000 kB\nMemFree:         1000000 kB\nBuffers:          200000 kB\n"
           "Cached:          2800000 kB\n");
  root.put("/proc/net/dev", qrvntest::netDevText({{"lo", 1, 1}}));
}

class StatsJobTest : public qrvntest::ControllerFixture {
 protected:
  RpcReplyTo to(int32_t msgId) { return RpcReplyTo{&loop_.transport(), msgId, port_, &kNvrId, false}; }
};

TEST_F(StatsJobTest, MetaTexts) {
  EXPECT_EQ("sysStat", RpcJsonActionSysStat(to(1), nullptr).getMeta());
  EXPECT_EQ("filePartitions", RpcJsonActionFilePartitions(to(1), "/a", "/b").getMeta());
}

TEST_F(StatsJobTest, SysStatReplyIsByteExactWithHostTextsMadeValid) {
  FakeRoot root;
  putMachine(root);
  TPXSysInfo info(root.path());
  ASSERT_TRUE(info.isInitialized());
  resetRpcMessageCounter();
  EXPECT_EQ(0, RpcJsonActionSysStat(to(33), &info).run());
  std::vector<qrvnsim::SimReceived> got = controller_.received();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(replyHeader(0, 33, "sysStat") +
                "{\"cpuInfo\": \"Genuine\xef\xbf\xbdVendor Core\xe2\x84\xa2 7\", \"cpuUsage\": 61, "
                "\"cpuCoreUsage\": [67, 51], \"ram\": {\"used\": 4096000000, \"total\": 8192000000}, \"nic\": {}, "
                "\"status\": \"rpc.sts.ok\"}}",
            got[0].text);
}

// Two "sysStat" jobs at once on the statistics queue's two workers share one
// TPXSysInfo: both replies arrive, each with its own message id.
TEST_F(StatsJobTest, TwoSysStatJobsAtOnce) {
  FakeRoot root;
  putMachine(root);
  TPXSysInfo info(root.path());
  bool ok = false;
  WorkQueue queue2(2, ok);
  ASSERT_TRUE(ok);
  resetRpcMessageCounter();
  ASSERT_EQ(0, queue2.enqueueWithoutFuture(std::make_shared<RpcJsonActionSysStat>(to(1), &info)));
  ASSERT_EQ(0, queue2.enqueueWithoutFuture(std::make_shared<RpcJsonActionSysStat>(to(2), &info)));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() == 2; }, 10000));
  EXPECT_EQ(0, queue2.terminate(5000));
  std::vector<qrvnsim::SimReceived> got = controller_.received();
  for (int msgId = 0; msgId < 2; ++msgId) {
    const std::string own = "\"msgId\": " + std::to_string(msgId) + ", \"inResponseTo\": ";
    EXPECT_EQ(1, std::count_if(got.begin(), got.end(),
                               [&](const qrvnsim::SimReceived& r) { return r.text.find(own) != std::string::npos; }));
  }
  EXPECT_NE(got[0].text.find("\"inResponseTo\": 1,") == std::string::npos,
            got[1].text.find("\"inResponseTo\": 1,") == std::string::npos);
}

// A figure that cannot be read is the host's fatal error in TPXSysInfo, then
// the job's own error line naming the getter, and nothing is sent: the job
// has no transport here, so an attempt to send would crash the child.
TEST(StatsJobFailureTest, UnreadableFigureSendsNoReply) {
  const struct {
    const char* missing;
    const char* logged;
  } kCases[] = {
      {"/proc/cpuinfo", "getCPUinfo failed\n"},
      {"/proc/meminfo", "getMemUsage failed\n"},
      {"/proc/net/dev", "getAdapterInfo failed\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.missing);
    qrvntest::TempDir out;
    int status = qrvntest::runInChild(
        [&c] {
          FakeRoot root;
          putMachine(root);
          unlink((root.path() + c.missing).c_str());
          TPXSysInfo info(root.path());
          RpcJsonActionSysStat job(RpcReplyTo{nullptr, 5, 1, &kNvrId, false}, &info);
          return job.run() == -1 ? 0 : 1;
        },
        out.file("stdout"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::string log = qrvntest::readFile(out.file("stdout"));
    EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
  }
}

// Needs its own mount namespace for the tmpfs.
TEST_F(StatsJobTest, FilePartitionsAnswers) {
  QRVN_IN_PRIVATE_NAMESPACES();
  qrvntest::TempDir dir;
  const std::string tmpfs = dir.file("tmpfs");
  ASSERT_EQ(0, mkdir(tmpfs.c_str(), 0755));
  ASSERT_EQ(0, mount("none", tmpfs.c_str(), "tmpfs", 0, "size=1m"));
  ASSERT_TRUE(qrvntest::writeFile(dir.file("a"), "a"));
  const std::string missing = dir.file("missing");
  const struct {
    std::string file1;
    std::string file2;
    const char* payload;
    const char* logged;  // null: no error line
  } kCases[] = {
      {dir.file("a"), dir.path(), "{\"bSame\": true, \"status\": \"rpc.sts.ok\"}", nullptr},
      {tmpfs, "/", "{\"bSame\": false, \"status\": \"rpc.sts.ok\"}", nullptr},
      {missing, "/", "{\"bSame\": true, \"status\": \"rpc.sts.ErrorIoHdd\"}", "Failed to stat "},
      {"/", missing, "{\"bSame\": true, \"status\": \"rpc.sts.ErrorIoHdd\"}", "Failed to stat "},
  };
  resetRpcMessageCounter();
  int msgId = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file1 + " " + c.file2);
    qrvntest::LogCapture capture;
    EXPECT_EQ(0, RpcJsonActionFilePartitions(to(100 + msgId), c.file1, c.file2).run());
    ASSERT_EQ(static_cast<size_t>(msgId + 1), controller_.receivedCount());
    EXPECT_EQ(replyHeader(msgId, 100 + msgId, "filePartitions") + c.payload + "}", controller_.received().back().text);
    std::string log = capture.text();
    if (c.logged) {
      EXPECT_NE(std::string::npos, log.find(c.logged + missing)) << log;
    } else {
      EXPECT_EQ(std::string::npos, log.find("##E")) << log;
    }
    ++msgId;
  }
  EXPECT_FALSE(isTerminateSignaled());
  EXPECT_EQ(0, umount(tmpfs.c_str()));
}

// ---- streamStat (the stand-in's port 7777 is fixed: private namespaces) ----

class StreamStatTest : public qrvntest::MediaTest {
 protected:
  // Inside the namespaces: the controller, the client transport and the
  // stand-in, attached to by the manager (extra: the stand-in's switches).
  void start(const std::string& extra = "") {
    std::string err;
    port_ = controller_.listen(0, err);
    ASSERT_GT(port_, 0) << err;
    loop_.reset(new qrvntest::RpcTestLoop(nullptr));
    ASSERT_EQ(0, loop_->initResult());
    ASSERT_TRUE(sim_.start(tmp_.path(), extra));
    bool ok = false;
    manager_.reset(new EvostreamManager(nullptr, nullptr, 1, 0, tmp_.path() + "/live", 0, "", "", false, ok));
    ASSERT_TRUE(ok);
  }
  // Runs one job and gives its reply's payload ("" when none came).
  std::string streamStat(int32_t msgId) {
    const size_t before = controller_.receivedCount();
    RpcJsonActionStreamStat job(RpcReplyTo{&loop_->transport(), msgId, port_, &kNvrId, false}, manager_.get());
    if (job.run() != 0 || controller_.receivedCount() != before + 1) return "";
    const std::string text = controller_.received().back().text;
    const std::string head = replyHeader(static_cast<int>(before), msgId, "streamStat");
    if (text.compare(0, head.size(), head) != 0) return "";
    return text.substr(head.size(), text.size() - head.size() - 1);
  }

  qrvnsim::SimController controller_;
  std::unique_ptr<qrvntest::RpcTestLoop> loop_;
  int port_ = 0;
  qrvntest::SimEvostream sim_;
  std::unique_ptr<EvostreamManager> manager_;
};

TEST_F(StreamStatTest, MetaText) {
  EXPECT_EQ("streamStat", RpcJsonActionStreamStat(RpcReplyTo{nullptr, 1, 1, &kNvrId, false}, nullptr).getMeta());
}

// A list the job cannot read, from a stand-in that answers badly or not at
// all: an empty list with the unspecified error, and the daemon goes on.
TEST_F(StreamStatTest, UnreadableListGivesAnEmptyListAndTheError) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  resetRpcMessageCounter();
  EXPECT_EQ("{\"streams\": [], \"status\": \"rpc.sts.ok\"}", streamStat(1)) << "nothing pulled yet";
  ASSERT_TRUE(qrvntest::simEvostreamFail("listStreams", "wrongtype"));
  EXPECT_EQ("{\"streams\": [], \"status\": \"rpc.sts.ErrorUnspecified\"}", streamStat(2));
  sim_.stop();
  EXPECT_EQ("{\"streams\": [], \"status\": \"rpc.sts.ErrorUnspecified\"}", streamStat(3));
  EXPECT_FALSE(isTerminateSignaled());
}

// The stand-in pulls the RTSP source with ffmpeg for a live feed; two
// replies some frames apart show the stream with its counters grown.
TEST_F(StreamStatTest, PulledStreamShowsGrowingCounters) {
  const std::string missing = qrvntest::missingRealMedia();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string clip = qrvntest::cameraClip();  // made outside the namespaces, once
  ASSERT_FALSE(clip.empty());
  QRVN_IN_PRIVATE_NAMESPACES();
  // The simulated camera's RTSP server, behind the camera's login.
  setenv("QRVN_RTSP_USER", "admin", 1);
  setenv("QRVN_RTSP_PASSWORD", qrvntest::kCameraPassword, 1);
  qrvnsim::RtspSource camera(qrvnsim::RtspSource::kCamera);
  std::string err;
  ASSERT_EQ(0, camera.start(clip, true, err)) << err;
  start("simMedia = \"ffmpeg\"");
  ASSERT_EQ(0, manager_->addCamera("cam1", "127.0.0.1", camera.port(), true, "admin", qrvntest::kCameraPassword));
  std::string feed;
  ASSERT_EQ(0, manager_->openLiveHLS("cam1", 1, feed));
  const std::regex shape("^\\{\"streams\": \\[\\{\"name\": \"" + feed +
                         "\", \"uptime\": [0-9.e+-]+, \"audPckCnt\": (\\d+), \"audPckDrop\": \\d+, "
                         "\"vidPckCnt\": (\\d+), \"vidPckDrop\": \\d+, \"numClients\": \\d+\\}\\], "
                         "\"status\": \"rpc.sts.ok\"\\}$");
  auto videoPackets = [&](int32_t msgId, std::string& payload) -> long long {
    payload = streamStat(msgId);
    std::smatch m;
    return std::regex_search(payload, m, shape) ? std::stoll(m[2]) : -1;
  };
  std::string payload;
  long long first = -1;
  ASSERT_TRUE(qrvntest::waitUntil([&] { return (first = videoPackets(10, payload)) > 0; }, 20000)) << payload;
  long long later = -1;
  EXPECT_TRUE(qrvntest::waitUntil([&] { return (later = videoPackets(11, payload)) > first; }, 20000)) << payload;
  ASSERT_EQ(0, manager_->closeLiveHLS("cam1", 1));
}

}  // namespace
