// The discovery responder on its fixed port 10001, in private namespaces:
// real UDP requests from loopback sockets, answers checked byte by byte
// against datagrams the test writes out itself.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nvr/core/discovery_sources.h"
#include "nvr/core/nvrqrvndiscover.h"
#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"
#include "tests/sim/discovery_datagram.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_udp.h"
#include "tests/support/test_support.h"

namespace {

using qrvnsim::answer;
using qrvnsim::be32;
using qrvnsim::Bytes;
using qrvnsim::tlv;

const char kDefaultTag[] = "Veyra default";
const char kDefaultEssid[] = "00000000-0000-0000-0000-000000000000";
const char kVersion[] = "VEYRAN.x86.v2.1.0.069fecd716.130528.2249";
const int kAnswerWaitMs = 5000;

NetworkInterfaceRecord record(uint8_t macLast, uint8_t ipLast) {
  return NetworkInterfaceRecord{{0x02, 0x00, 0x00, 0x00, 0x00, macLast, 192, 0, 2, ipLast}};
}

struct Tlv {
  uint8_t type;
  Bytes value;
};

// The test's own reading of an answer: the TLVs, or a failure when the header
// or a TLV does not add up.
::testing::AssertionResult splitAnswer(const Bytes& answer, std::vector<Tlv>& tlvs) {
  if (answer.size() < 4 || answer[0] != 1 || answer[1] != 0) {
    return ::testing::AssertionFailure() << "bad header";
  }
  size_t payload = (static_cast<uint8_t>(answer[2]) << 8) | static_cast<uint8_t>(answer[3]);
  if (payload != answer.size() - 4) return ::testing::AssertionFailure() << "payload length";
  size_t at = 4;
  while (at < answer.size()) {
    if (answer.size() - at < 3) return ::testing::AssertionFailure() << "TLV header cut";
    size_t len = (static_cast<uint8_t>(answer[at + 1]) << 8) | static_cast<uint8_t>(answer[at + 2]);
    if (answer.size() - at - 3 < len) return ::testing::AssertionFailure() << "TLV value cut";
    tlvs.push_back(Tlv{static_cast<uint8_t>(answer[at]), answer.substr(at + 3, len)});
    at += 3 + len;
  }
  return ::testing::AssertionSuccess();
}

// A UDP client socket on 127.0.0.1 with an ephemeral port.
class Client {
 public:
  // Bound to ip:port; the responder's own port 10001 is shared with it.
  explicit Client(const char* ip = "127.0.0.1", uint16_t port = 0) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    int one = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = qrvntest::ipv4Address(ip, port);
    bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
  }
  bool send(const Bytes& request, const char* ip = "127.0.0.1") {
    struct sockaddr_in to = qrvntest::ipv4Address(ip, 10001);
    return sendto(fd_.get(), request.data(), request.size(), 0,
                  reinterpret_cast<struct sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(request.size());
  }
  bool readable() {
    struct pollfd p = {fd_.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Reads every waiting datagram; their number.
  int drain() {
    Bytes datagram;
    int n = 0;
    while (receive(datagram)) ++n;
    return n;
  }
  // One waiting datagram (and its source port), or false when none waits.
  bool receive(Bytes& datagram, uint16_t* fromPort = nullptr) {
    char buf[2048];
    struct sockaddr_in from;
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT,
                         reinterpret_cast<struct sockaddr*>(&from), &len);
    if (n < 0) return false;
    datagram.assign(buf, static_cast<size_t>(n));
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return true;
  }

 private:
  AutoFd fd_;
};

class DiscoverResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qrvntest::inPrivateNamespaces()) return;  // the body re-runs itself inside
    base_ = event_base_new();
    ASSERT_NE(nullptr, base_);
    ASSERT_EQ(0, event_base_priority_init(base_, 3));
    interfaces_ = {record(0x01, 10)};
  }
  void TearDown() override {
    responder_.reset();
    if (base_) event_base_free(base_);
  }
  void start(const std::string& tag = kDefaultTag, const std::string& essid = kDefaultEssid,
             int32_t mode = 0, int32_t proto = 1, int32_t port = 7443) {
    responder_ = startDiscoveryResponder(base_, &interfaces_, mode, tag, proto, port, essid);
    ASSERT_TRUE(responder_ && responder_->isInitialized());
  }
  // Runs the loop until client has a datagram waiting (or the budget ends).
  ::testing::AssertionResult pumpUntilAnswer(Client& client) {
    Deadline deadline(kAnswerWaitMs);
    while (!client.readable()) {
      if (deadline.expired()) return ::testing::AssertionFailure() << "no answer";
      struct timeval slice = msToTimeval(50);
      event_base_loopexit(base_, &slice);
      event_base_loop(base_, EVLOOP_ONCE);
    }
    return ::testing::AssertionSuccess();
  }
  // Sends request and returns the one answer, with the uptime seconds the
  // answer may carry.
  Bytes ask(const Bytes& request, uint32_t& uptimeMin, uint32_t& uptimeMax,
            const char* ip = "127.0.0.1") {
    Client client;
    uptimeMin = static_cast<uint32_t>(elapsedMsSince(processStartStamp) / 1000);
    EXPECT_TRUE(client.send(request, ip));
    EXPECT_TRUE(pumpUntilAnswer(client));
    uptimeMax = static_cast<uint32_t>(elapsedMsSince(processStartStamp) / 1000);
    Bytes answer;
    EXPECT_TRUE(client.receive(answer));
    return answer;
  }
  Bytes ask(const Bytes& request) {
    uint32_t lo, hi;
    return ask(request, lo, hi);
  }
  // Asks request and expects the default answer with an uptime between the
  // ask's start and end; the answer.
  Bytes expectDefaultAnswerTo(const Bytes& request);

  struct event_base* base_ = nullptr;
  std::vector<NetworkInterfaceRecord> interfaces_;
  std::unique_ptr<NVRQrvnDiscover> responder_;
};

const Bytes kRequest("\x01\x00\x00\x00", 4);

// The default answer for one interface, written out field by field, with the
// uptime it carries.
Bytes defaultAnswer(uint32_t uptime) {
  Bytes payload = tlv(2, Bytes("\x02\x00\x00\x00\x00\x01\xc0\x00\x02\x0a", 10)) +
                  tlv(1, Bytes("\x02\x00\x00\x00\x00\x01", 6)) + tlv(10, be32(uptime)) +
                  tlv(11, kDefaultTag) + tlv(12, "Veyra") + tlv(14, Bytes("\x00\x00\x01\x00", 4)) +
                  tlv(15, Bytes("\x00\x01\x1d\x13", 4)) + tlv(3, kVersion) + tlv(13, kDefaultEssid);
  return answer(payload);
}

// The uptime field of an answer laid out like defaultAnswer.
uint32_t uptimeOf(const Bytes& answer) {
  const size_t at = 4 + 13 + 9 + 3;
  if (answer.size() < at + 4) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(answer.data() + at);
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

Bytes DiscoverResponderTest::expectDefaultAnswerTo(const Bytes& request) {
  uint32_t lo = 0, hi = 0;
  const Bytes answer = ask(request, lo, hi);
  const uint32_t uptime = uptimeOf(answer);
  EXPECT_LE(lo, uptime);
  EXPECT_GE(hi, uptime);
  EXPECT_EQ(defaultAnswer(uptime), answer);
  return answer;
}

TEST_F(DiscoverResponderTest, DefaultAnswerIsByteExact) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  ASSERT_EQ(153u, expectDefaultAnswerTo(kRequest).size());
}

// Datagrams the responder must ignore: anything that does not begin like a
// request (every answer begins like one, too), requests of any length from
// the responder port 10001, where only responders send from, and requests
// from the ports of well-known services (an echo service would send the
// answer back as a new request). Every one
// is followed by a valid request from another socket, whose answer proves
// the ignored one was handled.
TEST_F(DiscoverResponderTest, NoRequestOrFromTheResponderPortIsIgnored) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  const struct {
    Bytes datagram;
    uint16_t fromPort;  // 0: an ephemeral port
  } kIgnored[] = {
      {Bytes(), 0},
      {Bytes("\x01", 1), 0},
      {Bytes("\x01\x00\x00", 3), 0},
      {Bytes("\x02\x00\x00\x00", 4), 0},
      {Bytes("\x01\x01\x00\x00", 4), 0},
      {Bytes("\x00\x00\x00\x00", 4), 0},
      {kRequest, 10001},
      {Bytes("\x01\x00\x00\x05", 4) + "abcde", 10001},
      {defaultAnswer(0), 10001},
      {kRequest, 7},
      {kRequest, 1023},
  };
  for (const auto& c : kIgnored) {
    SCOPED_TRACE(::testing::PrintToString(c.datagram) + " from port " + std::to_string(c.fromPort));
    // From another loopback address, so that an answer to port 10001 would
    // reach this socket and not the responder's own.
    Client ignored(c.fromPort ? "127.0.0.2" : "127.0.0.1", c.fromPort);
    Client probe;
    ASSERT_TRUE(ignored.send(c.datagram));
    ASSERT_TRUE(probe.send(kRequest));
    ASSERT_TRUE(pumpUntilAnswer(probe));
    Bytes datagram;
    EXPECT_FALSE(ignored.receive(datagram)) << "answered " << datagram.size() << " bytes";
  }
}

// Whatever follows the first two bytes, the answer is that to 01 00 00 00.
TEST_F(DiscoverResponderTest, LongerRequestsAreAnsweredLikeTheShortOne) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  const Bytes kAnswered[] = {
      Bytes("\x01\x00\x00\x05", 4) + "abcde",
      Bytes("\x01\x00", 2) + Bytes(98, '\xff'),
      Bytes("\x01\x00\x00\x00\x00", 5),
      Bytes("\x01\x00\xff\xff", 4),
      // An answer from a client port: answering it starts no exchange, as
      // answers come from port 10001.
      defaultAnswer(0),
  };
  for (const Bytes& request : kAnswered) {
    SCOPED_TRACE(::testing::PrintToString(request));
    expectDefaultAnswerTo(request);
  }
}

// A burst of more requests than the budget: the budget is answered at once,
// then reading stops for the rest of the second with one log line, and the
// requests that waited in the socket are answered after it.
TEST_F(DiscoverResponderTest, BurstBeyondTheBudgetWaitsForTheNextSecond) {
  QRVN_IN_PRIVATE_NAMESPACES();
  qrvntest::LogCapture capture;
  start();
  const int kExtra = 50;
  Client client;
  int answers = 0;
  for (int i = 0; i < kDiscoveryDatagramsPerSecond + kExtra; ++i) {
    ASSERT_TRUE(client.send(kRequest));
    event_base_loop(base_, EVLOOP_NONBLOCK);
    answers += client.drain();
  }
  for (int i = 0; i < 10; ++i) event_base_loop(base_, EVLOOP_NONBLOCK);
  answers += client.drain();
  EXPECT_EQ(kDiscoveryDatagramsPerSecond, answers);

  Deadline deadline(5000);
  while (answers < kDiscoveryDatagramsPerSecond + kExtra && !deadline.expired()) {
    ASSERT_TRUE(pumpUntilAnswer(client));
    answers += client.drain();
  }
  EXPECT_EQ(kDiscoveryDatagramsPerSecond + kExtra, answers);
  const std::string log = capture.text();
  EXPECT_EQ(0u, log.find("##W ")) << log;
  EXPECT_NE(std::string::npos, log.find(" Discovery flood: " + std::to_string(kDiscoveryDatagramsPerSecond) +
                                        " datagrams within a second, reading paused for "))
      << log;
  EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << log;
}

TEST_F(DiscoverResponderTest, MulticastRequestIsAnsweredByUnicast) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  Client client;
  ASSERT_TRUE(client.send(kRequest, "233.89.188.1"));
  ASSERT_TRUE(pumpUntilAnswer(client));
  Bytes answer;
  uint16_t fromPort = 0;
  ASSERT_TRUE(client.receive(answer, &fromPort));
  EXPECT_EQ(10001, fromPort);
  EXPECT_EQ(defaultAnswer(uptimeOf(answer)), answer);
}

// Requests whose source is no single host's address: answered, each would go
// to many hosts (a subnet, everyone) or to none that asked. The sources are
// spoofed, and the namespace's count of UDP datagrams sent shows whether the
// responder answered; a default route lets an answer to any address leave.
// Hosts on the interfaces' subnets are answered, and so is 0.0.0.0 from this
// host itself.
TEST_F(DiscoverResponderTest, RequestsFromNoSingleHostAreNotAnswered) {
  QRVN_IN_PRIVATE_NAMESPACES();
  // dX has an address without a broadcast address of its own and one with
  // a broadcast address that is not the standard one.
  ASSERT_EQ(0, system("ip link add dX type veth peer name dY && ip addr add 10.9.8.1/24 dev dX && "
                      "ip addr add 10.9.6.1/24 brd 10.9.6.127 dev dX && ip link set dX up && ip link set dY up && "
                      "ip route add default dev dX"));
  start();
  struct Source {
    const char* ip;
    bool answered;
    // Sent as a link-layer broadcast on this interface (the only way in for
    // a source of 0.0.0.0): on dY it comes in on dX, as from a host of that
    // link, on lo as from this host. Else sent to 127.0.0.1 through a raw
    // socket.
    const char* sentOn = nullptr;
  };
  auto expectAnswers = [&](const std::vector<Source>& sources) {
    for (const Source& source : sources) {
      SCOPED_TRACE(source.ip);
      Client probe;
      const long before = qrvntest::udpOutDatagrams();
      std::string err;
      ASSERT_EQ(0, source.sentOn
                       ? qrvntest::sendUdpInto(source.sentOn, source.ip, 40000, "255.255.255.255", 10001, kRequest, err)
                       : qrvntest::sendSpoofedUdp(source.ip, 40000, "127.0.0.1", 10001, kRequest, err))
          << err;
      ASSERT_TRUE(probe.send(kRequest));
      ASSERT_TRUE(pumpUntilAnswer(probe));
      // The probe's request and its answer, and the answer to the spoofed
      // request when it got one.
      EXPECT_EQ(before + 2 + (source.answered ? 1 : 0), qrvntest::udpOutDatagrams());
    }
  };
  expectAnswers({{"0.0.0.0", false, "dY"},
                 {"192.0.2.9", true, "dY"},
                 // A client of this host whose only address is on loopback.
                 {"0.0.0.0", true, "lo"},
                 {"255.255.255.255", false},
                 {"224.0.0.1", false},
                 {"233.89.188.1", false},
                 {"239.255.255.250", false},
                 {"10.9.8.255", false},
                 {"10.9.6.127", false},
                 {"10.9.6.255", false},
                 {"127.255.255.255", false},
                 {"10.9.8.7", true},
                 {"10.9.8.1", true},
                 {"10.9.6.1", true},
                 {"127.0.0.5", true},
                 {"192.0.2.5", true}});
  // An interface that comes later counts once the responder's list of the
  // interfaces is old enough to be read again.
  ASSERT_EQ(0, system("ip link add dZ type veth peer name dW && ip addr add 10.9.7.1/24 dev dZ && "
                      "ip link set dZ up && ip link set dW up"));
  for (Deadline aged(kDiscoveryInterfacesMaxAgeMs); !aged.expired();) {
    struct timeval rest = msToTimeval(aged.remainingMs());
    event_base_loopexit(base_, &rest);
    event_base_dispatch(base_);
  }
  expectAnswers({{"10.9.7.255", false}, {"10.9.7.7", true}});
}

struct OptionCase {
  const char* name;
  std::string tag;
  std::string essid;
  int32_t mode, proto, port;
  Bytes tagValue, essidValue, modeValue, webValue;
};

TEST_F(DiscoverResponderTest, OptionsReachTheirTlvs) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string k100(100, 't');
  const OptionCase kCases[] = {
      {"texts cut to 64 bytes", k100, std::string(70, 'e'), 0, 1, 7443, k100.substr(0, 64),
       std::string(64, 'e'), be32(256), be32(0x10000 + 7443)},
      {"empty texts", "", "", 1, 1, 1, "", "", be32(257), be32(0x10001)},
      {"slave over HTTP", "x", "y", 2, 0, 65535, "x", "y", be32(258), be32(65535)},
      {"bytes kept as they are", Bytes("a\"\n\0\xff", 5), "\t", 0, 0, 80, Bytes("a\"\n\0\xff", 5),
       "\t", be32(256), be32(80)},
  };
  for (const OptionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    responder_.reset();
    start(c.tag, c.essid, c.mode, c.proto, c.port);
    std::vector<Tlv> tlvs;
    ASSERT_TRUE(splitAnswer(ask(kRequest), tlvs));
    std::vector<int> types;
    for (const Tlv& t : tlvs) types.push_back(t.type);
    ASSERT_EQ((std::vector<int>{2, 1, 10, 11, 12, 14, 15, 3, 13}), types);
    EXPECT_EQ(c.tagValue, tlvs[3].value);
    EXPECT_EQ(c.modeValue, tlvs[5].value);
    EXPECT_EQ(c.webValue, tlvs[6].value);
    EXPECT_EQ(c.essidValue, tlvs[8].value);
  }
}

TEST_F(DiscoverResponderTest, EveryInterfaceInListOrderAndTheFirstMac) {
  QRVN_IN_PRIVATE_NAMESPACES();
  interfaces_ = {record(0x07, 1), record(0x03, 2)};
  start();
  std::vector<Tlv> tlvs;
  ASSERT_TRUE(splitAnswer(ask(kRequest), tlvs));
  ASSERT_GE(tlvs.size(), 3u);
  EXPECT_EQ(2, tlvs[0].type);
  EXPECT_EQ(Bytes("\x02\x00\x00\x00\x00\x07\xc0\x00\x02\x01", 10), tlvs[0].value);
  EXPECT_EQ(2, tlvs[1].type);
  EXPECT_EQ(Bytes("\x02\x00\x00\x00\x00\x03\xc0\x00\x02\x02", 10), tlvs[1].value);
  EXPECT_EQ(1, tlvs[2].type);
  EXPECT_EQ(Bytes("\x02\x00\x00\x00\x00\x07", 6), tlvs[2].value);
}

// With more interfaces than the 512-byte answer holds, the address TLVs that
// fit come first and the rest are left out; the answer stays well formed.
TEST_F(DiscoverResponderTest, ManyInterfacesFillTheAnswerWithoutOverflow) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const struct {
    size_t interfaces;
    std::string essid;
    size_t addressTlvs;
    std::vector<int> laterTypes;
  } kCases[] = {
      // 22 * 13 = 286 bytes of addresses leave room for the rest at their
      // longest (215 bytes).
      {22, kDefaultEssid, 22, {1, 10, 11, 12, 14, 15, 3, 13}},
      // 34 * 13 = 442: 12 bytes are left after the web port, too few for the
      // version, enough for the short essid behind it.
      {34, "e", 34, {1, 10, 11, 12, 14, 15, 13}},
      {40, kDefaultEssid, 39, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.interfaces);
    interfaces_.clear();
    for (size_t i = 0; i < c.interfaces; ++i)
      interfaces_.push_back(record(static_cast<uint8_t>(i), 1));
    responder_.reset();
    start(kDefaultTag, c.essid);
    Bytes answer = ask(kRequest);
    EXPECT_LE(answer.size(), 512u);
    std::vector<Tlv> tlvs;
    ASSERT_TRUE(splitAnswer(answer, tlvs));
    std::vector<int> later;
    size_t addresses = 0;
    for (const Tlv& t : tlvs) {
      if (t.type == 2)
        ++addresses;
      else
        later.push_back(t.type);
    }
    EXPECT_EQ(c.addressTlvs, addresses);
    EXPECT_EQ(c.laterTypes, later);
  }
}

TEST_F(DiscoverResponderTest, TakenPortIsLoggedAndTheCallerGoesOn) {
  QRVN_IN_PRIVATE_NAMESPACES();
  AutoFd holder(socket(AF_INET, SOCK_DGRAM, 0));
  struct sockaddr_in any = qrvntest::ipv4Address("0.0.0.0", 10001);
  ASSERT_EQ(0, bind(holder.get(), reinterpret_cast<struct sockaddr*>(&any), sizeof(any)));
  std::string log;
  {
    qrvntest::LogCapture capture;
    std::unique_ptr<NVRQrvnDiscover> responder =
        startDiscoveryResponder(base_, &interfaces_, 0, kDefaultTag, 1, 7443, kDefaultEssid);
    EXPECT_EQ(nullptr, responder);
    log = capture.text();
  }
  EXPECT_NE(std::string::npos, log.find("Failed to create multicast discovery socket\n"));
  EXPECT_NE(std::string::npos, log.find("NVRQrvnDiscover failed to initialize\n"));
  EXPECT_EQ(std::string::npos, log.find(kFatalSuffix));
  EXPECT_FALSE(isTerminateSignaled());

  // Once the port is free the responder starts, and gives it back when it goes.
  holder.close();
  start();
  responder_.reset();
  holder.reset(socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(0, bind(holder.get(), reinterpret_cast<struct sockaddr*>(&any), sizeof(any)));
}

TEST_F(DiscoverResponderTest, EmptyInterfaceListIsRefused) {
  QRVN_IN_PRIVATE_NAMESPACES();
  interfaces_.clear();
  qrvntest::LogCapture capture;
  EXPECT_EQ(nullptr,
            startDiscoveryResponder(base_, &interfaces_, 0, kDefaultTag, 1, 7443, kDefaultEssid));
  EXPECT_NE(std::string::npos,
            capture.text().find("Empty interface list supplied to NVRQrvnDiscover_impl\n"));
}

TEST_F(DiscoverResponderTest, MissingEventBaseIsFatal) {
  QRVN_IN_PRIVATE_NAMESPACES();
  qrvntest::TempDir tmp;
  int status = qrvntest::runInChild(
      [&] {
        NVRQrvnDiscover responder(nullptr, &interfaces_, 0, kDefaultTag, 1, 7443, kDefaultEssid);
        return !responder.isInitialized() && isTerminateSignaled() ? 0 : 1;
      },
      tmp.file("out"));
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, qrvntest::readFile(tmp.file("out"))
                                   .find("Invalid event_base supplied to NVRQrvnDiscover_impl ALL "
                                         "THREADS SIGNALED TO TERMINATE"));
}

}  // namespace
