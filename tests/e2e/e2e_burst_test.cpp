// A burst of controller requests against the delivered daemon managing one
// simulated camera. Its eight clients keep about two and a half cores busy
// for up to a minute, so ctest runs it alone: beside other tests it would
// stretch their time bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_system.h"
#include "tests/sim/text_peer.h"
#include "tests/support/test_support.h"

namespace {

using qrvne2e::kFatal;
using qrvne2e::payloadOf;
using qrvne2e::rpcRequest;
using qrvne2e::SystemCamera;

// A burst of controller requests does not stop the daemon: eight clients
// send requests back to back while a camera is managed, each request's job
// holding its worker for about a second ("runDiscoverClient", or adds of a
// camera whose host hangs up after a second). The requests fill WorkQueue1
// up to the places kept for the daemon's own jobs (the camera's ping, the
// media server's keep-alive) and the surplus is answered "err". The burst
// lasts until a ping of the camera has come through the full queue, and a
// while after, when the next tick queued the next ping into it: the daemon
// runs on, the camera is never given up, and "ping" is answered at once
// after the burst.
struct BurstCase {
  const char* name;
  const char* target;
};

void PrintTo(const BurstCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestBurstTest : public ::testing::TestWithParam<BurstCase> {};

TEST_P(RequestBurstTest, LeavesTheCameraManaged) {
  const BurstCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // Each discovery request makes the daemon fork. Under ASan a fork of its
  // forty threads stalls them all for so long that the requests never fill
  // the queue; the adds show the burst under ASan.
  if (std::string(c.target) == "runDiscoverClient") GTEST_SKIP() << "forks too slow under ASan";
#endif
  QRVN_IN_PRIVATE_NAMESPACES();
  SystemCamera cam("burstcam");
  std::string err;
  ASSERT_EQ(0, cam.start(false, err)) << err;
  // The cameras of the adds: a host that hangs up a second after each
  // connection.
  qrvnsim::TextPeer hangsUp("", qrvnsim::TextPeer::kOnceThenClose, 600000, 1000);
  ASSERT_GT(hangsUp.port(), 0);
  qrvntest::TempDir tmp;
  qrvne2e::RunningSystem system(tmp.path());
  ASSERT_EQ(0, system.start(qrvne2e::SystemOptions(), err)) << err;
  // The discovery tool beside the daemon takes a second instead of its five.
  const std::string tool = system.dir() + "/app/qrvn.discover";
  ASSERT_EQ(0, unlink(tool.c_str()));
  ASSERT_TRUE(qrvntest::writeFile(tool, "#!/bin/sh\nsleep 1\necho '{\"devices\": []}'\n"));
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  EXPECT_EQ("", system.send(rpcRequest("addCamera", 1, cam.addPayload("cam-burst"))));
  const std::string added = payloadOf(system.reply(1, 30000));
  ASSERT_NE(std::string::npos, added.find("\"status\": \"rpc.sts.ok\"}")) << added << system.log();
  const std::string payload =
      std::string(c.target) == "addCamera"
          ? "{\"uuid\": \"cam-gone\", \"host\": \"127.0.0.1\", \"port\": " + std::to_string(hangsUp.port()) +
                ", \"user\": \"u\", \"pass\": \"p\"}"
          : "";

  std::atomic<int> accepted{0}, refused{0};
  std::atomic<bool> stop{false}, unanswered{false};
  std::vector<std::thread> clients;
  for (int client = 0; client < 8; ++client) {
    clients.emplace_back([&, client] {
      for (int msgId = 1000000 * (client + 1); !stop; ++msgId) {
        const std::string answer = system.send(rpcRequest(c.target, msgId, payload));
        if (answer == "") {
          ++accepted;
        } else if (answer == "err") {
          ++refused;
        } else {
          unanswered = true;  // the daemon is gone, or stopped answering
          stop = true;
        }
      }
    });
  }
  // From the first "err" on the queue stays full: the next ping that ends
  // lets its timer's next tick (200 ms on) queue one into the full queue,
  // which a daemon without the kept places refuses, and stops.
  const bool full = qrvntest::waitUntil([&] { return refused > 0 || stop; }, 60000);
  const int pingsWhenFull = cam.pings();
  const bool pinged = full && qrvntest::waitUntil([&] { return cam.pings() > pingsWhenFull || stop; }, 120000);
  EXPECT_FALSE(qrvntest::waitUntil([&] { return stop || !system.running(); }, 3000)) << "stopped after the ping";
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(full) << accepted << " requests accepted, none refused";
  EXPECT_TRUE(pinged) << "pings: " << pingsWhenFull << " when full, " << cam.pings() << " now";
  EXPECT_FALSE(unanswered.load());
  EXPECT_TRUE(system.running());
  EXPECT_GT(refused.load(), 0);
  const auto pingSent = std::chrono::steady_clock::now();
  EXPECT_EQ("", system.send(rpcRequest("ping", 2)));
  EXPECT_LT(std::chrono::steady_clock::now() - pingSent, std::chrono::seconds(1));
  EXPECT_TRUE(system.notifications("lostCamera").empty());
  EXPECT_TRUE(system.logHas("Work queue is full up to its reserve, failed to enqueue meta="));
  const std::string log = system.log();
  const size_t fatal = log.find(kFatal);
  const size_t line = log.rfind('\n', fatal) + 1;
  EXPECT_EQ(std::string::npos, fatal) << log.substr(line, log.find('\n', fatal) - line);
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestBurstTest,
                         ::testing::Values(BurstCase{"Discovery", "runDiscoverClient"},
                                           BurstCase{"AddsOfUnreachableCameras", "addCamera"}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) { return info.param.name; });

}  // namespace
