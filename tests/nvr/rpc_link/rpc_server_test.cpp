// The server side of the transport against the simulated controller's client
// side: framing, answers, and how each kind of connection ends. The listener
// takes the fixed port 10012 (or the next free one), so every test that
// listens runs in private namespaces.
#include <dirent.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nvr/rpc_link/rpc_transport.h"
#include "nvr/runtime/common.h"
#include "tests/nvr/rpc_link/rpc_test_loop.h"
#include "tests/sim/sim_controller.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using qrvnsim::SimClientConnection;
using qrvnsim::SimController;
using qrvnsim::simFrame;
using qrvnsim::simFrameHeader;
using qrvntest::LogCapture;
using qrvntest::RecordingHandler;
using qrvntest::RpcTestLoop;
using qrvntest::waitUntil;

const int kWaitMs = 10000;
const int kServerTimeoutMs = 3000;
const std::string kAnswer = "answer text";

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

class RpcServerTest : public ::testing::Test {
 protected:
  // Starts the transport with the recording handler; call after
  // QRVN_IN_PRIVATE_NAMESPACES().
  void start(int firstPort = RPCTransport::kFirstPort, bool verbose = false, int controllerPort = 0) {
    handler_.answerWith(&kAnswer, 0);
    loop_.reset(new RpcTestLoop(&handler_, firstPort, verbose, controllerPort));
    ASSERT_EQ(0, loop_->initResult());
    ASSERT_NE(0, loop_->port());
  }
  // A well-formed request still gets its answer.
  void expectServing() {
    std::string answer, err;
    ASSERT_EQ(0, SimController::request(loop_->port(), "{}", answer, err)) << err;
    EXPECT_EQ(kAnswer, answer);
    EXPECT_FALSE(isTerminateSignaled());
  }
  RecordingHandler handler_;
  std::unique_ptr<RpcTestLoop> loop_;
};

// ---- Request shapes: handled exactly once, answered, closed ----

struct ShapeCase {
  const char* name;
  std::string bytes;                // what the client sends
  std::vector<size_t> pieces;       // write sizes (empty: one write)
  std::string handled;              // the request the handler gets
  bool surplusWarning;              // "RPC payload exceeded header size"
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

const std::string kRequest = R"({"header": {"target": "ping"}, "payload": {}})";

const ShapeCase kShapes[] = {
    {"OneWrite", simFrame(kRequest), {}, kRequest, false},
    {"LengthThenPayloadInTwoPieces", simFrame(kRequest), {4, 10}, kRequest, false},
    {"SplitInsideTheLength", simFrame(kRequest), {2, 3}, kRequest, false},
    {"TwoFramesInOneWrite", simFrame(kRequest) + simFrame("{\"second\": 1}"), {}, kRequest, true},
    {"EmptyFrame", simFrame(""), {}, "", false},
};

class RpcServerShapeTest : public RpcServerTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(RpcServerShapeTest, HandledOnceAndAnswered) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const ShapeCase& c = GetParam();
  LogCapture log;
  start();
  SimClientConnection client;
  ASSERT_EQ(0, client.connect(loop_->port()));
  ASSERT_EQ(0, c.pieces.empty() ? client.send(c.bytes) : client.sendInPieces(c.bytes, c.pieces));
  std::string answer;
  ASSERT_EQ(0, client.readFrame(answer, kWaitMs));
  EXPECT_EQ(kAnswer, answer);
  EXPECT_LE(0, client.waitClosedMs(kWaitMs)) << "the server closes after its answer";
  EXPECT_EQ(std::vector<std::string>{c.handled}, handler_.requests());
  EXPECT_EQ(c.surplusWarning, log.text().find("RPC payload exceeded header size") != std::string::npos)
      << log.text();
}

INSTANTIATE_TEST_SUITE_P(Shapes, RpcServerShapeTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RpcServerTest, HandlerFailureIsLoggedMaskedAndItsAnswerStillSent) {
  QRVN_IN_PRIVATE_NAMESPACES();
  LogCapture log;
  start();
  handler_.answerWith(nullptr, -1);  // leaves the preset answer
  std::string answer, err;
  ASSERT_EQ(0, SimController::request(loop_->port(), R"({"pass": "s3cret"})", answer, err)) << err;
  EXPECT_EQ("err", answer);
  std::string text = log.text();
  EXPECT_NE(std::string::npos,
            text.find("RPC request handler returned -1 msg={\"pass\": \"***\"}\n\tresponse to be sent=err "
                      "to port="))
      << text;
  EXPECT_EQ(std::string::npos, text.find("s3cret"));
}

TEST_F(RpcServerTest, ManyConnectionsAtOnceEachGetTheirAnswer) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  const int baseline = openFds();
  const int kThreads = 20;
  const int kEach = 10;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string answer, err;
        std::string request = "{\"n\": " + std::to_string(t * kEach + i) + "}";
        if (SimController::request(loop_->port(), request, answer, err) == 0 && answer == kAnswer) {
          ++answered;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kThreads * kEach, answered.load());
  std::vector<std::string> requests = handler_.requests();
  std::set<std::string> distinct(requests.begin(), requests.end());
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), distinct.size());
  EXPECT_TRUE(waitUntil([&] { return openFds() == baseline; }, kWaitMs)) << "every connection released";
}

// ---- How connections without a whole request end ----

enum class ClientEnd {
  kWaitForServer,  // the server closes after its time-out
  kDrip,           // as kWaitForServer, while one byte more comes every 400 ms
  kClosedAtOnce,   // the server closes at once
  kReset,
  kClose
};

struct ReleaseCase {
  const char* name;
  std::string bytes;
  ClientEnd end;
  const char* logged;  // a line the release writes
  // Or this one: a reset or close that overtakes the owner's look-up after
  // the accept leaves no client socket that its owner still holds, and the
  // connection is refused instead.
  const char* orLogged = nullptr;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

const ReleaseCase kReleases[] = {
    {"SilentPeerTimesOut", "", ClientEnd::kWaitForServer, "RPC server timeout during reading"},
    {"PartialFrameTimesOut", simFrameHeader(100) + "abc", ClientEnd::kWaitForServer,
     "RPC server timeout during reading"},
    {"NegativeLengthTimesOut", simFrameHeader(-5) + "abcd", ClientEnd::kWaitForServer,
     "Error reading RPC message size header"},
    // The budget runs from the accept: bytes that keep coming do not extend it.
    {"DripFedRequestTimesOut", simFrameHeader(100) + "abc", ClientEnd::kDrip, "RPC server timeout during reading"},
    {"LengthOverTheLimitIsClosedAtOnce", simFrameHeader(RPCTransport::kMaxRequestSize + 1) + "abc",
     ClientEnd::kClosedAtOnce, "RPC request of 4194305 bytes is over the limit of 4194304, connection from port="},
    // -1 is also the "no length yet" mark: the frame behind it must not count.
    {"LengthMinusOneIsNotReadAgain", simFrameHeader(-1) + simFrame("{}"), ClientEnd::kWaitForServer,
     "Error reading RPC message size header"},
    {"PeerResetIsReleasedAlone", simFrameHeader(100) + "abc", ClientEnd::kReset, "RPC server socket error",
     "refused: the owner of its socket is unknown"},
    {"EarlyCloseIsReleased", simFrameHeader(100) + "abc", ClientEnd::kClose,
     "RPC peer closed the connection before a whole request", "refused: the owner of its socket is unknown"},
};

class RpcServerReleaseTest : public RpcServerTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(RpcServerReleaseTest, ConnectionReleasedAndServerGoesOn) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const ReleaseCase& c = GetParam();
  LogCapture log;
  start();
  const int baseline = openFds();
  SimClientConnection client;
  ASSERT_EQ(0, client.connect(loop_->port()));
  if (!c.bytes.empty()) {
    ASSERT_EQ(0, client.send(c.bytes));
  }
  struct timespec connected;
  monotonicNow(connected);
  switch (c.end) {
    case ClientEnd::kWaitForServer:
    case ClientEnd::kDrip: {
      const int pieceMs = c.end == ClientEnd::kDrip ? 400 : kWaitMs;
      for (int i = 0; i < kWaitMs / pieceMs && client.waitClosedMs(pieceMs) < 0; ++i) client.send("x");
      const uint64_t closedAfterMs = elapsedMsSince(connected);
      EXPECT_GE(closedAfterMs, static_cast<uint64_t>(kServerTimeoutMs - 100));
      EXPECT_LE(closedAfterMs, static_cast<uint64_t>(kServerTimeoutMs + 1500));
      client.close();
      break;
    }
    case ClientEnd::kClosedAtOnce:
      EXPECT_LE(0, client.waitClosedMs(1000));
      client.close();
      break;
    case ClientEnd::kReset:
      ASSERT_TRUE(waitUntil([&] { return openFds() == baseline + 2; }, kWaitMs)) << "accepted";
      client.reset();
      break;
    case ClientEnd::kClose:
      ASSERT_TRUE(waitUntil([&] { return openFds() == baseline + 2; }, kWaitMs)) << "accepted";
      client.close();
      break;
  }
  EXPECT_TRUE(waitUntil([&] { return openFds() == baseline; }, kWaitMs))
      << "open descriptors " << openFds() << ", before " << baseline;
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string text = log.text();
        return text.find(c.logged) != std::string::npos || (c.orLogged && text.find(c.orLogged) != std::string::npos);
      },
      kWaitMs))
      << log.text();
  EXPECT_EQ(0u, handler_.count());
  expectServing();
}

INSTANTIATE_TEST_SUITE_P(Ends, RpcServerReleaseTest, ::testing::ValuesIn(kReleases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Holding the server back ----

// Idle connections past the cap wait in the listen backlog: a request behind
// them is served only once the first idle ones have used up their budget.
TEST_F(RpcServerTest, ConnectionsOverTheCapWaitForAFreeSlot) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  const int baseline = openFds();
  const int kIdle = RPCTransport::kMaxServerConnections + 20;
  {
    std::vector<std::unique_ptr<SimClientConnection>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.emplace_back(new SimClientConnection);
      ASSERT_EQ(0, idle.back()->connect(loop_->port()));
    }
    struct timespec sent;
    monotonicNow(sent);
    std::string answer, err;
    ASSERT_EQ(0, SimController::request(loop_->port(), "{}", answer, err, kWaitMs)) << err;
    EXPECT_EQ(kAnswer, answer);
    EXPECT_GE(elapsedMsSince(sent), static_cast<uint64_t>(kServerTimeoutMs - 1000)) << "served before a slot freed";
    EXPECT_EQ(1u, handler_.count());
  }
  EXPECT_TRUE(waitUntil([&] { return openFds() == baseline; }, kWaitMs)) << "every connection released";
  expectServing();
}

// Only root and the controller's user may talk to the server; another
// user's connection is closed before a byte of it is read. The controller's
// user is the owner of its listener once the daemon's first message was
// delivered there: before that, root alone.
TEST_F(RpcServerTest, PeersOfOtherUsersAreClosedUnread) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const uid_t kControllerUid = 65534;
  SimController controller;
  std::string err;
  int controllerPort = 0;
  ASSERT_TRUE(qrvntest::runAsUser(kControllerUid, [&] { controllerPort = controller.listen(0, err); }));
  ASSERT_GT(controllerPort, 0) << err;
  LogCapture log;
  start(RPCTransport::kFirstPort, false, controllerPort);
  const struct {
    bool pinned;
    uid_t uid;
    bool served;
  } kClients[] = {{false, 0, true}, {false, kControllerUid, false}, {true, 0, true},
                  {true, kControllerUid, true}, {true, 65533, false}};
  for (const auto& client : kClients) {
    if (client.pinned) loop_->transport().endControllerLaunch(controllerPort, true);
    const size_t handled = handler_.count();
    std::string answer;
    int rc = -2;
    ASSERT_TRUE(qrvntest::runAsUser(client.uid, [&] {
      rc = SimController::request(loop_->port(), "{\"n\": 1}", answer, err, kWaitMs);
    }));
    const std::string who = std::to_string(client.uid) + (client.pinned ? " pinned" : " before the pin");
    EXPECT_EQ(client.served ? 0 : -1, rc) << who << ": " << err;
    EXPECT_EQ(handled + (client.served ? 1 : 0), handler_.count()) << who;
  }
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("refused: uid 65534 is neither root nor the controller's user\n")) << text;
  EXPECT_NE(std::string::npos, text.find("refused: uid 65533 is neither root nor the controller's user\n")) << text;
  EXPECT_NE(std::string::npos,
            text.find("RPC server: the controller's user is uid 65534, the owner of its listener at 127.0.0.1:" +
                      std::to_string(controllerPort) + "\n"))
      << text;
}

// ---- The listener's port ----

TEST_F(RpcServerTest, TakenPortMovesTheListenerToTheNext) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimController other;
  std::string err;
  ASSERT_EQ(RPCTransport::kFirstPort, other.listen(RPCTransport::kFirstPort, err)) << err;
  LogCapture log;
  start(RPCTransport::kFirstPort, true);
  int port = 0;
  EXPECT_EQ(0, loop_->transport().getPort(port));
  EXPECT_EQ(10013, port);
  EXPECT_NE(std::string::npos, log.text().find("[RPC] started on localhost:10013\n")) << log.text();
  expectServing();
}

TEST_F(RpcServerTest, PortSearchEndsAtTheLastPort) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimController other;
  std::string err;
  ASSERT_EQ(65534, other.listen(65534, err)) << err;
  ASSERT_EQ(65535, other.listen(65535, err)) << err;
  LogCapture log;
  RpcTestLoop loop(&handler_, 65534);
  EXPECT_EQ(-1, loop.initResult());
  int port = -1;
  EXPECT_EQ(-1, loop.transport().getPort(port));
  EXPECT_NE(std::string::npos, log.text().find("no free port on 127.0.0.1 from 65534 to 65535"))
      << log.text();
}

TEST(RpcTransportInitTest, ClientOnlyTransportReportsNoPort) {
  RpcTestLoop loop(nullptr);
  ASSERT_EQ(0, loop.initResult());
  int port = -1;
  EXPECT_EQ(-1, loop.transport().getPort(port));
  EXPECT_EQ(0, port);
}

TEST(RpcTransportInitTest, SecondInitIsFatalAndNoBaseIsRefused) {
  qrvntest::TempDir tmp;
  const std::string out = tmp.file("out");
  int status = qrvntest::runInChild(
      [] {
        RPCTransport transport;
        if (transport.init(pthread_self(), nullptr, nullptr, false, 0) != -1) return 1;
        struct event_base* base = event_base_new();
        if (transport.init(pthread_self(), base, nullptr, false, 0) != 0) return 2;
        if (isTerminateSignaled()) return 3;
        if (transport.init(pthread_self(), base, nullptr, false, 0) != -1) return 4;
        if (!isTerminateSignaled()) return 5;
        return 0;
      },
      out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::string text = qrvntest::readFile(out);
  EXPECT_NE(std::string::npos, text.find("RPC initialization failure: evbase is NULL")) << text;
  EXPECT_NE(std::string::npos, text.find("RPC already initialized ALL THREADS SIGNALED TO TERMINATE"))
      << text;
}

}  // namespace
