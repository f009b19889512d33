// qrvn.nvr against hostile local peers of its RPC port: connections held
// open by a slow drip up to the descriptor limit, huge requests, and
// processes of other users. The daemon runs as a child in private namespaces
// with the simulated controller at its -portJava port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
using qrvnsim::SimAnswer;
using qrvnsim::SimClientConnection;
using qrvnsim::SimFamily;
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

// ---- Sockets as the kernel lists them ----

// The owner's uid and the inode that /proc/net/tcp shows for the socket at
// local port localPort connected to remotePort; false when there is none.
bool procTcpOwner(int localPort, int remotePort, unsigned& uid, unsigned long& inode) {
  for (const qrvntest::ProcTcpSocket& s : qrvntest::procTcpSockets()) {
    if (s.localPort != localPort || s.remotePort != remotePort) continue;
    uid = s.uid;
    inode = s.inode;
    return true;
  }
  return false;
}

// ---- Who may talk to the daemon ----

// The line the daemon writes once it has learnt the controller's user.
std::string pinLine(uid_t uid, int controllerPort) {
  return "RPC server: the controller's user is uid " + std::to_string(uid) +
         ", the owner of its listener at 127.0.0.1:" + std::to_string(controllerPort) + "\n";
}

std::string refusalLine(uid_t uid) {
  return "refused: uid " + std::to_string(uid) + " is neither root nor the controller's user\n";
}

class DaemonPeerTest : public RunningDaemonTest {
 protected:
  // Makes controller listen as uid over family at the controller's port
  // controllerPort_, or at a free one that becomes it while that is 0.
  void listenAs(qrvnsim::SimController& controller, uid_t uid, SimFamily family = SimFamily::kIpv4) {
    std::string err;
    int port = 0;
    ASSERT_TRUE(qrvntest::runAsUser(uid, [&] { port = controller.listen(controllerPort_, err, family); }));
    if (controllerPort_ == 0) {
      controllerPort_ = port;
      ASSERT_GT(controllerPort_, 0) << err;
    } else {
      ASSERT_EQ(controllerPort_, port) << err;
    }
  }

  // Starts the daemon with the controller listening as controllerUid and
  // waits until the daemon has pinned that user.
  void startWithController(uid_t controllerUid, SimFamily family = SimFamily::kIpv4) {
    ASSERT_NO_FATAL_FAILURE(listenAs(controller_, controllerUid, family));
    start();
    EXPECT_TRUE(waitUntil([&] { return daemon_->logHas(pinLine(controllerUid, controllerPort_)); }, 10000))
        << daemon_->log();
  }

  // A request of uid over family: served means answered "" (the request was
  // queued) with its reply at the controller; refused means closed
  // unanswered, with the refusal line and nothing of the request read.
  void expectServed(uid_t uid, const std::string& target, bool served, SimFamily family = SimFamily::kIpv4) {
    const int msgId = ++msgId_;
    const size_t logStart = daemon_->log().size();
    std::string answer;
    ASSERT_TRUE(qrvntest::runAsUser(uid, [&] { answer = send(rpcRequest(target, msgId), kRpcPort, family); }));
    const std::string who = "client uid " + std::to_string(uid) + ", msgId " + std::to_string(msgId);
    if (served) {
      EXPECT_EQ("", answer) << who << "\n" << logSince(*daemon_, logStart);
      EXPECT_FALSE(controller_.replyTo(msgId, 10000).empty()) << who << ": no reply";
    } else {
      EXPECT_EQ(0u, answer.find("FAILED: ")) << who << ": " << answer;
      EXPECT_TRUE(waitUntil([&] { return logSince(*daemon_, logStart).find(refusalLine(uid)) != std::string::npos; },
                            5000))
          << who << "\n" << logSince(*daemon_, logStart);
      EXPECT_EQ(std::string::npos, logSince(*daemon_, logStart).find("\"msgId\": " + std::to_string(msgId)))
          << "nothing of the request was read";
    }
  }

  int msgId_ = 100;
};

// The controller stand-in runs as a given user, with IPv4 sockets or with
// IPv6 ones that talk IPv4 (a listener on :: and clients connecting to
// ::ffff:127.0.0.1, as a JVM makes them); requests come from processes of
// other users, of the controller's user and of root, over the same family.
struct PeerUserCase {
  const char* name;
  uid_t controllerUid;
  SimFamily family;
  const char* target;
};

void PrintTo(const PeerUserCase& c, std::ostream* os) { *os << c.name; }

const PeerUserCase kPeerUsers[] = {
    {"ControllerAsRoot", 0, SimFamily::kIpv4, "sysStat"},
    {"ControllerAsNobody", kNobody, SimFamily::kIpv4, "sysStat"},
    {"DualStackControllerAsNobody", kNobody, SimFamily::kIpv6, "listCameras"},
};

class DaemonPeerUserTest : public DaemonPeerTest, public ::testing::WithParamInterface<PeerUserCase> {};

TEST_P(DaemonPeerUserTest, OnlyRootAndTheControllersUserAreServed) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const PeerUserCase& c = GetParam();
  startWithController(c.controllerUid, c.family);
  expectServed(0, c.target, true, c.family);
  expectServed(kNobody, c.target, c.controllerUid == kNobody, c.family);
  expectServed(kOtherUser, c.target, false, c.family);
  EXPECT_EQ("", send(rpcRequest("ping", 1)));
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(ControllerUsers, DaemonPeerUserTest, ::testing::ValuesIn(kPeerUsers),
                         [](const ::testing::TestParamInfo<PeerUserCase>& info) { return std::string(info.param.name); });

// The controller's user is the owner of the port that took the daemon's
// first message. A user who binds the controller's port while the controller is away is
// refused (the daemon warns once that the port changed hands), and the
// controller is served again once it listens again.
TEST_F(DaemonPeerTest, SquatterOfTheControllersPortIsRefused) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startWithController(kNobody);
  expectServed(kNobody, "listCameras", true);
  controller_.stopListening(controllerPort_);
  qrvnsim::SimController squatter;
  ASSERT_NO_FATAL_FAILURE(listenAs(squatter, kOtherUser));
  const size_t logStart = daemon_->log().size();
  // Tries past the second in which the daemon may take the port's owner as
  // known, a few a second (refusal lines are rate-limited).
  Deadline nextTry(0);
  EXPECT_FALSE(waitUntil(
      [&] {
        if (!nextTry.expired()) return false;
        nextTry = Deadline(200);
        std::string answer = "none";
        qrvntest::runAsUser(kOtherUser, [&] { answer = send(rpcRequest("listCameras", 7)); });
        return answer.find("FAILED: ") != 0;
      },
      1500))
      << "the squatter was served";
  EXPECT_EQ(0u, squatter.receivedCount());
  const std::string changed = "RPC server: the listener at 127.0.0.1:" + std::to_string(controllerPort_) +
                              " belongs to uid 65533 now, not to the controller's user (uid 65534)\n";
  std::string log = logSince(*daemon_, logStart);
  EXPECT_NE(std::string::npos, log.find(refusalLine(kOtherUser))) << log.substr(0, 4000);
  const size_t first = log.find(changed);
  EXPECT_NE(std::string::npos, first) << log.substr(0, 4000);
  EXPECT_EQ(std::string::npos, log.find(changed, first + 1)) << "warned once";

  squatter.stopListening(controllerPort_);
  ASSERT_NO_FATAL_FAILURE(listenAs(controller_, kNobody));
  expectServed(kNobody, "listCameras", true);
  expectServed(kOtherUser, "listCameras", false);
  EXPECT_TRUE(daemon_->running());
}

// The controller's user is learnt at first use: at the daemon's first
// connection to the controller's port, or at the first request of the user
// who owns that port, whichever comes first, and whatever the controller
// then does with the first message. A controller (uid 65534) that asks
// before it acknowledges the first message, that starts after the daemon,
// that acknowledges only after the daemon gave up on it, or that never
// answers is served for the rest of the run; another user is refused
// throughout.
struct FirstUseCase {
  const char* name;
  bool listensAtLaunch;
  SimAnswer launchAnswer;     // what the controller does with the first message
  const char* launchOutcome;  // waited for before the requests (null: sent at once)
  SimFamily family;           // of the controller's sockets and of every request
};

void PrintTo(const FirstUseCase& c, std::ostream* os) { *os << c.name; }

const char kLaunchFailed[] = "Failed to notify Veyra about my port number";
const FirstUseCase kFirstUses[] = {
    {"AsksBeforeItAcknowledges", true, SimAnswer::kHold, nullptr, SimFamily::kIpv4},
    {"StartsAfterTheDaemon", false, SimAnswer::kEmpty, kLaunchFailed, SimFamily::kIpv4},
    {"DualStackStartsAfterTheDaemon", false, SimAnswer::kEmpty, kLaunchFailed, SimFamily::kIpv6},
    {"AcknowledgesTooLate", true, SimAnswer::kSilent, kLaunchFailed, SimFamily::kIpv4},
    {"ClosesWithoutAnswering", true, SimAnswer::kClose, nullptr, SimFamily::kIpv4},
};

class DaemonFirstUseTest : public DaemonPeerTest, public ::testing::WithParamInterface<FirstUseCase> {};

TEST_P(DaemonFirstUseTest, ControllerIsServedForTheRun) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const FirstUseCase& c = GetParam();
  controller_.setAnswer(c.launchAnswer);
  ASSERT_NO_FATAL_FAILURE(listenAs(controller_, kNobody, c.family));
  if (!c.listensAtLaunch) controller_.stopListening(controllerPort_);
  launch();
  if (c.listensAtLaunch) {
    ASSERT_TRUE(waitUntil([&] { return controller_.receivedCount() >= 1; }, 10000)) << daemon_->log();
  }
  controller_.setAnswer(SimAnswer::kEmpty);  // for the replies
  if (c.launchOutcome) {
    ASSERT_TRUE(waitUntil([&] { return daemon_->logHas(c.launchOutcome); }, 10000)) << daemon_->log();
  }
  if (!c.listensAtLaunch) {
    ASSERT_NO_FATAL_FAILURE(listenAs(controller_, kNobody, c.family));
  }
  expectServed(kOtherUser, "listCameras", false, c.family);
  expectServed(kNobody, "listCameras", true, c.family);
  expectServed(kOtherUser, "listCameras", false, c.family);
  expectServed(kNobody, "sysStat", true, c.family);
  expectServed(0, "listCameras", true, c.family);
  EXPECT_TRUE(daemon_->logHas(pinLine(kNobody, controllerPort_))) << daemon_->log();
  controller_.releaseHeld();
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(Controllers, DaemonFirstUseTest, ::testing::ValuesIn(kFirstUses),
                         [](const ::testing::TestParamInfo<FirstUseCase>& info) { return std::string(info.param.name); });

// ---- Where the daemon's messages go ----

// Once the controller (uid 65534) is known, a reply goes only to a listener
// of root or of the controller's user. Another user who bound the
// controller's port after the controller let it go, or who listens at a
// request's "overridePort", gets nothing: the reply is not delivered, which
// stops the daemon as any undelivered reply does.
struct ReplyCase {
  const char* name;
  uid_t requester;
  bool squatted;       // another user listens at the controller's port instead
  uid_t overrideUser;  // with overridePort: the owner of its listener (0: none given)
  bool delivered;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

const ReplyCase kReplies[] = {
    {"RootsReplyToTheSquattedControllerPort", 0, true, 0, false},
    {"ControllersReplyToTheSquattedControllerPort", kNobody, true, 0, false},
    {"ReplyToAnOverridePortOfAnotherUser", 0, false, kOtherUser, false},
    {"ReplyToAnOverridePortOfTheControllersUser", kNobody, false, kNobody, true},
};

class DaemonReplyTrustTest : public DaemonPeerTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DaemonReplyTrustTest, RepliesGoOnlyToRootOrTheControllersUser) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const ReplyCase& c = GetParam();
  startWithController(kNobody);
  qrvnsim::SimController other;
  int otherPort = 0;
  std::string err;
  if (c.squatted) {
    controller_.stopListening(controllerPort_);
    ASSERT_TRUE(qrvntest::runAsUser(kOtherUser, [&] { otherPort = other.listen(controllerPort_, err); }));
    ASSERT_EQ(controllerPort_, otherPort) << err;
  } else {
    ASSERT_TRUE(qrvntest::runAsUser(c.overrideUser, [&] { otherPort = other.listen(0, err); }));
    ASSERT_GT(otherPort, 0) << err;
  }
  const uid_t listenerOwner = c.squatted ? kOtherUser : c.overrideUser;
  std::string request = rpcRequest("listCameras", 9);
  if (c.overrideUser != 0) {
    request.insert(request.find("}"), ", \"overridePort\": " + std::to_string(otherPort));
  }
  std::string answer;
  ASSERT_TRUE(qrvntest::runAsUser(c.requester, [&] { answer = send(request); }));
  EXPECT_EQ("", answer);
  if (c.delivered) {
    EXPECT_TRUE(waitUntil([&] { return other.receivedCount() == 1; }, 10000)) << daemon_->log();
    EXPECT_NE(std::string::npos, other.received()[0].text.find("\"inResponseTo\": 9"));
    EXPECT_TRUE(daemon_->running());
    return;
  }
  EXPECT_EQ(255, daemon_->waitExit(15000)) << daemon_->log();
  EXPECT_EQ(0u, other.receivedCount()) << other.received()[0].text;
  const std::string refused = "RPC message to port " + std::to_string(otherPort) +
                              " not sent: the listener at 127.0.0.1:" + std::to_string(otherPort) +
                              " belongs to uid " + std::to_string(listenerOwner) +
                              ", neither root nor the controller's user\n";
  EXPECT_TRUE(daemon_->logHas(refused)) << daemon_->log();
}

INSTANTIATE_TEST_SUITE_P(Replies, DaemonReplyTrustTest, ::testing::ValuesIn(kReplies),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// ---- A sender that closed before the accept ----

// A user's client connects, sends a whole "quit" and closes while the
// daemon is stopped, and the daemon accepts only once the kernel has turned
// the closed socket into its remnant, which has no owner and reports uid 0.
// That is not root: the daemon refuses the connection and runs on.
TEST_F(DaemonPeerTest, SenderThatClosedBeforeTheAcceptIsRefused) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();  // the controller runs as root
  const size_t logStart = daemon_->log().size();
  const std::string pid = std::to_string(daemon_->pid());
  daemon_->signal(SIGSTOP);
  EXPECT_TRUE(waitUntil([&] { return qrvntest::processState(pid) == 'T'; }, 5000));
  int localPort = 0;
  EXPECT_TRUE(qrvntest::runAsUser(kNobody, [&] {
    SimClientConnection sender;
    if (sender.connect(kRpcPort) != 0 || sender.send(qrvnsim::simFrame(rpcRequest("quit", 2))) != 0) return;
    struct sockaddr_in self;
    socklen_t length = sizeof self;
    if (getsockname(sender.fd(), reinterpret_cast<struct sockaddr*>(&self), &length) == 0)
      localPort = ntohs(self.sin_port);
    sender.close();
  }));
  EXPECT_GT(localPort, 0);
  // What the daemon finds at its accept, once it runs again.
  unsigned uid = 12345;
  unsigned long inode = 12345;
  EXPECT_TRUE(waitUntil([&] { return procTcpOwner(localPort, kRpcPort, uid, inode) && uid == 0 && inode == 0; },
                        5000))
      << "uid " << uid << ", inode " << inode;
  daemon_->signal(SIGCONT);
  const std::string refused =
      "RPC connection from port=" + std::to_string(localPort) + " refused: the owner of its socket is unknown";
  EXPECT_TRUE(waitUntil([&] { return logSince(*daemon_, logStart).find(refused) != std::string::npos; }, 5000))
      << logSince(*daemon_, logStart).substr(0, 4000);
  EXPECT_EQ("", send(rpcRequest("ping", 3)));
  EXPECT_TRUE(daemon_->running());
  EXPECT_EQ(std::string::npos, logSince(*daemon_, logStart).find("\"target\": \"quit\""))
      << "nothing of the request was read";
}

}  // namespace
