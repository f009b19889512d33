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

// ---- Whom the transport trusts ----

const uid_t kControllerUid = 65534;
const uid_t kOtherUid = 65533;

std::string pinLine(int controllerPort) {
  return "RPC server: the controller's user is uid " + std::to_string(kControllerUid) +
         ", the owner of its listener at 127.0.0.1:" + std::to_string(controllerPort) + "\n";
}

class RpcTrustTest : public RpcServerTest {
 protected:
  // listener listens as uid on a free port; the port.
  int listenAs(SimController& listener, uid_t uid) {
    std::string err;
    int port = 0;
    EXPECT_TRUE(qrvntest::runAsUser(uid, [&] { port = listener.listen(0, err); }));
    EXPECT_GT(port, 0) << err;
    return port;
  }
  // A request of uid: served (answered and handled) or closed unread.
  void expectServed(uid_t uid, bool served) {
    const size_t handled = handler_.count();
    std::string answer, err;
    int rc = -2;
    ASSERT_TRUE(qrvntest::runAsUser(uid, [&] {
      rc = SimController::request(loop_->port(), "{\"n\": 1}", answer, err, kWaitMs);
    }));
    EXPECT_EQ(served ? 0 : -1, rc) << "uid " << uid << ": " << err;
    EXPECT_EQ(handled + (served ? 1 : 0), handler_.count()) << "uid " << uid;
  }
  // A message to listener's port: delivered, or refused unwritten.
  void expectDelivered(SimController& listener, int port, bool delivered) {
    const size_t before = listener.receivedCount();
    std::string response = "unset";
    const int rc = loop_->transport().rcall(port, "{\"m\": 1}", response, 6000, false);
    EXPECT_EQ(delivered ? 0 : ECONNREFUSED, rc) << "port " << port;
    EXPECT_EQ("", response);
    if (delivered) {
      EXPECT_TRUE(waitUntil([&] { return listener.receivedCount() == before + 1; }, kWaitMs));
    } else {
      sleepMs(100);
      EXPECT_EQ(before, listener.receivedCount()) << "written to port " << port;
    }
  }
};

// The controller started after the daemon and asks first: before anything
// was sent to it, the first connection of the user who owns the listener at
// the controller's port makes that user the controller's. Until then only
// root is served, and a user who does not own the port is refused, before
// and after. Messages then go to the controller's listener and to root's,
// never to another user's.
TEST_F(RpcTrustTest, FirstPeerOwningTheControllersPortBecomesTheController) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimController controller, rootListener, stranger;
  const int controllerPort = listenAs(controller, kControllerUid);
  const int rootPort = listenAs(rootListener, 0);
  const int strangerPort = listenAs(stranger, kOtherUid);
  LogCapture log;
  start(RPCTransport::kFirstPort, false, controllerPort);
  expectServed(0, true);
  expectServed(kOtherUid, false);
  EXPECT_EQ(std::string::npos, log.text().find("the controller's user is")) << log.text();
  expectServed(kControllerUid, true);
  expectServed(kOtherUid, false);
  expectServed(kControllerUid, true);
  expectServed(0, true);
  expectDelivered(controller, controllerPort, true);
  expectDelivered(rootListener, rootPort, true);
  expectDelivered(stranger, strangerPort, false);
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find(pinLine(controllerPort))) << text;
  EXPECT_NE(std::string::npos, text.find("refused: uid 65533 is neither root nor the controller's user\n")) << text;
  EXPECT_NE(std::string::npos, text.find("RPC message to port " + std::to_string(strangerPort) +
                                         " not sent: the listener at 127.0.0.1:" + std::to_string(strangerPort) +
                                         " belongs to uid 65533, neither root nor the controller's user\n"))
      << text;
}

// The daemon's first connection to the controller's port pins the owner of
// its listener, whatever the controller answers: a controller that never
// answers the first message is still the controller.
TEST_F(RpcTrustTest, FirstConnectionToTheControllersPortPinsItsOwner) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimController controller, stranger;
  const int controllerPort = listenAs(controller, kControllerUid);
  const int strangerPort = listenAs(stranger, kOtherUid);
  LogCapture log;
  start(RPCTransport::kFirstPort, false, controllerPort);
  expectDelivered(stranger, strangerPort, false);
  controller.setAnswer(qrvnsim::SimAnswer::kClose);
  std::string response;
  EXPECT_EQ(0, loop_->transport().rcall(controllerPort, "{\"first\": 1}", response, 600, false));
  EXPECT_EQ(1u, controller.receivedCount());
  EXPECT_NE(std::string::npos, log.text().find(pinLine(controllerPort))) << log.text();
  controller.setAnswer(qrvnsim::SimAnswer::kEmpty);
  expectServed(kControllerUid, true);
  expectServed(kOtherUid, false);
  expectServed(0, true);
  expectDelivered(stranger, strangerPort, false);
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
