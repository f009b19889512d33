// The delivered daemon's discovery responder under hostile traffic, in
// private namespaces: datagrams spoofed from the responder port 10001 (the
// daemon's own addresses, and a second recorder joined to it by a veth pair)
// or from addresses of no single host, and a flood of requests at full
// speed. No answer may feed a loop or go to many hosts, the camera's 200 ms
// pings must go on, and real clients must still be answered, also when they
// send the longer requests the protocol allows.
//
// The second recorder is the real responder in a network namespace of its
// own (ResponderHost); the spoofed datagrams leave a raw socket of the test,
// which may write any source address, as a spoofing sender on the network
// would (or a local user who bound port 10001 and let go of it).
#include <gtest/gtest.h>
#include <jansson.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "nvr/core/nvrqrvndiscover.h"
#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"
#include "tests/discover/responder_host.h"
#include "tests/e2e/e2e_discovery.h"
#include "tests/e2e/e2e_system.h"
#include "tests/sim/discovery_datagram.h"
#include "tests/sim/sim_evostream.h"
#include "tests/support/raw_udp.h"
#include "tests/support/test_support.h"

#ifndef QRVN_DISCOVER_PATH
#error "QRVN_DISCOVER_PATH must name the built discovery tool"
#endif

namespace {

using qrvne2e::kDiscoveryPort;
using qrvne2e::payloadOf;
using qrvne2e::rpcRequest;
using qrvnsim::Bytes;

const Bytes kRequest(qrvne2e::kDiscoveryRequest, sizeof(qrvne2e::kDiscoveryRequest));
const char kLoopback[] = "127.0.0.1";
// The link to the other recorder (ResponderHost 1, link 1): our end and its.
const char kOurLinkIp[] = "10.20.11.1";
const char kOtherIp[] = "10.20.11.2";
const char kLinkBroadcastIp[] = "10.20.11.255";
// An echo service on another loopback address of this host.
const char kEchoIp[] = "127.0.0.2";
const uint16_t kEchoPort = 7;
const char kOtherTag[] = "Other recorder";
// The responder's line for a second in which it stopped reading.
const char kFloodLog[] = "Discovery flood: ";
// A camera pinged every 200 ms gets 5 pings a second. On a loaded 2-core
// machine each ping (a command that the camera's sshd starts) may take longer
// than its period, and ticks are skipped meanwhile: 0.8 a second was seen.
// A starved event loop gives none.
const double kMinPingsPerSecond = 0.5;
const int kWindowMs = 5000;

// A UDP echo service (as port 7 has on many hosts): sends every datagram
// back to its sender, until destroyed.
class UdpEcho {
 public:
  UdpEcho(const char* ip, uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd_.get() < 0 || bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) return;
    bound_ = true;
    thread_ = std::thread([this] { run(); });
  }
  ~UdpEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  long echoed() const { return echoed_.load(); }

 private:
  void run() {
    char buffer[2048];
    while (!stop_) {
      struct pollfd p = {fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      struct sockaddr_in from;
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr*>(&from), &length);
      if (n < 0) continue;
      sendto(fd_.get(), buffer, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr*>(&from), length);
      ++echoed_;
    }
  }

  AutoFd fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long> echoed_{0};
  std::thread thread_;
};

class DiscoveryDefenceTest : public ::testing::Test {
 protected:
  // Inside the namespaces: the other recorder with its link, the camera,
  // then the daemon with its responder, managing the camera. false (after a
  // failure) when the test cannot go on.
  bool startAll() {
    // The other recorder forks before any thread of the test exists.
    other_.reset(new qrvntest::ResponderHost(1, kOtherTag));
    if (!other_->addLink(1)) return fail("the link to the other recorder");
    std::string err;
    if (camera_.start(false, err) != 0) return fail("camera: " + err);
    qrvne2e::SystemOptions options;
    options.discovery = true;
    options.keepAlive = false;
    if (system_.start(options, err) != 0) return fail(err);
    if (system_.send(rpcRequest("addCamera", 1, camera_.addPayload("cam-d"))) != "") return fail("addCamera refused");
    const std::string reply = payloadOf(system_.reply(1, 30000));
    if (reply.find("\"status\": \"rpc.sts.ok\"") == std::string::npos) return fail("addCamera: " + reply);
    if (!other_->start()) return fail("the other recorder's responder");
    return true;
  }
  bool fail(const std::string& why) {
    ADD_FAILURE() << why << "\n" << system_.log();
    return false;
  }

  qrvntest::TempDir tmp_;
  std::unique_ptr<qrvntest::ResponderHost> other_;
  qrvne2e::SystemCamera camera_{"dscvcam"};
  qrvne2e::RunningSystem system_{tmp_.path()};
};

// Datagrams that claim to come from a responder (port 10001): from the
// daemon itself, from the other recorder to us and from us to it, and a
// request forged as from an echo service, which sends every answer back.
// Answered, each would start an endless exchange of answers that starves the
// camera's pings: none gets an answer, while a request from a client port of
// the other recorder gets its one. Afterwards qrvn.discover finds both
// recorders.
TEST_F(DiscoveryDefenceTest, SpoofedResponderDatagramsStartNoLoop) {
  QRVN_IN_PRIVATE_NAMESPACES();
  if (!startAll()) return;
  const Bytes otherAnswer =
      qrvnsim::answer(qrvnsim::tlv(1, Bytes("\x02\x00\x00\x01\x01\x01", 6)) + qrvnsim::tlv(12, "Veyra"));
  const struct {
    const char* name;
    const char* srcIp;
    uint16_t srcPort;
    const char* dstIp;
    Bytes payload;
    long answers;  // datagrams the daemon sends for it
  } kCases[] = {
      {"self-addressed on loopback", kLoopback, kDiscoveryPort, kLoopback, kRequest, 0},
      {"self-addressed on the link", kOurLinkIp, kDiscoveryPort, kOurLinkIp, kRequest, 0},
      {"from the other recorder's responder", kOtherIp, kDiscoveryPort, kOurLinkIp, kRequest, 0},
      {"to the other recorder, as from ours", kOurLinkIp, kDiscoveryPort, kOtherIp, kRequest, 0},
      {"an answer of the other recorder", kOtherIp, kDiscoveryPort, kOurLinkIp, otherAnswer, 0},
      {"a request from a client port of the other recorder", kOtherIp, 40000, kOurLinkIp, kRequest, 1},
      {"a request as from the echo service", kEchoIp, kEchoPort, kLoopback, kRequest, 0},
  };
  UdpEcho echo(kEchoIp, kEchoPort);
  ASSERT_TRUE(echo.bound());
  const int caseMs = kWindowMs / static_cast<int>(sizeof(kCases) / sizeof(kCases[0]));
  const int pingsBefore = camera_.pings();
  struct timespec start;
  monotonicNow(start);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const long before = qrvntest::udpOutDatagrams();
    std::string err;
    ASSERT_EQ(0, qrvntest::sendSpoofedUdp(c.srcIp, c.srcPort, c.dstIp, kDiscoveryPort, c.payload, err)) << err;
    sleepMs(caseMs);
    // Slack for anything else sending UDP in this namespace; an exchange of
    // answers sends thousands.
    const long sent = qrvntest::udpOutDatagrams() - before;
    EXPECT_GE(sent, c.answers);
    EXPECT_LE(sent, c.answers + 2);
  }
  const double seconds = elapsedMsSince(start) / 1000.0;
  EXPECT_GE((camera_.pings() - pingsBefore) / seconds, kMinPingsPerSecond) << "pings in " << seconds << " s";
  EXPECT_EQ(0, echo.echoed()) << "datagrams the echo service sent back";

  // A real client: the tool sees both recorders, on loopback and on the link.
  const std::string out = tmp_.file("discover.out");
  ASSERT_EQ(0, qrvntest::runProgramInChild({QRVN_DISCOVER_PATH, "-d", "1500", "-j"}, out));
  qrvntest::JsonPtr found(json_loads(qrvntest::readFile(out).c_str(), 0, nullptr), json_decref);
  json_t* devices = json_object_get(found.get(), "devices");
  std::set<std::string> names;
  for (size_t i = 0; i < json_array_size(devices); ++i) {
    const char* name = json_string_value(json_object_get(json_array_get(devices, i), "hostname"));
    names.insert(name ? name : "<no hostname>");
  }
  EXPECT_EQ((std::set<std::string>{"End-to-end setup", kOtherTag}), names) << qrvntest::readFile(out);
  EXPECT_TRUE(system_.running()) << system_.log();
}

// Requests of the longer forms the protocol allows get the answer of the
// short one. Requests whose source is no single host's are not answered:
// from the link's broadcast address (the answer would go to every host of
// the link) or from 0.0.0.0 on a link (a host without an address; the answer
// would go to a port of this host that the sender chose). 0.0.0.0 on
// loopback is this host's own client and is answered. A socket at the port the spoofed
// requests come from catches every answer to them: a broadcast on the link
// comes back to this host too. Each spoofed request is followed by a client's
// request, whose answer shows that the spoofed one was handled.
TEST_F(DiscoveryDefenceTest, LongerRequestsAnsweredNoSingleHostSourcesNot) {
  QRVN_IN_PRIVATE_NAMESPACES();
  if (!startAll()) return;
  qrvne2e::DiscoveryClient client;
  std::string shortAnswer;
  ASSERT_TRUE(client.sendRequest());
  ASSERT_TRUE(client.receive(shortAnswer, 5000));
  for (const Bytes& request : {Bytes("\x01\x00\x00\x05", 4) + "abcde", Bytes("\x01\x00", 2) + Bytes(98, 'x')}) {
    SCOPED_TRACE(request.size());
    std::string answer;
    ASSERT_TRUE(client.send(request));
    EXPECT_TRUE(client.receive(answer, 5000));
    EXPECT_EQ(shortAnswer.size(), answer.size());
    EXPECT_EQ(shortAnswer.substr(0, 4), answer.substr(0, 4));
  }

  const uint16_t kSpoofedPort = 40000;
  // A link of the test's own: what is sent on dY comes in on dX.
  ASSERT_EQ(0, system("ip link add dX type veth peer name dY && ip link set dX up && ip link set dY up"));
  AutoFd catcher(socket(AF_INET, SOCK_DGRAM, 0));
  struct sockaddr_in any = qrvntest::ipv4Address("0.0.0.0", kSpoofedPort);
  ASSERT_EQ(0, bind(catcher.get(), reinterpret_cast<struct sockaddr*>(&any), sizeof(any)));
  // Each request is sent raw from srcIp, routed (sentOn null) or as a
  // link-layer broadcast on the interface sentOn.
  const struct {
    const char* name;
    const char* srcIp;
    const char* dstIp;
    const char* sentOn;
    int answers;
  } kCases[] = {
      {"from the link's broadcast address", kLinkBroadcastIp, kOurLinkIp, nullptr, 0},
      {"from 0.0.0.0, broadcast on a link", "0.0.0.0", "255.255.255.255", "dY", 0},
      // What a client of a host whose only address is on loopback sends.
      {"from 0.0.0.0, broadcast on loopback", "0.0.0.0", "255.255.255.255", "lo", 1},
      {"from this host", kLoopback, kOurLinkIp, nullptr, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string err;
    const int sent =
        c.sentOn ? qrvntest::sendUdpInto(c.sentOn, c.srcIp, kSpoofedPort, c.dstIp, kDiscoveryPort, kRequest, err)
                 : qrvntest::sendSpoofedUdp(c.srcIp, kSpoofedPort, c.dstIp, kDiscoveryPort, kRequest, err);
    ASSERT_EQ(0, sent) << err;
    std::string answer;
    ASSERT_TRUE(client.sendRequest());
    ASSERT_TRUE(client.receive(answer, 5000));
    int caught = 0;
    char buf[1500];
    while (recv(catcher.get(), buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++caught;
    EXPECT_EQ(c.answers, caught);
  }
  EXPECT_TRUE(system_.running()) << system_.log();
}

// A local client sends requests as fast as it can for five seconds. The
// responder answers at most its budget a second, the camera keeps its pings,
// the log gets at most one line a second about it, and once the flood is
// over a client is answered again.
TEST_F(DiscoveryDefenceTest, FloodOfRequestsKeepsPingsAndAnswersWithinBudget) {
  QRVN_IN_PRIVATE_NAMESPACES();
  if (!startAll()) return;
  const size_t logBefore = system_.log().size();
  qrvne2e::DiscoveryFlood flood;
  flood.start();
  const int pingsBefore = camera_.pings();
  struct timespec start;
  monotonicNow(start);
  sleepMs(kWindowMs);
  const int pinged = camera_.pings() - pingsBefore;
  flood.stop();
  const double seconds = elapsedMsSince(start) / 1000.0;
  EXPECT_GE(pinged / seconds, kMinPingsPerSecond) << "pings in " << seconds << " s";
  EXPECT_GT(flood.requests(), 10 * kDiscoveryDatagramsPerSecond * seconds) << "a flood, not a trickle";
  EXPECT_LE(flood.answers(), kDiscoveryDatagramsPerSecond * (seconds + 1));

  qrvne2e::DiscoveryClient client;
  EXPECT_TRUE(client.askUntilAnswered(5000)) << "a client after the flood";
  EXPECT_TRUE(system_.running()) << system_.log();
  const std::string log = system_.log().substr(logBefore);
  size_t lines = 0;
  for (size_t at = log.find(kFloodLog); at != std::string::npos; at = log.find(kFloodLog, at + 1)) ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(seconds) + 2) << log;
}

}  // namespace
