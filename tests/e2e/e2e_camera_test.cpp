// End-to-end with cameras: the delivered daemon in managing mode with the
// media server stand-in moving real media, two simulated Lumo cameras (sshd,
// streamer, RTSP video) and the simulated controller sending every camera
// request; each reply checked member by member. Then a camera's sshd dies:
// one "lostCamera", the daemon runs on and what was written stays on disk.
//
// A daemon that refuses camera requests ("err": its camera jobs are not
// built in) skips these tests with that reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "nvr/runtime/common.h"
#include "tests/e2e/e2e_system.h"
#include "tests/nvr/media/media_test_support.h"
#include "tests/sim/sim_evostream.h"
#include "tests/support/test_support.h"

namespace {

using qrvne2e::kFatal;
using qrvne2e::kNvrId;
using qrvne2e::payloadOf;
using qrvne2e::rpcRequest;
using qrvne2e::SystemCamera;

// The second camera's MAC: each camera reports its own.
const char* const kSecondMac = "00:11:22:33:44:66";
// A controller running as a user of its own.
const uid_t kControllerUser = 65534;

class CameraSystemTest : public ::testing::Test {
 protected:
  // The cameras' clip is made once, before the test enters its
  // namespaces, so the namespaced runs find it ready.
  void SetUp() override {
    if (!qrvntest::inPrivateNamespaces()) qrvntest::cameraClip();
  }
  // Inside the namespaces: cameras (at most two), the first withVideo of
  // them with video, then the daemon. false (after a skip or a failure)
  // when the test cannot go on.
  bool startAll(size_t cameras = 2, size_t withVideo = 2) {
    const std::string missing = qrvntest::missingRealMedia();
    if (!missing.empty()) {
      [&] { GTEST_SKIP() << missing; }();
      return false;
    }
    const char* const names[] = {"e2ecam1", "e2ecam2"};
    const char* const macs[] = {qrvnsim::kLumoMac, kSecondMac};
    for (size_t i = 0; i < cameras && i < 2; ++i) {
      cams_.emplace_back(new SystemCamera(names[i], macs[i]));
      std::string err;
      if (cams_.back()->start(i < withVideo, err) != 0) {
        ADD_FAILURE() << "camera " << names[i] << ": " << err;
        return false;
      }
    }
    qrvne2e::SystemOptions options;
    options.realMedia = true;
    std::string err;
    if (system_.start(options, err) != 0) {
      ADD_FAILURE() << err;
      return false;
    }
    return true;
  }

  // Sends a request, expects the empty synchronous answer and returns the
  // payload of its reply ("" when none came within budgetMs).
  std::string call(const std::string& target, const std::string& payload, int budgetMs = 15000) {
    const int msgId = ++msgId_;
    const std::string answer = system_.send(rpcRequest(target, msgId, payload));
    EXPECT_EQ("", answer) << target;
    const std::string message = system_.reply(msgId, budgetMs);
    if (message.empty()) return "";
    const std::string header = std::string("{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"") + kNvrId +
                               "\", \"msgId\": ";
    EXPECT_EQ(0u, message.find(header)) << message;
    EXPECT_NE(std::string::npos,
              message.find(", \"inResponseTo\": " + std::to_string(msgId) + ", \"target\": \"" + target + "\"}"))
        << message;
    return payloadOf(message);
  }

  // Adds camera i as uuid; false with a skip when the daemon refuses camera
  // requests altogether.
  bool addCamera(size_t i, const std::string& uuid, std::string& reply) {
    const int msgId = ++msgId_;
    const std::string answer = system_.send(rpcRequest("addCamera", msgId, cams_[i]->addPayload(uuid)));
    EXPECT_EQ("", answer) << "addCamera of " << uuid << " refused";
    if (!answer.empty()) return false;
    reply = payloadOf(system_.reply(msgId, 30000));
    return true;
  }

  // The media segments (".ts") in dir.
  static std::vector<std::string> segmentsIn(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : qrvntest::listDir(dir))
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ts") == 0) found.push_back(name);
    return found;
  }

  // Starts the continuous recording of camera uuid's channel 0 into folder.
  std::string record(const std::string& uuid, const std::string& folder) {
    return call("setRecordingParams", "{\"uuid\": \"" + uuid + "\", \"recFullTime\": {\"enabled\": true, \"path\": \"" +
                                          folder + "\", \"resolution\": 0, \"chunkLenSec\": 5, "
                                          "\"playlistType\": \"appending\", \"playlistLength\": 10, "
                                          "\"playlistRetention\": 600}}");
  }

  static std::string statusOf(const std::string& uuid, const std::string& status) {
    return "{\"uuid\": \"" + uuid + "\", \"status\": \"" + status + "\"}";
  }

  qrvntest::TempDir tmp_;
  std::vector<std::unique_ptr<SystemCamera>> cams_;
  qrvne2e::RunningSystem system_{tmp_.path()};
  int msgId_ = 0;
};

// Every camera request against two healthy cameras, in the order a
// controller uses them.
TEST_F(CameraSystemTest, TwoCamerasThroughEveryRequest) {
  QRVN_IN_PRIVATE_NAMESPACES();
  if (!startAll()) return;
  const std::string a = "cam-a", b = "cam-b";

  // Add: the camera's identity as it told it.
  std::string reply;
  if (!addCamera(0, a, reply)) return;
  EXPECT_EQ("{\"uuid\": \"cam-a\", \"publicKey\": \"" + cams_[0]->camera.hostKeyMd5() +
                "\", \"model\": \"Lumo\", \"firmware\": \"" + qrvnsim::kLumoVersion +
                "\", \"build\": 17000, \"mac\": \"" + qrvnsim::kLumoMac +
                "\", \"mvWidth\": 32, \"mvHeight\": 18, \"nvrIpSeenByCam\": \"127.0.0.1\", "
                "\"ntpProbeStatus\": \"ntp.sts.ok\", \"status\": \"rpc.sts.ok\"}",
            reply)
      << system_.log();
  ASSERT_TRUE(addCamera(1, b, reply));
  EXPECT_NE(std::string::npos, reply.find("\"status\": \"rpc.sts.ok\"}")) << reply;
  EXPECT_NE(std::string::npos, reply.find(std::string("\"mac\": \"") + kSecondMac + "\"")) << reply;
  ASSERT_TRUE(addCamera(1, b, reply));
  EXPECT_NE(std::string::npos, reply.find("\"status\": \"rpc.sts.ErrorCameraAlreadyManagedByThisNvr\"}")) << reply;
  const std::string list = call("listCameras", "");
  EXPECT_NE(std::string::npos, list.find("{\"uuid\": \"cam-a\", \"host\": \"127.0.0.1\"}")) << list;
  EXPECT_NE(std::string::npos, list.find("{\"uuid\": \"cam-b\", \"host\": \"127.0.0.1\"}")) << list;

  // Motion: on with a whole-picture zone; the streamer's pattern moves.
  EXPECT_EQ(statusOf(a, "rpc.sts.ok"),
            call("setRecordingParams", "{\"uuid\": \"cam-a\", \"notifyMotion\": 1, "
                                       "\"zones\": [{\"zid\": 0, \"sensitivity\": 100}]}"));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return !system_.notifications("motion").empty(); }, 15000)) << system_.log();
  const std::string motion = payloadOf(system_.notifications("motion")[0]);
  EXPECT_TRUE(std::regex_match(motion, std::regex("\\{\"uuid\": \"cam-a\", \"frontier\": [01], \"stampTvSec\": \\d+, "
                                                  "\"stampTvUsec\": \\d+, \"triggers\": \\[.*\\], "
                                                  "\"triggerVals\": \\[.*\\], \"motionData\": \"[A-Za-z0-9+/=]*\"\\}")))
      << motion;
  // Zones that break the rules change nothing.
  EXPECT_EQ(statusOf(a, "rpc.sts.ErrorJsonRpcFmt"),
            call("setRecordingParams", "{\"uuid\": \"cam-a\", \"zones\": [{\"zid\": 0, \"sensitivity\": 101}]}"));
  const std::string grid = call("getCameraMotion", "{\"uuid\": \"cam-a\"}");
  // 32 x 18 cells make 72 bytes, 96 Base64 characters.
  EXPECT_TRUE(std::regex_match(grid, std::regex("\\{\"uuid\": \"cam-a\", \"motionData\": \"[A-Za-z0-9+/=]{96}\", "
                                                "\"stampTvSec\": \\d+, \"stampTvUsec\": \\d+, \"triggers\": \\[.*\\], "
                                                "\"triggerVals\": \\[.*\\]\\}")))
      << grid;

  // Live HLS: the playlist and its segments appear; the stream is counted.
  EXPECT_EQ("{\"feedName\": \"cam-a_live_0\", \"status\": \"rpc.sts.ok\"}",
            call("liveFeed", "{\"uuid\": \"cam-a\", \"resolution\": 0, \"cmd\": \"open\", \"hlsNeeded\": 1}"));
  const std::string hls = system_.liveHlsDir() + "/cam-a_live_0";
  EXPECT_TRUE(qrvntest::waitUntil([&] { return segmentsIn(hls).size() >= 2; }, 30000)) << system_.log();
  EXPECT_NE(std::string::npos, qrvntest::readFile(hls + "/playlist.m3u8").find("#EXTM3U"));
  const std::string streams = call("streamStat", "");
  EXPECT_NE(std::string::npos, streams.find("cam-a_live_0")) << streams;
  EXPECT_EQ("{\"feedName\": \"\", \"status\": \"rpc.sts.ErrorEvostream\"}",
            call("liveFeed", "{\"uuid\": \"cam-a\", \"resolution\": 4, \"cmd\": \"open\", \"hlsNeeded\": 1}"))
      << "resolution 4 does not exist";
  EXPECT_EQ("{\"feedName\": \"\", \"status\": \"rpc.sts.ok\"}",
            call("liveFeed", "{\"uuid\": \"cam-a\", \"resolution\": 0, \"cmd\": \"close\", \"hlsNeeded\": 1}"));
  EXPECT_EQ("{\"streams\": [], \"status\": \"rpc.sts.ok\"}", call("streamStat", "")) << "the last user closed the pull";

  // Continuous recording: chunks of the channel appear in the folder.
  const std::string recordings = tmp_.path() + "/recordings";
  EXPECT_EQ(statusOf(b, "rpc.sts.ok"), record(b, recordings));
  EXPECT_TRUE(qrvntest::waitUntil([&] { return !segmentsIn(recordings).empty(); }, 30000)) << system_.log();

  // Snapshot and support bundle land where the controller says.
  const std::string snapshot = tmp_.path() + "/snap.jpeg", support = tmp_.path() + "/support.tgz";
  EXPECT_EQ(statusOf(a, "rpc.sts.ok"),
            call("jpeg", "{\"uuid\": \"cam-a\", \"saveTo\": \"" + snapshot + "\", \"resolution\": 0}"));
  EXPECT_EQ(0u, qrvntest::readFile(snapshot).find("\xff\xd8\xff\xe0 lumo snapshot "));
  EXPECT_EQ(statusOf(a, "rpc.sts.ok"), call("supp", "{\"uuid\": \"cam-a\", \"saveTo\": \"" + support + "\"}", 30000));
  EXPECT_NE("", qrvntest::readFile(support));

  // A configuration change: the reply repeats it among the camera's values.
  const std::string config = call("cameraConfigFile", "{\"uuid\": \"cam-b\", \"videoBrightness\": 60}", 30000);
  EXPECT_EQ(0u, config.find("{\"uuid\": \"cam-b\", \"status\": \"rpc.sts.ok\"")) << config;
  EXPECT_NE(std::string::npos, config.find("\"videoBrightness\": 60")) << config;

  // Statistics of a camera.
  EXPECT_TRUE(std::regex_match(call("camStat", "{\"uuid\": \"cam-b\"}"),
                               std::regex("\\{\"uuid\": \"cam-b\", \"cpuUsage\": \\d+, \"memUsage\": \\d+, "
                                          "\"rxBytes\": \\d+, \"txBytes\": \\d+, \"downBps\": \\d+, \"upBps\": \\d+\\}")));

  // Firmware update, then a reboot (no reply).
  const std::string image = tmp_.path() + "/firmware.bin";
  ASSERT_TRUE(qrvntest::writeFile(image, "SIMFWIMG" + std::string(4096, 'f') + "SIMFWEND"));
  EXPECT_EQ(statusOf(a, "rpc.sts.ok"), call("updateFw", "{\"uuid\": \"cam-a\", \"file\": \"" + image + "\"}", 30000));
  EXPECT_TRUE(qrvntest::waitUntil(
      [&] { return cams_[0]->camera.readFile("/tmp/flashed.bin") == qrvntest::readFile(image); }, 15000));
  EXPECT_EQ("", system_.send(rpcRequest("rebootCamera", ++msgId_, "{\"uuid\": \"cam-b\"}")));
  EXPECT_TRUE(qrvntest::waitUntil([&] { return cams_[1]->camera.readFile("/tmp/sim_reboots") != ""; }, 15000));
  EXPECT_EQ("", system_.reply(msgId_, 1000)) << "no reply to a reboot";

  // Remove, then the list shows the other camera only.
  EXPECT_EQ(statusOf(a, "rpc.sts.ok"), call("removeCamera", "{\"uuid\": \"cam-a\"}"));
  EXPECT_EQ(std::string::npos, call("listCameras", "").find("cam-a"));
  EXPECT_FALSE(system_.logHas(kFatal)) << system_.log();
  EXPECT_FALSE(system_.logHas(cams_[0]->camera.password())) << "a camera password reached the log";
}

// A camera whose sshd dies: exactly one "lostCamera" for it, the other
// camera and the daemon go on, and the recording already written stays.
TEST_F(CameraSystemTest, LostCameraIsReportedOnce) {
  QRVN_IN_PRIVATE_NAMESPACES();
  if (!startAll(2, 1)) return;  // only cam-a records
  std::string reply;
  if (!addCamera(0, "cam-a", reply)) return;
  ASSERT_NE(std::string::npos, reply.find("\"status\": \"rpc.sts.ok\"}")) << reply << system_.log();
  ASSERT_TRUE(addCamera(1, "cam-b", reply));
  ASSERT_NE(std::string::npos, reply.find("\"status\": \"rpc.sts.ok\"}")) << reply;
  const std::string recordings = tmp_.path() + "/recordings";
  EXPECT_EQ(statusOf("cam-a", "rpc.sts.ok"), record("cam-a", recordings));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return !segmentsIn(recordings).empty(); }, 30000)) << system_.log();
  const std::vector<std::string> written = segmentsIn(recordings);

  ASSERT_EQ(0, cams_[0]->camera.stop());
  ASSERT_TRUE(qrvntest::waitUntil([&] { return !system_.notifications("lostCamera").empty(); }, 15000))
      << system_.log();
  EXPECT_EQ(0u, system_.notifications("lostCamera")[0].find(std::string("{\"header\": {\"qrvnRpcVer\": 2000, "
                                                                      "\"nameFrom\": \"") + kNvrId + "\", \"msgId\": "));
  EXPECT_EQ("{\"uuid\": \"cam-a\"}", payloadOf(system_.notifications("lostCamera")[0]));
  // Long enough for several more pings of a camera still counted as managed.
  EXPECT_FALSE(qrvntest::waitUntil([&] { return system_.notifications("lostCamera").size() > 1; }, 2000));
  const std::string list = call("listCameras", "");
  EXPECT_EQ("[{\"uuid\": \"cam-b\", \"host\": \"127.0.0.1\"}]", list);
  EXPECT_TRUE(system_.running());
  EXPECT_FALSE(system_.logHas(kFatal)) << system_.log();
  for (const std::string& name : written) EXPECT_EQ(0, access((recordings + "/" + name).c_str(), F_OK)) << name;
}

// Hostile texts in the camera fields: they travel to the camera's SSH
// server as data only (no shell on our side runs them), the reply echoes the
// uuid escaped, and the password appears nowhere in the log.
TEST_F(CameraSystemTest, HostileTextsInCameraFields) {
  QRVN_IN_PRIVATE_NAMESPACES();
  if (!startAll(1, 0)) return;
  const std::string marker = tmp_.path() + "/pwned";
  const std::string port = std::to_string(cams_[0]->camera.port());
  const std::string password = "`touch " + marker + "`";
  const struct {
    const char* what;
    std::string payload;
    std::string reply;
  } kCases[] = {
      {"a host with a command after it",
       "{\"uuid\": \"q\\\"uote\", \"host\": \"127.0.0.1; touch " + marker + "\", \"port\": " + port +
           ", \"user\": \"camuser\", \"pass\": \"campass\"}",
       "{\"uuid\": \"q\\\"uote\", \"publicKey\": \"\", \"model\": \"\", \"firmware\": \"\", \"build\": -1, "
       "\"mac\": \"\", \"mvWidth\": -1, \"mvHeight\": -1, \"nvrIpSeenByCam\": \"\", \"ntpProbeStatus\": \"\", "
       "\"status\": \"rpc.sts.ErrorSshConn\"}"},
      {"a user and a password that are commands",
       "{\"uuid\": \"\u00fcml\u00e4ut\", \"host\": \"127.0.0.1\", \"port\": " + port + ", \"user\": \"$(touch " +
           marker + ")\", \"pass\": \"" + password + "\"}",
       "{\"uuid\": \"\xc3\xbcml\xc3\xa4ut\", \"publicKey\": \"" + cams_[0]->camera.hostKeyMd5() +
           "\", \"model\": \"\", \"firmware\": \"\", \"build\": -1, \"mac\": \"\", \"mvWidth\": -1, "
           "\"mvHeight\": -1, \"nvrIpSeenByCam\": \"127.0.0.1\", \"ntpProbeStatus\": \"\", "
           "\"status\": \"rpc.sts.ErrorSshAuth\"}"},
  };
  for (const auto& c : kCases) {
    const int msgId = ++msgId_;
    const std::string answer = system_.send(rpcRequest("addCamera", msgId, c.payload));
    EXPECT_EQ("", answer) << c.what;
    EXPECT_EQ(c.reply, payloadOf(system_.reply(msgId, 20000))) << c.what;
  }
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "a text ran as a command";
  EXPECT_FALSE(system_.logHas(password)) << "the password reached the log";
  EXPECT_EQ("[]", call("listCameras", ""));
  EXPECT_TRUE(system_.running());
}

// A camera uuid is part of the live HLS folder's path: one with a slash is
// refused at the add, so nothing can lead the media server's output out of
// -evoLiveHlsRoot.
TEST_F(CameraSystemTest, UuidWithASlashIsRefused) {
  QRVN_IN_PRIVATE_NAMESPACES();
  if (!startAll(1, 0)) return;
  const std::string uuid = "../outside";
  EXPECT_EQ("err", system_.send(rpcRequest("addCamera", ++msgId_, cams_[0]->addPayload(uuid))));
  EXPECT_TRUE(qrvntest::waitUntil([&] { return system_.logHas("JSON RPC addCamera::uuid invalid"); }, 5000));
  EXPECT_EQ("[]", call("listCameras", ""));
  EXPECT_NE(0, access((tmp_.path() + "/outside_live_0").c_str(), F_OK));
  EXPECT_TRUE(system_.running());
}

// "saveTo" naming what is no regular file: a FIFO that nobody reads (an
// open that would wait for ever), a directory and a device. Each "jpeg" and
// "supp" gets its "rpc.sts.ErrorIoHdd" reply within its budget and a log
// line with the path and the reason; the camera stays managed and serves the
// next snapshot, and a SIGTERM still ends the daemon with 0 within 3 s.
TEST_F(CameraSystemTest, SaveToThatIsNoRegularFileIsTheRequestsError) {
  QRVN_IN_PRIVATE_NAMESPACES();
  if (!startAll(1, 0)) return;
  std::string reply;
  if (!addCamera(0, "cam-a", reply)) return;
  ASSERT_NE(std::string::npos, reply.find("\"status\": \"rpc.sts.ok\"}")) << reply << system_.log();
  const std::string fifo = tmp_.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const struct {
    const char* target;
    const char* payloadEnd;  // the members after "saveTo"
    const char* stored;      // what the "Failed to store" line names
    int budgetMs;            // the request's own budgets, with room for a loaded host
  } kTargets[] = {
      {"jpeg", ", \"resolution\": 0}", "JPEG snapshot", 15000},
      {"supp", "}", "camera support info", 45000},
  };
  const struct {
    std::string saveTo;
    const char* reason;
  } kDestinations[] = {
      {fifo, "No such device or address"},
      {tmp_.path(), "Is a directory"},
      {"/dev/null", "not a regular file"},
  };
  for (const auto& d : kDestinations) {
    for (const auto& t : kTargets) {
      SCOPED_TRACE(std::string(t.target) + " to " + d.saveTo);
      const std::string payload = "{\"uuid\": \"cam-a\", \"saveTo\": \"" + d.saveTo + "\"" + t.payloadEnd;
      EXPECT_EQ(statusOf("cam-a", "rpc.sts.ErrorIoHdd"), call(t.target, payload, t.budgetMs));
      EXPECT_TRUE(system_.logHas("File=" + d.saveTo + " not written: " + d.reason + ", uuid=cam-a\n"));
      EXPECT_TRUE(system_.logHas(std::string("Failed to store ") + t.stored + " into file=" + d.saveTo +
                                 ", uuid=cam-a\n"));
    }
  }

  // The camera is still managed and the next snapshot arrives.
  EXPECT_EQ("[{\"uuid\": \"cam-a\", \"host\": \"127.0.0.1\"}]", call("listCameras", ""));
  const std::string snapshot = tmp_.file("snap.jpeg");
  EXPECT_EQ(statusOf("cam-a", "rpc.sts.ok"),
            call("jpeg", "{\"uuid\": \"cam-a\", \"saveTo\": \"" + snapshot + "\", \"resolution\": 0}"));
  EXPECT_EQ(0u, qrvntest::readFile(snapshot).find("\xff\xd8\xff\xe0 lumo snapshot "));
  EXPECT_TRUE(system_.notifications("lostCamera").empty());
  EXPECT_FALSE(system_.logHas(kFatal)) << system_.log();

  qrvne2e::SystemSteps steps(system_);
  steps.begin("SIGTERM sent");
  system_.signal(SIGTERM);
  const int status = steps.waitExit(10000);
  const uint64_t ms = steps.exitMs();
  printf("[ STOPPED  ] by SIGTERM in %llu ms\n", static_cast<unsigned long long>(ms));
  EXPECT_EQ(0, status) << system_.log();
  EXPECT_LE(ms, 3000u) << steps.text();
}

// The file-creation mask of process pid from /proc ("Umask:" in octal); -1
// when it cannot be read.
int umaskOf(pid_t pid) {
  const std::string status = qrvntest::readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nUmask:\t");
  return at == std::string::npos ? -1 : static_cast<int>(strtol(status.c_str() + at + 8, nullptr, 8));
}

// The media server runs with the umask the daemon was started with, so the
// live HLS files it writes are as readable as its operator wants them, and
// so are the snapshots and support bundles the controller asks for: created
// 0666 less that umask, readable by a controller running as its own user
// under 022, by none but root under 077. The daemon's own files have exactly
// their modes under any umask (one that masks even the owner's bits
// included): the media server's config.lua 0644, the log file 0640.
TEST(StoredFileModesTest, MediaServerAndSavesFollowTheUmaskOwnFilesKeepTheirModes) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SystemCamera cam("modecam");
  std::string err;
  ASSERT_EQ(0, cam.start(false, err)) << err;
  int msgId = 0;
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    qrvntest::TempDir tmp;
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0711));  // the controller's user may reach the saves
    qrvne2e::RunningSystem system(tmp.path());
    {
      qrvntest::UmaskScope scope(mask);
      ASSERT_EQ(0, system.start(qrvne2e::SystemOptions(), err)) << err;
    }
    ASSERT_GT(system.mediaServerPid(), 0);
    EXPECT_EQ(static_cast<int>(mask), umaskOf(system.mediaServerPid()));
    EXPECT_EQ(0644, qrvntest::permissionsOf(tmp.file("evostream/config.lua")));
    EXPECT_EQ(0640, qrvntest::permissionsOf(system.logDir() + "/nvr_0000.log"));

    auto call = [&](const std::string& target, const std::string& payload) {
      const int id = ++msgId;
      EXPECT_EQ("", system.send(rpcRequest(target, id, payload))) << target;
      return payloadOf(system.reply(id, 30000));
    };
    const std::string added = call("addCamera", cam.addPayload("cam-m"));
    ASSERT_NE(std::string::npos, added.find("\"status\": \"rpc.sts.ok\"}")) << added << system.log();
    const std::string snapshot = tmp.file("snap.jpeg"), support = tmp.file("support.tgz");
    EXPECT_EQ("{\"uuid\": \"cam-m\", \"status\": \"rpc.sts.ok\"}",
              call("jpeg", "{\"uuid\": \"cam-m\", \"saveTo\": \"" + snapshot + "\", \"resolution\": 0}"));
    EXPECT_EQ("{\"uuid\": \"cam-m\", \"status\": \"rpc.sts.ok\"}",
              call("supp", "{\"uuid\": \"cam-m\", \"saveTo\": \"" + support + "\"}"));
    for (const std::string& saved : {snapshot, support}) {
      SCOPED_TRACE(saved);
      const int mode = 0666 & ~mask;
      EXPECT_EQ(mode, qrvntest::permissionsOf(saved));
      std::string content, reason;
      qrvntest::readFileAsUser(kControllerUser, saved, content, reason);
      EXPECT_EQ((mode & 04) ? "" : "Permission denied", reason);
      if (reason.empty()) {
        EXPECT_TRUE(content == qrvntest::readFile(saved));
      }
    }
  }  // the system's end kills the daemon, and the media server with it
}


// Bytes the daemon has logged so far: its console and its tee files.
long long loggedBytes(const qrvne2e::RunningSystem& system) {
  std::vector<std::string> files{system.consolePath()};
  for (const std::string& name : qrvntest::listDir(system.logDir()))
    if (name.compare(0, 4, "nvr_") == 0) files.push_back(system.logDir() + "/" + name);
  long long total = 0;
  struct stat st;
  for (const std::string& file : files)
    if (stat(file.c_str(), &st) == 0) total += st.st_size;
  return total;
}

// The delivered daemon, and one camera per case whose answer a case sets.
class CameraOutputTest : public ::testing::Test {
 protected:
  // Inside the test's namespaces: the daemon, then the camera of a case
  // with content as its camera file (or /etc/sim switch) file.
  ::testing::AssertionResult startSystem() {
    std::string err;
    if (system_.start(qrvne2e::SystemOptions(), err) != 0) return ::testing::AssertionFailure() << err;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult startCamera(SystemCamera& cam, const char* file, const std::string& content) {
    std::string err;
    if (cam.start(false, err) != 0) return ::testing::AssertionFailure() << err;
    if (!cam.camera.writeFile(file, content, 0644, false)) return ::testing::AssertionFailure() << file;
    return ::testing::AssertionSuccess();
  }
  qrvntest::TempDir tmp_;
  qrvne2e::RunningSystem system_{tmp_.path()};
  int msgId_ = 0;
};

// A camera that answers with megabytes where a line is expected: the
// command's output is read only up to its limit, the add fails with the
// status of its step, and neither the daemon's memory nor its log grows
// with the answer. The daemon goes on answering.
TEST_F(CameraOutputTest, OversizedAnswersFailTheAddAndCostLittle) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string version = qrvnsim::kLumoVersion;
  const struct {
    const char* uuid;
    const char* file;       // camera file (or /etc/sim switch) holding the answer
    std::string content;
    std::string learned;    // the reply's members from "model" to "mac"
    const char* message;    // the add's error line, before ", uuid="
  } kCases[] = {
      {"cam-slot", "/etc/sim/vy2mgr_answer",
       "nvr@other-" + std::string(30000000, 'h') + "\nOther setup\nhttps://10.0.0.9:8443\n",
       "\"model\": \"Lumo\", \"firmware\": \"" + version + "\", \"build\": 17000, \"mac\": \"" + qrvnsim::kLumoMac +
           "\"",
       "Failed to acquire camera management session slot"},
      {"cam-version", "/etc/version", "Lumo.v1.3.0" + std::string(8000000, 'v') + ".17000.140101.1200\n",
       std::string("\"model\": \"\", \"firmware\": \"\", \"build\": -1, \"mac\": \"") + qrvnsim::kLumoMac + "\"",
       "Failed to read camera board info"},
  };
  ASSERT_TRUE(startSystem());
  const std::string daemon = std::to_string(system_.daemonPid());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uuid);
    SystemCamera cam(c.uuid);
    ASSERT_TRUE(startCamera(cam, c.file, c.content));
    ASSERT_TRUE(qrvntest::resetPeakResident(daemon));
    const long memoryBefore = qrvntest::peakResidentKiB(daemon);
    const long long logBefore = loggedBytes(system_);
    ASSERT_GT(memoryBefore, 0);

    const int id = ++msgId_;
    ASSERT_EQ("", system_.send(rpcRequest("addCamera", id, cam.addPayload(c.uuid))));
    const std::string reply = payloadOf(system_.reply(id, 30000));
    const std::string expected = std::string("{\"uuid\": \"") + c.uuid + "\", \"publicKey\": \"" +
                                 cam.camera.hostKeyMd5() + "\", " + c.learned +
                                 ", \"mvWidth\": -1, \"mvHeight\": -1, \"nvrIpSeenByCam\": \"127.0.0.1\", "
                                 "\"ntpProbeStatus\": \"\", \"status\": \"rpc.sts.ErrorSsh\"}";
    EXPECT_TRUE(reply == expected) << reply.size() << " bytes: " << reply.substr(0, 600);
    EXPECT_TRUE(system_.logHas(std::string(c.message) + ", uuid=" + c.uuid));

    const long grownKb = qrvntest::peakResidentKiB(daemon) - memoryBefore;
    const long long logged = loggedBytes(system_) - logBefore;
    printf("%s: peak memory +%ld KiB, log +%lld bytes\n", c.uuid, grownKb, logged);
    EXPECT_LT(grownKb, 32 * 1024) << "peak memory grew by " << grownKb << " KiB";
    EXPECT_LT(logged, 1 << 20) << "the log grew by " << logged << " bytes";
    EXPECT_EQ("", system_.send(rpcRequest("ping", ++msgId_))) << "the daemon stopped answering";
    ASSERT_TRUE(system_.running());
  }
  const int listId = ++msgId_;
  ASSERT_EQ("", system_.send(rpcRequest("listCameras", listId)));
  EXPECT_EQ("[]", payloadOf(system_.reply(listId, 15000)));
  EXPECT_FALSE(system_.logHas(kFatal));
}

// What a camera prints is judged by the checks of the add, not by its size
// or by the stream it comes on: errors printed ahead of the slot claim's
// answer, more than an SSH channel's window holds, let the add and the pings
// through at once; a long version text is accepted; a long board name is an
// unsupported model.
TEST_F(CameraOutputTest, LongTextsAndErrorOutputMeetTheChecksOfTheAdd) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string longVersion = "Lumo.v1.3-" + std::string(90, 'x') + ".0.17000.140101.1200";
  const std::string longBoard(92, 'L');
  const struct {
    const char* uuid;
    const char* file;  // camera file (or /etc/sim switch)
    std::string content;
    const char* status;
    std::string member;   // a member of the reply
    std::string message;  // the add's error line before ", uuid=" when it fails
  } kCases[] = {
      {"cam-errors-first", "/etc/sim/vy2mgr_stderr", "524288", "rpc.sts.ok",
       std::string("\"firmware\": \"") + qrvnsim::kLumoVersion + "\"", ""},
      {"cam-long-version", "/etc/version", longVersion + "\n", "rpc.sts.ok", "\"firmware\": \"" + longVersion + "\"",
       ""},
      {"cam-long-board", "/etc/board.info", "board.name=" + longBoard + "\n", "rpc.sts.ErrorCameraModelNotSupported",
       "\"model\": \"" + longBoard + "\"", "Camera model (" + longBoard + ") not supported"},
  };
  ASSERT_TRUE(startSystem());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uuid);
    SystemCamera cam(c.uuid);
    ASSERT_TRUE(startCamera(cam, c.file, c.content));

    const int id = ++msgId_;
    struct timespec start;
    monotonicNow(start);
    ASSERT_EQ("", system_.send(rpcRequest("addCamera", id, cam.addPayload(c.uuid))));
    const std::string reply = payloadOf(system_.reply(id, 30000));
    const size_t status = reply.rfind("\"status\": ");
    printf("%s: %s after %llu ms\n", c.uuid, status == std::string::npos ? "no reply" : reply.c_str() + status,
           static_cast<unsigned long long>(elapsedMsSince(start)));
    EXPECT_NE(std::string::npos, reply.find(std::string("\"status\": \"") + c.status + "\"}")) << reply;
    EXPECT_NE(std::string::npos, reply.find(c.member)) << reply;
    if (!c.message.empty()) {
      EXPECT_TRUE(system_.logHas(c.message + ", uuid=" + c.uuid));
      continue;
    }
    // The pings go on through the same output, and the camera is kept.
    const int pings = cam.pings();
    EXPECT_TRUE(qrvntest::waitUntil([&] { return cam.pings() >= pings + 3; }, 15000));
    for (const std::string& lost : system_.notifications("lostCamera"))
      EXPECT_EQ(std::string::npos, lost.find(c.uuid)) << lost;
  }
  EXPECT_FALSE(system_.logHas(kFatal));
}

}  // namespace
