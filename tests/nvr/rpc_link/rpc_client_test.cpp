// rcall against the simulated controller's server side: the result and the
// timing of every kind of answer, many calls at once, and a loop thread that
// stalls past the buffer event's free wait. The transport is client-only and
// the stand-in listens on a free port, so these tests need no namespaces.
#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nvr/rpc_link/rpc_transport.h"
#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/common_event.h"
#include "nvr/runtime/stop_signal.h"
#include "tests/nvr/rpc_link/rpc_test_loop.h"
#include "tests/sim/sim_controller.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using qrvnsim::SimAnswer;
using qrvnsim::SimController;
using qrvntest::LogCapture;
using qrvntest::RpcTestLoop;
using qrvntest::waitUntil;

const int kCallMs = 6000;  // what every job passes
const int kWaitMs = 10000;

using RpcClientTest = qrvntest::ControllerFixture;

// ---- One call per kind of peer ----

enum class Peer { kListening, kNotListening };

struct CallCase {
  const char* name;
  Peer peer;
  SimAnswer answer;
  const char* answerText;
  int port;            // 0: the stand-in's port
  int timeoutMs;
  int result;          // rcall's result
  const char* response;
  int minMs, maxMs;    // when rcall returns
  const char* logged;  // a line the call writes (or null)
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

const CallCase kCalls[] = {
    {"EmptyAnswer", Peer::kListening, SimAnswer::kEmpty, "", 0, kCallMs, 0, "", 0, 1000, nullptr},
    {"TextAnswer", Peer::kListening, SimAnswer::kText, "x", 0, kCallMs, 0, "x", 0, 1000, nullptr},
    {"AnswerInThreeWrites", Peer::kListening, SimAnswer::kSplit, "split answer", 0, kCallMs, 0,
     "split answer", 0, 1000, nullptr},
    {"TwoAnswerFrames", Peer::kListening, SimAnswer::kTwoFrames, "first", 0, kCallMs, 0, "first", 0,
     1000, nullptr},
    {"Refused", Peer::kNotListening, SimAnswer::kEmpty, "", 0, kCallMs, ECONNREFUSED, "", 0, 1000,
     "RPC rcall :: Socket failure (Connection refused)"},
    {"SilenceEndsAtTheSocketTimeout", Peer::kListening, SimAnswer::kSilent, "", 0, kCallMs, 1, "",
     3900, 5500, "RPC client timeout during reading"},
    {"NegativeLengthEndsAtTheSocketTimeout", Peer::kListening, SimAnswer::kNegativeLength, "", 0,
     kCallMs, 1, "", 3900, 5500, "Error reading RPC response size header"},
    {"CloseWithoutAnswerEndsAtTheCallTimeout", Peer::kListening, SimAnswer::kClose, "", 0, kCallMs, 0,
     "", 5900, 7500, nullptr},
    {"PortZero", Peer::kListening, SimAnswer::kEmpty, "", -1, kCallMs, -1, "unchanged", 0, 1000,
     "rcall portThat is not a valid port number"},
    {"Port65536", Peer::kListening, SimAnswer::kEmpty, "", 65536, kCallMs, -1, "unchanged", 0, 1000,
     "rcall portThat is not a valid port number"},
    {"NegativeTimeout", Peer::kListening, SimAnswer::kEmpty, "", 0, -1, -1, "unchanged", 0, 1000,
     "rcall timeout argument value must be non-negative"},
    // Without a time-out only the peer's end of stream bounds the call.
    {"NoTimeoutAndCloseWithoutAnswer", Peer::kListening, SimAnswer::kClose, "", 0, 0, 0, "", 0, 1000,
     nullptr},
};

class RpcCallTest : public RpcClientTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(RpcCallTest, ResultAndTiming) {
  const CallCase& c = GetParam();
  controller_.setAnswer(c.answer, c.answerText);
  if (c.peer == Peer::kNotListening) controller_.stopListening(port_);
  int port = c.port == 0 ? port_ : (c.port == -1 ? 0 : c.port);
  LogCapture log;
  std::string response = "unchanged";
  Deadline clock(0);
  int rc = loop_.transport().rcall(port, "{\"n\": 1}", response, c.timeoutMs, false);
  int tookMs = static_cast<int>(elapsedMsSince(clock.start()));
  EXPECT_EQ(c.result, rc);
  EXPECT_EQ(c.response, response);
  EXPECT_GE(tookMs, c.minMs);
  EXPECT_LE(tookMs, c.maxMs);
  if (c.logged) {
    EXPECT_NE(std::string::npos, log.text().find(c.logged)) << log.text();
  }
  bool sent = c.peer == Peer::kListening && c.result != -1;
  EXPECT_EQ(sent ? 1u : 0u, controller_.receivedCount());
  if (sent) {
    EXPECT_EQ("{\"n\": 1}", controller_.received()[0].text);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, RpcCallTest, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<CallCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Answers the call must not keep ----

struct UnkeptAnswerCase {
  const char* name;
  int32_t length;                   // the answer's length field
  size_t filler;                    // bytes the stand-in sends behind it
  int result;                       // rcall's result: not a delivery
  std::vector<const char*> lines;   // the lines the call writes, in order
};

void PrintTo(const UnkeptAnswerCase& c, std::ostream* os) { *os << c.name; }

const size_t kMiB = 1024 * 1024;
const long kMaxGrowthKiB = 16 * 1024;

const UnkeptAnswerCase kUnkeptAnswers[] = {
    {"SixtyFourMiBFailsAtOnce", 64 * kMiB, 64 * kMiB, EMSGSIZE,
     {"RPC answer of 67108864 bytes is over the limit of 4194304, call to port="}},
    {"NegativeLengthThenBytesEndsAtTheSocketTimeout", -1, 64 * kMiB, 1,
     {"Error reading RPC response size header", "RPC client timeout during reading"}},
};

class RpcUnkeptAnswerTest : public RpcClientTest, public ::testing::WithParamInterface<UnkeptAnswerCase> {};

// The stand-in sends whatever the call takes: the process's peak memory
// shows whether the call kept it.
TEST_P(RpcUnkeptAnswerTest, NothingBufferedAndNotDelivered) {
  const UnkeptAnswerCase& c = GetParam();
  controller_.setHeaderThenFiller(c.length, c.filler);
  const std::string self = std::to_string(getpid());
  ASSERT_TRUE(qrvntest::resetPeakResident(self));
  const long before = qrvntest::peakResidentKiB(self);
  ASSERT_GT(before, 0);
  std::string response = "unset";
  int rc;
  std::string logged;
  {
    LogCapture log;
    rc = loop_.transport().rcall(port_, "{}", response, kCallMs, false);
    logged = log.text();
  }
  const long grownKiB = qrvntest::peakResidentKiB(self) - before;
  EXPECT_EQ(c.result, rc);
  EXPECT_EQ(0u, response.size());
  EXPECT_LT(grownKiB, kMaxGrowthKiB) << "KiB kept";
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = logged.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(logged.substr(at, end - at));
  ASSERT_EQ(c.lines.size(), lines.size()) << logged.substr(0, 2000);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(std::string::npos, lines[i].find(c.lines[i])) << lines[i];
}

INSTANTIATE_TEST_SUITE_P(Answers, RpcUnkeptAnswerTest, ::testing::ValuesIn(kUnkeptAnswers),
                         [](const ::testing::TestParamInfo<UnkeptAnswerCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RpcClientTest, VerboseLinesMaskPasswords) {
  controller_.setAnswer(SimAnswer::kText, R"({"pass": "back"})");
  LogCapture log;
  std::string response;
  ASSERT_EQ(0, loop_.transport().rcall(port_, R"({"videoRtspAuthPass": "rtsp-pw", "pass": "pw"})",
                                       response, kCallMs, true));
  std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find(R"( {"videoRtspAuthPass": "***", "pass": "***"})" "\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("<<< ")) << text;
  EXPECT_NE(std::string::npos, text.find(R"({"pass": "***"})" "\n")) << text;
  EXPECT_EQ(0u, text.find(">>> "));
  for (const char* secret : {"rtsp-pw", "\"pw\"", "back"}) EXPECT_EQ(std::string::npos, text.find(secret));
  EXPECT_EQ(R"({"pass": "back"})", response);
}

struct LoopCall {
  RPCTransport* transport;
  int port;
  std::atomic<int> result{-2};
};

void onLoopCall(evutil_socket_t, short, void* arg) {
  LoopCall* c = static_cast<LoopCall*>(arg);
  std::string response;
  c->result = c->transport->rcall(c->port, "{}", response, kCallMs, false);
}

// On the loop thread the call could never complete: refused at once rather
// than reported as delivered after its time-out.
TEST_F(RpcClientTest, RefusedOnTheLoopThread) {
  LoopCall call;
  call.transport = &loop_.transport();
  call.port = port_;
  AutoEvent event(loop_.base(), -1, 0, onLoopCall, &call, 0);
  LogCapture log;
  ASSERT_EQ(0, event.add(0));
  ASSERT_TRUE(waitUntil([&] { return call.result.load() != -2; }, kWaitMs));
  EXPECT_EQ(-1, call.result.load());
  EXPECT_NE(std::string::npos, log.text().find("rcall refused on the event-loop thread")) << log.text();
  EXPECT_EQ(0u, controller_.receivedCount());
}

// A connect still under way when the loop starts the call: the loop
// cannot write at once and leaves the frame to the buffer event, which
// sends it once the connect completes. The peer's accept queue is full
// (one connection not accepted, backlog 0), so the kernel drops the call's
// first SYN; once the queue has room, the SYN sent again about a second
// later gets through.
TEST(RpcClientConnect, FrameWaitsForAConnectStillUnderWay) {
  AutoFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.get(), 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(listener.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(listener.get(), 0));
  ASSERT_EQ(0, getsockname(listener.get(), reinterpret_cast<struct sockaddr*>(&a), &len));
  const int port = ntohs(a.sin_port);
  AutoFd filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(0, connect(filler.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a));

  RpcTestLoop loop(nullptr);
  ASSERT_EQ(0, loop.initResult());
  const std::string request = "{\"late\": 2}";
  int rc = 99;
  std::string response = "unset";
  std::thread caller([&] { rc = loop.transport().rcall(port, request, response, kCallMs, false); });
  // The call's SYN meets the full queue; then the queue gets its room back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  AutoFd first(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(first.get(), 0);
  first.close();
  filler.close();
  struct pollfd p = {listener.get(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, kWaitMs));
  AutoFd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(peer.get(), 0);
  std::string frame;
  const size_t frameSize = 4 + request.size();
  char buf[256];
  while (frame.size() < frameSize) {
    struct pollfd q = {peer.get(), POLLIN, 0};
    ASSERT_EQ(1, poll(&q, 1, kWaitMs));
    ssize_t n = read(peer.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    frame.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(request, frame.substr(4));
  const char emptyFrame[4] = {0, 0, 0, 0};
  ASSERT_EQ(4, write(peer.get(), emptyFrame, sizeof emptyFrame));
  caller.join();
  EXPECT_EQ(0, rc);
  EXPECT_EQ("", response);
}

// ---- Concurrency ----

TEST_F(RpcClientTest, ManyCallsFromManyThreads) {
  const int kThreads = 30;
  const int kCalls = 500;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<int> results;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int n = next++; n < kCalls; n = next++) {
        std::string response = "unset";
        int rc = loop_.transport().rcall(port_, "{\"call\": " + std::to_string(n) + "}", response,
                                         kCallMs, false);
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(rc == 0 && response.empty() ? 0 : (rc != 0 ? rc : -100));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::vector<int>(kCalls, 0), results);
  std::set<std::string> texts;
  for (const auto& r : controller_.received()) texts.insert(r.text);
  EXPECT_EQ(static_cast<size_t>(kCalls), texts.size());
  EXPECT_TRUE(waitUntil([&] { return controller_.openConnections() == 0; }, kWaitMs));
}

// Blocks the loop thread in a timer callback until released.
struct LoopStall {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
};

void onStall(evutil_socket_t, short, void* arg) {
  LoopStall* s = static_cast<LoopStall*>(arg);
  std::unique_lock<std::mutex> lock(s->mutex);
  s->entered = true;
  s->cv.notify_all();
  s->cv.wait(lock, [s] { return s->released; });
}

void onPass(evutil_socket_t, short, void* arg) { *static_cast<std::atomic<bool>*>(arg) = true; }

// The call gives up on a loop that does not run: its own wait ends, then the
// buffer event's free wait (5000 ms). The frame never left, so the message
// was not delivered. When the loop runs again, the abandoned buffer event's
// connect completes, and no callback may reach the finished call (ASan sees
// any touch of its freed state).
TEST_F(RpcClientTest, StalledLoopNeverCallsBackIntoAFinishedCall) {
  LoopStall stall;
  AutoEvent timer(loop_.base(), -1, 0, onStall, &stall, 0);
  ASSERT_EQ(0, timer.add(0));
  {
    std::unique_lock<std::mutex> lock(stall.mutex);
    ASSERT_TRUE(stall.cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return stall.entered; }));
  }
  std::string response = "unset";
  int rc;
  std::string logged;
  {
    LogCapture log;
#if defined(__SANITIZE_ADDRESS__)
    // The buffer event that the loop never freed is left to libevent.
    __lsan::ScopedDisabler leftToLibevent;
#endif
    rc = loop_.transport().rcall(port_, "{\"late\": 1}", response, 300, false);
    logged = log.text();
  }
  EXPECT_EQ(1, rc);
  EXPECT_EQ("", response);
  EXPECT_NE(std::string::npos, logged.find("RPC request to port " + std::to_string(port_) +
                                           " not sent in full within 300 ms"))
      << logged;
  EXPECT_NE(std::string::npos, logged.find("Timeout in waiting for bufferevent deletion")) << logged;
  {
    std::lock_guard<std::mutex> lock(stall.mutex);
    stall.released = true;
  }
  stall.cv.notify_all();
  // libevent times events added during a pass of callbacks from the time
  // the pass began, which the stall made 5 s old: let a fresh pass begin.
  std::atomic<bool> passed{false};
  AutoEvent marker(loop_.base(), -1, 0, onPass, &passed, 0);
  ASSERT_EQ(0, marker.add(0));
  ASSERT_TRUE(waitUntil([&] { return passed.load(); }, kWaitMs));
  std::string again;
  EXPECT_EQ(0, loop_.transport().rcall(port_, "{}", again, kCallMs, false));
}

// ---- The daemon's stop ----

// The daemon leaves its loop, then signals the stop: a call that waits on a
// silent controller ends at once, without waiting for a loop that no longer
// runs, and a call made afterwards is refused without touching the network.
// The stop is process-wide, so this runs in a child; its findings come back
// as the exit status and the lines it prints.
TEST(RpcClientStop, EndsAWaitingCallAndRefusesLaterOnes) {
  qrvntest::TempDir tmp;
  const std::string out = tmp.file("child.out");
  int status = qrvntest::runInChild(
      [] {
        SimController controller;
        std::string err;
        const int port = controller.listen(0, err);
        if (port <= 0) return 10;
        controller.setAnswer(SimAnswer::kSilent);
        RpcTestLoop loop(nullptr);
        if (loop.initResult() != 0) return 11;
        int rc = 99;
        std::string response = "unset";
        std::thread caller([&] { rc = loop.transport().rcall(port, "{\"a\": 1}", response, kCallMs, false); });
        const bool sent = waitUntil([&] { return controller.receivedCount() == 1; }, kWaitMs);
        loop.leaveLoop();
        struct timespec start;
        monotonicNow(start);
        signalStop();
        caller.join();
        const uint64_t ms = elapsedMsSince(start);
        printf("rc=%d response=%s ms=%llu\n", rc, response.c_str(), static_cast<unsigned long long>(ms));
        if (!sent) return 12;
        if (rc != -1 || response != "unset") return 13;
        if (ms > 1000) return 14;  // 6000 ms before the stop existed
        std::string later = "unset";
        if (loop.transport().rcall(port, "{}", later, kCallMs, false) != -1 || later != "unset") return 15;
        if (controller.receivedCount() != 1) return 16;
        return 0;
      },
      out);
  const std::string printed = qrvntest::readFile(out);
  ASSERT_TRUE(WIFEXITED(status)) << printed;
  EXPECT_EQ(0, WEXITSTATUS(status)) << printed;
  EXPECT_NE(std::string::npos, printed.find("rcall abandoned, the daemon is stopping, port=")) << printed;
  EXPECT_NE(std::string::npos, printed.find("rcall refused, the daemon is stopping, port=")) << printed;
}

// ---- The script twin of the stand-in ----

TEST_F(RpcClientTest, ScriptTwinRecordsAndAnswersEmpty) {
  std::string command = std::string("python3 ") + QRVN_SIM_CONTROLLER_SCRIPT + " --port 0 --count 1";
  FILE* twin = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, twin);
  char line[512] = {0};
  ASSERT_NE(nullptr, fgets(line, sizeof line, twin));
  int port = 0;
  ASSERT_EQ(1, sscanf(line, "listening on 127.0.0.1:%d", &port)) << line;
  std::string response = "unset";
  EXPECT_EQ(0, loop_.transport().rcall(port, R"({"header": {"target": "motion"}})", response, kCallMs, false));
  EXPECT_EQ("", response);
  ASSERT_NE(nullptr, fgets(line, sizeof line, twin));
  EXPECT_EQ(std::string("received on ") + std::to_string(port) + R"(: {"header": {"target": "motion"}})" "\n",
            line);
  EXPECT_EQ(0, pclose(twin));
}

}  // namespace
