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
#include "tests/nvr/rpc/rpc_test_loop.h"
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
    const std::string text = "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"controller\", \"msgId\": " +
                             std::to_string(msgId_) + ", \"inResponseTo\": -1, \"target\": \"" + target +
                             "\"}, \"payload\": " + payload + "}";
    std::string answer, err;
    if (qrvnsim::SimController::request(loop_->port(), text, answer, err) != 0) return "no answer: " + err;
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

}  // namespace
