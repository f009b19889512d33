// The three notifications against the simulated controller: exact texts,
// the launch notification's port, and what an undelivered one means. The
// transport's server side listens from the fixed port 10012, so every test
// runs in its own namespaces.
#include "nvr/rpc_link/rpc_notify_jobs.h"

#include <gtest/gtest.h>

#include <string>

#include "nvr/rpc_link/rpc_message.h"
#include "nvr/runtime/common.h"
#include "tests/nvr/rpc_link/rpc_test_loop.h"
#include "tests/sim/sim_controller.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using qrvnsim::SimAnswer;

const std::string kNvrId = "nvr@essid-1";

std::string header(int msgId, const char* target) {
  return "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"nvr@essid-1\", \"msgId\": " + std::to_string(msgId) +
         ", \"inResponseTo\": -1, \"target\": \"" + target + "\"}, \"payload\": ";
}

class NotifyTest : public ::testing::Test {
 protected:
  // Call first in each test, inside the namespaces.
  void start() {
    std::string err;
    port_ = controller_.listen(0, err);
    ASSERT_GT(port_, 0) << err;
    loop_.reset(new qrvntest::RpcTestLoop(&handler_));
    ASSERT_EQ(0, loop_->initResult());
    resetRpcMessageCounter();
  }
  RpcNotifyTarget to() { return RpcNotifyTarget{&loop_->transport(), port_, &kNvrId, false}; }

  qrvntest::RecordingHandler handler_;
  qrvnsim::SimController controller_;
  std::unique_ptr<qrvntest::RpcTestLoop> loop_;
  int port_ = 0;
};

TEST_F(NotifyTest, MessagesAreByteExact) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  // 10012 is free in these namespaces: the launch notification names it.
  EXPECT_EQ(0, RpcJsonActionNotifyPort(to()).run());
  EXPECT_EQ(0, RpcJsonActionNotifyCamLost(to(), "cam-1").run());
  // A 5 x 2 grid with its first and last cells set packs to 0x80 0x40.
  std::vector<uint8_t> cells(10, 0);
  cells[0] = 1;
  cells[9] = 255;
  struct timeval stamp = {5000000000LL, 999999};
  EXPECT_EQ(0, RpcJsonActionNotifyCamMotion(to(), "cam-1", 1, stamp, {{3, 70}, {1, 20}}, cells).run());
  // No zone fired and no cells: empty arrays and an empty grid text.
  EXPECT_EQ(0, RpcJsonActionNotifyCamMotion(to(), "cam-2", 0, {7, 0}, {}, {}).run());

  std::vector<qrvnsim::SimReceived> got = controller_.received();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ(header(0, "nvrConnection") + "{\"portFrom\": 10012}}", got[0].text);
  EXPECT_EQ(header(1, "lostCamera") + "{\"uuid\": \"cam-1\"}}", got[1].text);
  EXPECT_EQ(header(2, "motion") +
                "{\"uuid\": \"cam-1\", \"frontier\": 1, \"stampTvSec\": 5000000000, \"stampTvUsec\": 999999, "
                "\"triggers\": [1, 3], \"triggerVals\": [20, 70], \"motionData\": \"gEA=\"}}",
            got[2].text);
  EXPECT_EQ(header(3, "motion") +
                "{\"uuid\": \"cam-2\", \"frontier\": 0, \"stampTvSec\": 7, \"stampTvUsec\": 0, "
                "\"triggers\": [], \"triggerVals\": [], \"motionData\": \"\"}}",
            got[3].text);
}

TEST_F(NotifyTest, MetaTexts) {
  RpcNotifyTarget to{nullptr, 1, &kNvrId, false};
  EXPECT_EQ("nvrConnection", RpcJsonActionNotifyPort(to).getMeta());
  EXPECT_EQ("lostCamera", RpcJsonActionNotifyCamLost(to, "cam-1").getMeta());
  EXPECT_EQ("motion cam-1", RpcJsonActionNotifyCamMotion(to, "cam-1", 0, {0, 0}, {}, {}).getMeta());
}

// A controller that does not take the launch notification only gets a
// warning; one that does not take a lost camera stops the daemon.
TEST_F(NotifyTest, UndeliveredLaunchWarnsOthersAreFatal) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  controller_.setAnswer(SimAnswer::kText, "x");
  {
    qrvntest::LogCapture capture;
    EXPECT_EQ(0, RpcJsonActionNotifyPort(to()).run());
    std::string log = capture.text();
    EXPECT_NE(std::string::npos,
              log.find("Failed to notify Veyra about my port number, now assuming it knows it anyways\n"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("##E")) << log;
    EXPECT_FALSE(isTerminateSignaled());
  }
  qrvntest::LogCapture capture;
  EXPECT_EQ(-1, RpcJsonActionNotifyCamLost(to(), "cam-1").run());
  EXPECT_NE(std::string::npos, capture.text().find("RPC call failed, request=" + header(1, "lostCamera")))
      << capture.text();
  EXPECT_TRUE(isTerminateSignaled());
}

// Without a server side there is no port to announce: fatal before anything
// is sent. The child is forked while this process runs no other thread (a
// fork beside a running thread can inherit a held allocator lock).
TEST_F(NotifyTest, ClientOnlyTransportIsFatal) {
  qrvntest::TempDir tmp;
  int status = qrvntest::runInChild(
      [] {
        qrvntest::RpcTestLoop loop(nullptr);
        RpcJsonActionNotifyPort job(RpcNotifyTarget{&loop.transport(), 1, &kNvrId, true});
        return job.run() == -1 && isTerminateSignaled() ? 0 : 1;
      },
      tmp.file("out"));
  EXPECT_EQ(0, status);
  const std::string out = qrvntest::readFile(tmp.file("out"));
  EXPECT_NE(std::string::npos, out.find("RPC getPort failure" + std::string(kFatalSuffix))) << out;
  EXPECT_EQ(std::string::npos, out.find(">>> ")) << "nothing sent: " << out;
}

}  // namespace
