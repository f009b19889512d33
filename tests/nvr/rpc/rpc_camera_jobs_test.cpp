// The camera requests end to end: the controller stand-in sends each request
// to the request handler's port, the job runs on WorkQueue1 against NvrApi
// with a simulated Lumo camera and the media server stand-in, and its reply
// is checked byte for byte where the controller stand-in received it.
//
// The media server's port 7777 is fixed and the cameras need their mount
// namespace, so every test runs in private namespaces. One fixture (camera,
// media server, registry, queues, transport) serves each test, which then
// walks a table of requests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "nvr/core/nvr_api.h"
#include "nvr/media/evostream_manager.h"
#include "nvr/rpc/rpc_request_handler.h"
#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/workqueue.h"
#include "tests/nvr/core/core_api_rig.h"
#include "tests/nvr/rpc_link/rpc_test_loop.h"
#include "tests/sim/sim_evostream.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

const std::string kNvrId = qrvntest::kTestNvrId;
const std::string kTag = qrvntest::kTestSetupName;
const int kReplyBudgetMs = 30000;

// The transport is made before the handler that needs it: requests go
// through this forwarder, which refuses them until the handler is set.
class ForwardingHandler : public IRPCRequestHandler {
 public:
  int handleRequest(const std::string& request, std::string& answer) override {
    IRPCRequestHandler* target = target_.load();
    return target ? target->handleRequest(request, answer) : -1;
  }
  void setTarget(IRPCRequestHandler* target) { target_.store(target); }

 private:
  std::atomic<IRPCRequestHandler*> target_{nullptr};
};

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  AutoFd fd(socket(AF_INET, SOCK_STREAM, 0));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  return ntohs(addr.sin_port);
}

// One request of a table and what must come of it.
struct Exchange {
  std::string target;
  std::string payload;
  std::string reply;      // the expected reply payload; "" for no reply
  std::string noReplyLog; // with no reply: the job's error line that shows it ran
};

// The recorder core's rig (media server stand-in, NvrApi on WorkQueue1, one
// simulated camera) with the request handler on a transport of its own,
// whose replies go to this test's controller stand-in.
class CameraJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qrvntest::inPrivateNamespaces()) return;
    rig_.reset(new qrvntest::NvrApiRig(1));
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    std::string err;
    controllerPort_ = controller_.listen(0, err);
    ASSERT_GT(controllerPort_, 0) << err;
    loop_.reset(new qrvntest::RpcTestLoop(&forwarder_, RPCTransport::kFirstPort, true));
    ASSERT_EQ(0, loop_->initResult());
    bool ok = false;
    queue2_.reset(new WorkQueue(1, ok));
    ASSERT_TRUE(ok);
    handler_.reset(new RPCJSONRequestHandler(&loop_->transport(), &rig_->queue(), queue2_.get(), nullptr,
                                             &rig_->api(), &rig_->evo(), controllerPort_, kNvrId, kTag,
                                             qrvntest::kTestWebPort, true, false));
    forwarder_.setTarget(handler_.get());
  }

  // The jobs still running use this transport: the queues stop first.
  void TearDown() override {
    forwarder_.setTarget(nullptr);
    if (!rig_) return;
    EXPECT_EQ(0, rig_->queue().terminate(10000));
    if (queue2_) {
      EXPECT_EQ(0, queue2_->terminate(10000));
    }
    const std::string log = rig_->log();
    EXPECT_EQ(std::string::npos, log.find(camera().camera.password())) << "a camera password was logged";
    EXPECT_EQ(std::string::npos, log.find("s3cretRtsp")) << "an RTSP password was logged";
  }

  qrvntest::LumoTestCamera& camera() { return rig_->camera(0); }

  // Sends one request with the next message id; gives the synchronous answer.
  std::string send(const std::string& target, const std::string& payload) {
    ++msgId_;
    std::string answer, err;
    if (qrvnsim::SimController::request(loop_->port(), qrvnsim::rpcRequest(target, msgId_, payload), answer, err) != 0)
      return "no answer: " + err;
    return answer;
  }

  // The reply to the last request as "<target> <payload>", "" when none
  // came within the budget.
  std::string replyTo(const std::string& target) {
    const std::string head = "\"inResponseTo\": " + std::to_string(msgId_) + ", \"target\": \"" + target + "\"}";
    std::string found;
    qrvntest::waitUntil(
        [&] {
          for (const qrvnsim::SimReceived& r : controller_.received()) {
            if (r.text.find(head) != std::string::npos) found = r.text;
          }
          return !found.empty();
        },
        kReplyBudgetMs);
    return found;
  }

  // Sends the request; expects "" as the answer and the reply (or the
  // log line of a job that replies nothing). Gives the reply's payload.
  std::string exchange(const Exchange& e) {
    // The payload may hold a password: the trace names the request only.
    SCOPED_TRACE(e.target + " #" + std::to_string(msgId_ + 1));
    const size_t before = controller_.receivedCount();
    EXPECT_EQ("", send(e.target, e.payload));
    if (e.reply.empty()) {
      EXPECT_TRUE(qrvntest::waitUntil([&] { return rig_->log().find(e.noReplyLog) != std::string::npos; },
                                      kReplyBudgetMs))
          << e.noReplyLog;
      EXPECT_EQ(before, controller_.receivedCount()) << controller_.received().back().text;
      return "";
    }
    const std::string text = replyTo(e.target);
    const std::string expected = "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"" + kNvrId +
                                 "\", \"msgId\": #, \"inResponseTo\": " + std::to_string(msgId_) +
                                 ", \"target\": \"" + e.target + "\"}, \"payload\": " + e.reply + "}";
    EXPECT_EQ(expected, std::regex_replace(text, std::regex("\"msgId\": [0-9]+"), "\"msgId\": #"));
    return text;
  }
  void exchangeAll(const std::vector<Exchange>& table) {
    for (const Exchange& e : table) exchange(e);
  }

  std::string addPayload(const std::string& uuid, int port, const std::string& pass) {
    return "{\"uuid\": \"" + uuid + "\", \"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
           ", \"user\": \"" + camera().camera.user() + "\", \"pass\": \"" + pass + "\"}";
  }
  // The "addCamera" reply of the healthy camera.
  std::string addedReply(const std::string& uuid) {
    return "{\"uuid\": \"" + uuid + "\", \"publicKey\": \"" + camera().camera.hostKeyMd5() +
           "\", \"model\": \"Lumo\", \"firmware\": \"" + qrvnsim::kLumoVersion + "\", \"build\": 17000, \"mac\": \"00:11:22:33:44:55\", "
           "\"mvWidth\": 32, \"mvHeight\": 18, \"nvrIpSeenByCam\": \"127.0.0.1\", \"ntpProbeStatus\": "
           "\"ntp.sts.ok\", \"status\": \"rpc.sts.ok\"}";
  }
  void addCamera(const std::string& uuid) {
    exchange({"addCamera", addPayload(uuid, camera().camera.port(), camera().camera.password()), addedReply(uuid), ""});
  }

  std::unique_ptr<qrvntest::NvrApiRig> rig_;
  qrvnsim::SimController controller_;
  int controllerPort_ = 0;
  ForwardingHandler forwarder_;
  std::unique_ptr<qrvntest::RpcTestLoop> loop_;
  std::unique_ptr<WorkQueue> queue2_;
  std::unique_ptr<RPCJSONRequestHandler> handler_;
  int msgId_ = 100;
};

const char kNotManaged[] = "rpc.sts.ErrorCameraNotManagedByThisNvr";

std::string uuidStatus(const std::string& uuid, const std::string& status) {
  return "{\"uuid\": \"" + uuid + "\", \"status\": \"" + status + "\"}";
}

// Every target against one managed camera, an unknown one and failing adds.
TEST_F(CameraJobsTest, RepliesOfEveryTarget) {
  QRVN_IN_PRIVATE_NAMESPACES();
  exchange({"listCameras", "{}", "[]", ""});
  addCamera("cam-1");
  const std::string jpeg = rig_->dir() + "/snap.jpeg";
  const std::string supp = rig_->dir() + "/support.tgz";
  exchangeAll({
      {"listCameras", "{}", "[{\"uuid\": \"cam-1\", \"host\": \"127.0.0.1\"}]", ""},
      {"addCamera", addPayload("cam-1", camera().camera.port(), camera().camera.password()),
       "{\"uuid\": \"cam-1\", \"publicKey\": \"\", \"model\": \"\", \"firmware\": \"\", \"build\": -1, \"mac\": \"\", "
       "\"mvWidth\": -1, \"mvHeight\": -1, \"nvrIpSeenByCam\": \"\", \"ntpProbeStatus\": \"\", \"status\": "
       "\"rpc.sts.ErrorCameraAlreadyManagedByThisNvr\"}",
       ""},
      {"addCamera", addPayload("cam-2", camera().camera.port(), "wrong"),
       "{\"uuid\": \"cam-2\", \"publicKey\": \"" + camera().camera.hostKeyMd5() +
           "\", \"model\": \"\", \"firmware\": \"\", \"build\": -1, \"mac\": \"\", \"mvWidth\": -1, \"mvHeight\": -1, "
           "\"nvrIpSeenByCam\": \"127.0.0.1\", \"ntpProbeStatus\": \"\", \"status\": \"rpc.sts.ErrorSshAuth\"}",
       ""},
      {"addCamera", addPayload("cam-3", closedPort(), "x"),
       "{\"uuid\": \"cam-3\", \"publicKey\": \"\", \"model\": \"\", \"firmware\": \"\", \"build\": -1, \"mac\": \"\", "
       "\"mvWidth\": -1, \"mvHeight\": -1, \"nvrIpSeenByCam\": \"\", \"ntpProbeStatus\": \"\", \"status\": "
       "\"rpc.sts.ErrorSshConn\"}",
       ""},
      {"removeCamera", "{\"uuid\": \"nope\"}", uuidStatus("nope", kNotManaged), ""},
      {"camStat", "{\"uuid\": \"nope\"}", "", "Could not get camera stats, uuid=nope"},
      {"getCameraMotion", "{\"uuid\": \"nope\"}", "", "Could not read camera motion, uuid=nope"},
      {"rebootCamera", "{\"uuid\": \"nope\"}", "", "Could not reboot camera, uuid=nope"},
      {"jpeg", "{\"uuid\": \"nope\", \"saveTo\": \"" + jpeg + "\", \"resolution\": 0}", uuidStatus("nope", kNotManaged),
       ""},
      {"supp", "{\"uuid\": \"nope\", \"saveTo\": \"" + supp + "\"}", uuidStatus("nope", kNotManaged), ""},
      {"updateFw", "{\"uuid\": \"nope\", \"file\": \"/nonexistent\"}", uuidStatus("nope", kNotManaged), ""},
      {"cameraConfigFile", "{\"uuid\": \"nope\", \"videoBrightness\": 60}", uuidStatus("nope", kNotManaged), ""},
      {"jpeg", "{\"uuid\": \"cam-1\", \"saveTo\": \"" + jpeg + "\", \"resolution\": 2}", uuidStatus("cam-1", "rpc.sts.ok"),
       ""},
      {"supp", "{\"uuid\": \"cam-1\", \"saveTo\": \"" + supp + "\"}", uuidStatus("cam-1", "rpc.sts.ok"), ""},
      {"liveFeed", "{\"uuid\": \"cam-1\", \"resolution\": 0, \"cmd\": \"open\", \"hlsNeeded\": 1}",
       "{\"feedName\": \"cam-1_live_0\", \"status\": \"rpc.sts.ok\"}", ""},
      {"liveFeed", "{\"uuid\": \"cam-1\", \"resolution\": 4, \"cmd\": \"open\", \"hlsNeeded\": 1}",
       "{\"feedName\": \"\", \"status\": \"rpc.sts.ErrorEvostream\"}", ""},
      {"liveFeed", "{\"uuid\": \"nope\", \"resolution\": 0, \"cmd\": \"open\", \"hlsNeeded\": 0}",
       "{\"feedName\": \"\", \"status\": \"rpc.sts.ErrorEvostream\"}", ""},
  });
  // The snapshot and the bundle are the camera's files, stored at "saveTo".
  const std::string snapshot = qrvntest::readFile(jpeg);
  EXPECT_EQ(0u, snapshot.find("\xff\xd8\xff\xe0 lumo snapshot ")) << snapshot;
  EXPECT_FALSE(qrvntest::readFile(supp).empty());
  // Live HLS runs at the media server until closed; "OPEN" is no "open".
  EXPECT_EQ((std::vector<std::string>{"pull cam-1_live_0", "hls cam-1_live_0"}), qrvntest::simEvostreamActions());
  exchange({"liveFeed", "{\"uuid\": \"cam-1\", \"resolution\": 0, \"cmd\": \"OPEN\", \"hlsNeeded\": 1}",
            "{\"feedName\": \"\", \"status\": \"rpc.sts.ok\"}", ""});
  EXPECT_EQ(0, qrvntest::simEvostreamConfigCount()) << "the live HLS and its pull are gone";

  exchange({"camStat", "{\"uuid\": \"cam-1\"}",
            "{\"uuid\": \"cam-1\", \"cpuUsage\": 0, \"memUsage\": 75, \"rxBytes\": 0, \"txBytes\": 0, "
            "\"downBps\": 0, \"upBps\": 0}",
            ""});
  // The latest grid of 32 x 18 cells: 72 bytes, 96 Base64 characters; no
  // zones fired with motion analysis off.
  EXPECT_EQ("", send("getCameraMotion", "{\"uuid\": \"cam-1\"}"));
  EXPECT_TRUE(std::regex_match(replyTo("getCameraMotion"),
                               std::regex(".*\"payload\": \\{\"uuid\": \"cam-1\", \"motionData\": \"[A-Za-z0-9+/]{96}\", "
                                          "\"stampTvSec\": [0-9]{10}, \"stampTvUsec\": [0-9]{1,6}, \"triggers\": \\[\\], "
                                          "\"triggerVals\": \\[\\]\\}\\}")));
  EXPECT_FALSE(isTerminateSignaled());
}

// The successful "cameraConfigFile" reply: the writable parameters in name
// order with the camera's values, the request's among them.
std::string configReply(const std::string& devName, int hue, const std::string& rtspPass) {
  return "{\"uuid\": \"cam-1\", \"status\": \"rpc.sts.ok\", \"audioVolume\": 50, \"devName\": \"" + devName +
         "\", \"devTimezone\": \"GMT\", \"ntpServer\": \"127.0.0.1\", \"osdText\": \"\", \"videoBitrate\": 2048, "
         "\"videoBrightness\": 60, \"videoContrast\": 50, \"videoDenoise\": 50, \"videoFlip\": 0, "
         "\"videoFrameRate\": 25, \"videoGamma\": 0, \"videoHue\": " + std::to_string(hue) +
         ", \"videoMirror\": 0, \"videoPowerFreq\": 60, " + rtspPass +
         "\"videoRtspPort\": 554, \"videoSaturation\": 50, \"videoSharpness\": 50}";
}

// "cameraConfigFile" changes the camera's configuration file and answers
// with every writable parameter; a refused value changes nothing.
TEST_F(CameraJobsTest, ConfigurationFileChangesAndAnswers) {
  QRVN_IN_PRIVATE_NAMESPACES();
  addCamera("cam-1");
  const std::string config = "/tmp/system.cfg";
  exchange({"cameraConfigFile",
            "{\"uuid\": \"cam-1\", \"videoBrightness\": 60, \"devName\": \"Door\", \"writeToFlash\": 1}",
            configReply("Door", 50, ""), ""});
  std::string changed = camera().camera.readFile(config);
  EXPECT_NE(std::string::npos, changed.find("\nvideo.brightness=60\n")) << changed;
  EXPECT_NE(std::string::npos, changed.find("\nresolv.host.1.name=Door\n")) << changed;
  EXPECT_EQ(changed, camera().camera.readFile("/var/flash/system.cfg"));

  // A value outside its range, then one beyond 32 bits (refused by the
  // handler: "err" and no reply); neither reaches the camera.
  exchange({"cameraConfigFile", "{\"uuid\": \"cam-1\", \"videoBrightness\": 101}", uuidStatus("cam-1", "rpc.sts.ErrorConfig"), ""});
  EXPECT_EQ("err", send("cameraConfigFile", "{\"uuid\": \"cam-1\", \"videoBrightness\": 4294967356}"));
  EXPECT_NE(std::string::npos, rig_->log().find("JSON RPC cameraConfigFile::videoBrightness invalid"));
  // Its low 32 bits would be 60: the one value the file holds already.
  EXPECT_EQ(changed, camera().camera.readFile(config));

  // A camera text that is no UTF-8 comes back cleaned; the RTSP password
  // of a request is never logged (checked at tear-down).
  std::string broken = changed;
  broken.replace(broken.find("=Door\n"), 6, "=Door\xff\n");
  ASSERT_TRUE(camera().camera.writeFile(config, broken));
  exchange({"cameraConfigFile", "{\"uuid\": \"cam-1\", \"videoHue\": 40, \"videoRtspAuthPass\": \"s3cretRtsp\"}",
            configReply("Door\xef\xbf\xbd", 40, "\"videoRtspAuthPass\": \"s3cretRtsp\", "), ""});
  EXPECT_FALSE(isTerminateSignaled());
}

// "setRecordingParams": each status of the table, nothing applied from a
// request with an invalid zone, and the recording at the media server.
TEST_F(CameraJobsTest, RecordingParameters) {
  QRVN_IN_PRIVATE_NAMESPACES();
  addCamera("cam-1");
  const std::string rec = "{\"enabled\": true, \"path\": \"" + rig_->dir() +
                          "/rec\", \"resolution\": 1, \"chunkLenSec\": 60, \"playlistType\": \"rolling\", "
                          "\"playlistLength\": 10, \"playlistRetention\": 20}";
  std::string shortChunks = rec;
  shortChunks.replace(shortChunks.find("\"chunkLenSec\": 60"), 17, "\"chunkLenSec\": 4");
  // 32 x 18 cells: 72 bytes of mask, the first cell set.
  const std::string bits = "gA" + std::string(94, 'A');
  const std::string zones = "[{\"zid\": 0, \"sensitivity\": 30}, {\"zid\": 1, \"sensitivity\": 100, \"bits\": \"" +
                            bits + "\"}]";
  const std::string ok = uuidStatus("cam-1", "rpc.sts.ok");
  const std::string fmt = uuidStatus("cam-1", "rpc.sts.ErrorJsonRpcFmt");
  exchangeAll({
      {"setRecordingParams", "{\"uuid\": \"cam-1\"}", ok, ""},
      {"setRecordingParams", "{\"uuid\": \"cam-1\", \"recFullTime\": " + rec + ", \"zones\": [{\"zid\": 2, "
       "\"sensitivity\": 5, \"bits\": \"gA==\"}, {\"zid\": 2, \"sensitivity\": 5, \"bits\": \"gA==\"}]}",
       fmt, ""},
  });
  EXPECT_EQ(0, qrvntest::simEvostreamConfigCount()) << "nothing applied";
  exchangeAll({
      {"setRecordingParams", "{\"uuid\": \"cam-1\", \"recFullTime\": " + rec + ", \"notifyMotion\": 1, \"zones\": " +
       zones + "}", ok, ""},
  });
  // The chunked recording of channel 1: HLS into the folder.
  EXPECT_EQ((std::vector<std::string>{"pull cam-1_live_1", "hls cam-1_live_1"}), qrvntest::simEvostreamActions());
  const std::vector<std::string> calls = qrvntest::simEvostreamCalls("createHlsStream");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("createHlsStream localStreamNames=cam-1_live_1 targetFolder=" + rig_->dir() +
                "/rec keepAlive=1 overwriteDestination=1 staleRetentionCount=20 cleanupDestination=0 groupName=_ "
                "playlistType=rolling playlistLength=10 chunkLength=60 chunkOnIdr=1",
            calls[0]);
  exchangeAll({
      {"setRecordingParams", "{\"uuid\": \"cam-1\", \"recFullTime\": {\"enabled\": 1}}", fmt, ""},
      {"setRecordingParams", "{\"uuid\": \"cam-1\", \"notifyMotion\": true, \"zones\": \"zones\"}", ok, ""},
      {"setRecordingParams", "{\"uuid\": \"cam-1\", \"zones\": [{\"zid\": 0, \"sensitivity\": 101}]}", fmt, ""},
      {"setRecordingParams", "{\"uuid\": \"cam-1\", \"zones\": [{\"zid\": 3, \"sensitivity\": 5, \"bits\": \"gEA=\"}]}",
       uuidStatus("cam-1", "rpc.sts.ErrorUnspecified"), ""},
      {"setRecordingParams", "{\"uuid\": \"cam-1\", \"recFullTime\": " + shortChunks + "}",
       uuidStatus("cam-1", "rpc.sts.ErrorUnspecified"), ""},
      {"setRecordingParams", "{\"uuid\": \"nope\", \"recFullTime\": " + rec + "}", uuidStatus("nope", kNotManaged),
       ""},
      {"setRecordingParams", "{\"uuid\": \"nope\", \"notifyMotion\": 0}", uuidStatus("nope", "rpc.sts.ErrorUnspecified"),
       ""},
      {"setRecordingParams", "{\"uuid\": \"nope\", \"zones\": " + zones + "}",
       uuidStatus("nope", "rpc.sts.ErrorUnspecified"), ""},
  });
  // The media server refuses the recording of new settings.
  ASSERT_TRUE(qrvntest::simEvostreamFail("createHlsStream", "missing"));
  std::string moved = rec;
  moved.replace(moved.find("/rec\""), 5, "/rec2\"");
  exchange({"setRecordingParams", "{\"uuid\": \"cam-1\", \"recFullTime\": " + moved + "}",
            uuidStatus("cam-1", "rpc.sts.ErrorEvostream"), ""});
  EXPECT_FALSE(isTerminateSignaled());
}

// Firmware, reboot, removal, a camera whose model is no UTF-8, and "quit".
TEST_F(CameraJobsTest, FirmwareRebootRemovalAndQuit) {
  QRVN_IN_PRIVATE_NAMESPACES();
  addCamera("cam-1");
  const std::string image = "SIMFWIMG" + std::string(1 << 20, 'x') + "SIMFWEND";
  const std::string file = rig_->dir() + "/fw.bin";
  ASSERT_TRUE(qrvntest::writeFile(file, image));
  exchange({"updateFw", "{\"uuid\": \"cam-1\", \"file\": \"" + file + "\"}", uuidStatus("cam-1", "rpc.sts.ok"), ""});
  EXPECT_TRUE(camera().camera.readFile("/tmp/flashed.bin") == image);
  EXPECT_EQ("reboot\n", camera().camera.readFile("/tmp/sim_reboots"));
  exchangeAll({
      {"jpeg", "{\"uuid\": \"cam-1\", \"saveTo\": \"" + rig_->dir() + "/x.jpeg\", \"resolution\": 0}",
       uuidStatus("cam-1", "rpc.sts.ErrorCameraRebooting"), ""},
      {"rebootCamera", "{\"uuid\": \"cam-1\"}", "", "Could not reboot camera, uuid=cam-1"},
      {"removeCamera", "{\"uuid\": \"cam-1\"}", uuidStatus("cam-1", "rpc.sts.ok"), ""},
      {"listCameras", "{}", "[]", ""},
  });
  // The removed camera's sessions are closed: only the SSH listener is left.
  EXPECT_TRUE(qrvntest::waitUntil([&] { return camera().camera.processes().size() == 1; }, 10000));

  // A board name that is no UTF-8: the reply carries it cleaned, and the
  // daemon runs on.
  const std::string board = camera().camera.readFile("/etc/board.info");
  std::string broken = board;
  broken.replace(broken.find("=Lumo\n"), 6, "=Lu\xffmo\n");
  ASSERT_TRUE(camera().camera.writeFile("/etc/board.info", broken, 0644, false));
  exchange({"addCamera", addPayload("cam-9", camera().camera.port(), camera().camera.password()),
            "{\"uuid\": \"cam-9\", \"publicKey\": \"" + camera().camera.hostKeyMd5() +
                "\", \"model\": \"Lu\xef\xbf\xbdmo\", \"firmware\": \"" + qrvnsim::kLumoVersion +
                "\", \"build\": 17000, \"mac\": \"00:11:22:33:44:55\", \"mvWidth\": -1, \"mvHeight\": -1, "
                "\"nvrIpSeenByCam\": \"127.0.0.1\", \"ntpProbeStatus\": \"\", \"status\": "
                "\"rpc.sts.ErrorCameraModelNotSupported\"}",
            ""});
  ASSERT_TRUE(camera().camera.writeFile("/etc/board.info", board, 0644, false));

  // A camera held by another NVR whose name is no UTF-8: the status names
  // it cleaned, and the daemon runs on.
  ASSERT_TRUE(camera().camera.setSwitch("vy2mgr_answer", "nvr@oth\xffr\nOther\nhttps://10.0.0.9:8443\n"));
  exchange({"addCamera", addPayload("cam-8", camera().camera.port(), camera().camera.password()),
            "{\"uuid\": \"cam-8\", \"publicKey\": \"" + camera().camera.hostKeyMd5() + "\", \"model\": \"Lumo\", "
                "\"firmware\": \"" + qrvnsim::kLumoVersion +
                "\", \"build\": 17000, \"mac\": \"00:11:22:33:44:55\", \"mvWidth\": -1, \"mvHeight\": -1, "
                "\"nvrIpSeenByCam\": \"127.0.0.1\", \"ntpProbeStatus\": \"\", \"status\": "
                "\"rpc.sts.ErrorCameraAlreadyManagedByOtherNvr {nvr@oth\xef\xbf\xbdr} {Other} {https://10.0.0.9:8443}\"}",
            ""});
  ASSERT_TRUE(camera().camera.clearSwitch("vy2mgr_answer"));

  // "quit" releases every camera and replies nothing; later requests are
  // turned away.
  addCamera("cam-1");
  const size_t replies = controller_.receivedCount();
  EXPECT_EQ("", send("quit", "{}"));
  EXPECT_TRUE(qrvntest::waitUntil([&] { return camera().camera.processes().size() == 1; }, 10000));
  std::string list;
  EXPECT_EQ(0, rig_->api().listCameras(list));
  EXPECT_EQ("[]", list);
  EXPECT_EQ("NVR is now prepared to terminate, new requests are rejected", send("listCameras", "{}"));
  EXPECT_EQ(replies, controller_.receivedCount());
  EXPECT_FALSE(isTerminateSignaled());
}

}  // namespace
