// qrvn.nvr against hostile local peers of its RPC port: connections held
// open by a slow drip up to the descriptor limit, huge requests, and
// processes of other users. The daemon runs as a child in private namespaces
// with the simulated controller at its -portJava port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "nvr/rpc_link/rpc_transport.h"
#include "nvr/runtime/common.h"
#include "tests/nvr/daemon_fixture.h"
#include "tests/sim/sim_controller.h"
#include "tests/sim/sim_drip_peers.h"
#include "tests/support/test_support.h"

namespace {

using daemontest::RunningDaemonTest;
using daemontest::Words;
using qrvnsim::rpcRequest;
using qrvnsim::SimClientConnection;
using qrvnsim::simFrameHeader;
using qrvntest::waitUntil;

const int kRpcPort = RPCTransport::kFirstPort;
const uid_t kNobody = 65534;
const uid_t kOtherUser = 65533;

// The daemon's console from offset on.
std::string logSince(const daemontest::Daemon& daemon, size_t offset) {
  std::string log = daemon.log();
  return offset < log.size() ? log.substr(offset) : "";
}

// ---- Connections held open by a slow drip ----

struct DripCase {
  const char* name;
  int descriptorLimit;  // the daemon's RLIMIT_NOFILE
  int peers;            // connections the attackers hold at once
  const char* logged;   // a line the defence writes
};

void PrintTo(const DripCase& c, std::ostream* os) { *os << c.name; }

const DripCase kDrips[] = {
    // The cap holds the server's connections far below the limit; each is
    // cut when its request has not come whole within the budget, however
    // often bytes arrive.
    {"ConnectionCapBelowTheLimit", 256, 400, "RPC server timeout during reading"},
    // A limit below the cap: accepts fail for want of descriptors.
    {"DescriptorLimitBelowTheCap", 40, 200, "(Too many open files) on the listener, accepting paused for 200 ms"},
};

class DaemonDripTest : public RunningDaemonTest, public ::testing::WithParamInterface<DripCase> {};

// The attackers drip one byte a second on every connection for five seconds
// (each connection alone would stay open forever if only silence counted).
TEST_P(DaemonDripTest, DaemonRunsOnAndAnswersOnceTheAttackersGo) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const DripCase& c = GetParam();
  start({"-pingsTimeoutMs", "30000"}, {"/usr/bin/prlimit", "--nofile=" + std::to_string(c.descriptorLimit)});
  EXPECT_EQ("", send(rpcRequest("ping", 1)));
  const size_t logStart = daemon_->log().size();
  {
    qrvnsim::SimDripPeers attackers(kRpcPort, c.peers, 1000);
    attackers.start();
    EXPECT_FALSE(waitUntil([&] { return !daemon_->running(); }, 5000)) << logSince(*daemon_, logStart);
    EXPECT_GE(attackers.opened(), c.peers);
  }
  EXPECT_EQ("", send(rpcRequest("ping", 2)));
  EXPECT_TRUE(daemon_->running());
  const std::string log = logSince(*daemon_, logStart);
  EXPECT_NE(std::string::npos, log.find(c.logged)) << log.substr(0, 4000);
  EXPECT_EQ(std::string::npos, log.find(kFatalSuffix)) << log.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Drips, DaemonDripTest, ::testing::ValuesIn(kDrips),
                         [](const ::testing::TestParamInfo<DripCase>& info) { return std::string(info.param.name); });

// ---- Huge requests ----

struct LargeCase {
  const char* name;
  int32_t declared;    // the length field
  size_t sent;         // payload bytes the peer tries to send
  bool answered;       // a frame within the limit is read and refused ("err")
};

void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }

const size_t kMiB = 1024 * 1024;
const LargeCase kLarge[] = {
    {"InvalidMiBIsLoggedCut", static_cast<int32_t>(kMiB), kMiB, true},
    {"SixteenMiBClosedAtOnce", static_cast<int32_t>(16 * kMiB), 16 * kMiB, false},
    {"LargestLengthClosedAtOnce", 0x7fffffff, 16 * kMiB, false},
};

class DaemonLargeRequestTest : public RunningDaemonTest, public ::testing::WithParamInterface<LargeCase> {};

// A ping 0.2 s after the peer has sent is answered at once (the loop is not
// busy with the request); the log grows by a few lines only.
TEST_P(DaemonLargeRequestTest, LoopStaysFreeAndLogSmall) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const LargeCase& c = GetParam();
  start();
  const size_t logStart = daemon_->log().size();
  // Made before the connection, which has only 3000 ms for its request.
  const std::string bytes = simFrameHeader(c.declared) + std::string(c.sent, 'x');
  SimClientConnection peer;
  ASSERT_EQ(0, peer.connect(kRpcPort));
  std::string answer = "none";
  std::thread sender([&] {
    if (peer.send(bytes) != 0) return;  // closed on us
    if (c.answered) peer.readFrame(answer, 20000);
  });
  sender.join();  // all sent (the daemon has read nearly all of it), or closed on the sender
  sleepMs(200);
  struct timespec sent;
  monotonicNow(sent);
  EXPECT_EQ("", send(rpcRequest("ping", 1)));
  EXPECT_LE(elapsedMsSince(sent), 1000u) << "the ping waited for the loop";
  if (c.answered) {
    EXPECT_EQ("err", answer);
  } else {
    EXPECT_LE(0, peer.waitClosedMs(1000)) << "closed at once";
    EXPECT_TRUE(waitUntil([&] { return daemon_->logHas("bytes is over the limit of 4194304"); }, 5000))
        << logSince(*daemon_, logStart).substr(0, 2000);
  }
  EXPECT_LT(daemon_->log().size() - logStart, 64u * 1024) << logSince(*daemon_, logStart).substr(0, 2000);
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(Sizes, DaemonLargeRequestTest, ::testing::ValuesIn(kLarge),
                         [](const ::testing::TestParamInfo<LargeCase>& info) { return std::string(info.param.name); });

// ---- Lengths that stop reading ----

struct LengthCase {
  const char* name;
  uint32_t field;      // the length field as sent
  const char* logged;  // why reading stopped
  const char* ended;   // the line of the connection's end, when one of its own
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

const LengthCase kLengths[] = {
    {"MinusOne", 0xffffffffu, "Error reading RPC message size header", "RPC server timeout during reading"},
    {"TwoToThe31", 0x80000000u, "Error reading RPC message size header", "RPC server timeout during reading"},
    {"FourMiBPlusOne", 4 * kMiB + 1,
     "RPC request of 4194305 bytes is over the limit of 4194304, connection from port=", nullptr},
};

const long kMaxGrowthKiB = 16 * 1024;

class DaemonLengthTest : public RunningDaemonTest, public ::testing::WithParamInterface<LengthCase> {};

// The peer sends on after the length for the whole request budget, as fast
// as the daemon takes the bytes: the daemon's peak memory shows that it kept
// none of them. It goes on serving.
TEST_P(DaemonLengthTest, BytesBehindTheLengthAreNotKept) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const LengthCase& c = GetParam();
  start();
  const std::string pid = std::to_string(daemon_->pid());
  const size_t logStart = daemon_->log().size();
  ASSERT_TRUE(qrvntest::resetPeakResident(pid));
  const long before = qrvntest::peakResidentKiB(pid);
  ASSERT_GT(before, 0);
  SimClientConnection peer;
  ASSERT_EQ(0, peer.connect(kRpcPort));
  ASSERT_EQ(0, peer.send(simFrameHeader(static_cast<int32_t>(c.field))));
  const size_t sent = peer.sendFiller(RPCTransport::kRequestBudgetMs + 2000);
  const long grownKiB = qrvntest::peakResidentKiB(pid) - before;
  EXPECT_LT(grownKiB, kMaxGrowthKiB) << "KiB kept of " << sent << " bytes sent";
  EXPECT_LE(0, peer.waitClosedMs(5000)) << "the connection ends";
  for (const char* line : {c.logged, c.ended}) {
    if (!line) continue;
    EXPECT_TRUE(waitUntil([&] { return logSince(*daemon_, logStart).find(line) != std::string::npos; }, 5000))
        << line << "\n" << logSince(*daemon_, logStart).substr(0, 2000);
  }
  EXPECT_EQ("", send(rpcRequest("ping", 1)));
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(Lengths, DaemonLengthTest, ::testing::ValuesIn(kLengths),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

// ---- Who may talk to the daemon ----

// The controller stand-in runs as controllerUid; requests come from
// processes of other users, of the controller's user and of root.
class DaemonPeerUserTest : public RunningDaemonTest, public ::testing::WithParamInterface<uid_t> {};

TEST_P(DaemonPeerUserTest, OnlyRootAndTheControllersUserAreServed) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const uid_t controllerUid = GetParam();
  std::string err;
  ASSERT_TRUE(qrvntest::runAsUser(controllerUid, [&] { controllerPort_ = controller_.listen(0, err); }));
  start();
  struct Client {
    uid_t uid;
    bool served;
  } clients[] = {{0, true}, {kNobody, controllerUid == kNobody}, {kOtherUser, false}};
  int msgId = 100;
  for (const Client& client : clients) {
    ++msgId;
    const size_t logStart = daemon_->log().size();
    const size_t repliesBefore = controller_.receivedCount();
    std::string answer;
    ASSERT_TRUE(qrvntest::runAsUser(client.uid, [&] { answer = send(rpcRequest("sysStat", msgId)); }));
    const std::string who = "client uid " + std::to_string(client.uid);
    if (client.served) {
      EXPECT_EQ("", answer) << who;
      EXPECT_TRUE(waitUntil([&] { return controller_.receivedCount() > repliesBefore; }, 10000)) << who;
      EXPECT_NE(std::string::npos, controller_.received().back().text.find("\"inResponseTo\": " +
                                                                           std::to_string(msgId)))
          << who;
    } else {
      EXPECT_EQ(0u, answer.find("FAILED: ")) << who << ": " << answer;
      const std::string warning =
          "refused: uid " + std::to_string(client.uid) + " is neither root nor the controller's user\n";
      EXPECT_TRUE(waitUntil([&] { return logSince(*daemon_, logStart).find(warning) != std::string::npos; }, 5000))
          << who << "\n" << logSince(*daemon_, logStart);
      EXPECT_EQ(std::string::npos, logSince(*daemon_, logStart).find("\"msgId\": " + std::to_string(msgId)))
          << "nothing of the request was read";
    }
  }
  EXPECT_EQ("", send(rpcRequest("ping", 1)));
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(ControllerUsers, DaemonPeerUserTest, ::testing::Values(0, kNobody),
                         [](const ::testing::TestParamInfo<uid_t>& info) {
                           return info.param == 0 ? std::string("ControllerAsRoot")
                                                  : std::string("ControllerAsNobody");
                         });

}  // namespace
