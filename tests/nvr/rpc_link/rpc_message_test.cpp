// Building and sending the daemon's messages: the exact text, the message
// counter, and what an undelivered message means, against the simulated
// controller.
#include "nvr/rpc_link/rpc_message.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nvr/runtime/auto_json.h"
#include "nvr/runtime/common.h"
#include "tests/nvr/rpc_link/rpc_test_loop.h"
#include "tests/sim/sim_controller.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using qrvnsim::SimAnswer;
using qrvntest::LogCapture;
using qrvntest::RpcTestLoop;

const std::string kNvrId = "nvr@essid-1";

class RpcMessageTest : public qrvntest::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    resetRpcMessageCounter();
  }
};

// The launch notification first (message 0), then a list reply.
TEST_F(RpcMessageTest, MessagesAreByteExactAndCounted) {
  AutoJson port(json_pack("{s:i}", "portFrom", 10013));
  ASSERT_EQ(0, sendRpcMessage(loop_.transport(), port_, kNvrId, kRpcNotInResponse, "nvrConnection",
                              port.get(), false, RpcUndelivered::kReport));
  // A list reply's payload is an array; UTF-8 goes out as it is.
  AutoJson list(json_pack("[{s:s}]", "name", "caméra"));
  ASSERT_EQ(0, sendRpcMessage(loop_.transport(), port_, kNvrId, 41, "listCameras", list.get(), false));
  ASSERT_EQ(2u, controller_.receivedCount());
  EXPECT_EQ(
      "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"nvr@essid-1\", \"msgId\": 0, "
      "\"inResponseTo\": -1, \"target\": \"nvrConnection\"}, \"payload\": {\"portFrom\": 10013}}",
      controller_.received()[0].text);
  EXPECT_EQ(
      "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"nvr@essid-1\", \"msgId\": 1, "
      "\"inResponseTo\": 41, \"target\": \"listCameras\"}, \"payload\": [{\"name\": \"caméra\"}]}",
      controller_.received()[1].text);
}

TEST(RpcMessageCounterTest, ConcurrentSendersNeverShareAnId) {
  resetRpcMessageCounter();
  const int kThreads = 8;
  const int kEach = 1000;
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(nextRpcMessageId());
    });
  for (auto& th : threads) th.join();
  std::set<int> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
  EXPECT_EQ(0, *all.begin());
  EXPECT_EQ(kThreads * kEach - 1, *all.rbegin());
}

// ---- Undelivered messages ----
// The fatal paths set the process-wide terminate flag, so each case runs in
// a child with its own loop and its own simulated controller. The child is
// forked from this test's thread before any other thread exists here (a fork
// beside a thread that is starting can inherit a held lock).

struct UndeliveredCase {
  const char* name;
  SimAnswer answer;
  bool listening;
  RpcUndelivered mode;
  int result;
  const char* logged;  // null: nothing about the failure is logged
};

void PrintTo(const UndeliveredCase& c, std::ostream* os) { *os << c.name; }

const UndeliveredCase kUndelivered[] = {
    {"NonEmptyAnswerIsFatal", SimAnswer::kText, true, RpcUndelivered::kFatal, -1,
     ", res=0, response=x ALL THREADS SIGNALED TO TERMINATE"},
    {"NoControllerIsFatal", SimAnswer::kEmpty, false, RpcUndelivered::kFatal, -1,
     ", res=111, response= ALL THREADS SIGNALED TO TERMINATE"},
    {"LaunchNotificationOnlyReports", SimAnswer::kText, true, RpcUndelivered::kReport, 1, nullptr},
};

class RpcUndeliveredTest : public ::testing::TestWithParam<UndeliveredCase> {};

TEST_P(RpcUndeliveredTest, ResultAndReport) {
  const UndeliveredCase& c = GetParam();
  qrvntest::TempDir tmp;
  const std::string out = tmp.file("out");
  int status = qrvntest::runInChild(
      [&c] {
        qrvnsim::SimController controller;
        std::string err;
        int port = controller.listen(0, err);
        if (port <= 0) return 12;
        controller.setAnswer(c.answer, "x");
        if (!c.listening) controller.stopListening(port);
        RpcTestLoop loop(nullptr);
        resetRpcMessageCounter();
        AutoJson payload(json_pack("{s:s, s:s}", "uuid", "u1", "videoRtspAuthPass", "rtsp-secret"));
        int rc = sendRpcMessage(loop.transport(), port, kNvrId, 7, "cameraConfigFile", payload.get(),
                                false, c.mode);
        if (rc != c.result) return 10;
        return isTerminateSignaled() == (c.logged != nullptr) ? 0 : 11;
      },
      out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::string text = qrvntest::readFile(out);
  EXPECT_EQ(std::string::npos, text.find("rtsp-secret")) << text;
  if (c.logged) {
    EXPECT_NE(std::string::npos, text.find("RPC call failed, request={\"header\": {")) << text;
    EXPECT_NE(std::string::npos, text.find("\"payload\": {\"uuid\": \"u1\", \"videoRtspAuthPass\": \"***\"}"))
        << text;
    EXPECT_NE(std::string::npos, text.find(c.logged)) << text;
  } else {
    EXPECT_EQ(std::string::npos, text.find("RPC call failed")) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RpcUndeliveredTest, ::testing::ValuesIn(kUndelivered),
                         [](const ::testing::TestParamInfo<UndeliveredCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RpcMessageBuildTest, PayloadThatCannotBePackedIsFatalAndNothingIsSent) {
  qrvntest::TempDir tmp;
  const std::string out = tmp.file("out");
  int status = qrvntest::runInChild(
      [] {
        qrvnsim::SimController controller;
        std::string err;
        int port = controller.listen(0, err);
        if (port <= 0) return 12;
        RpcTestLoop loop(nullptr);
        int rc = sendRpcMessage(loop.transport(), port, kNvrId, 1, "sysStat", nullptr, false);
        if (controller.receivedCount() != 0) return 13;
        return rc == -1 && isTerminateSignaled() ? 0 : 1;
      },
      out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos,
            qrvntest::readFile(out).find("libjansson (JSON parser) failure ALL THREADS SIGNALED TO TERMINATE"));
}

}  // namespace
