// Discovery responder.
//
// One non-blocking UDP socket on 0.0.0.0:10001 with SO_REUSEADDR (so several
// listeners may share the port with processes that allow it) and SO_BROADCAST,
// a member of the multicast group on the default interface. Every readable
// event reads one datagram of at most 64 bytes and, when it is a request from
// a client, answers its sender by unicast.
//
// A request is any datagram of at least 4 bytes that begins with the version
// and command bytes; its length field and whatever follows are not looked
// at, so clients that send a longer request are answered too. An answer
// begins with the same bytes, and responders send it from port 10001 to
// wherever the request came from: answering a datagram from port 10001
// would answer answers, and one datagram spoofed from a responder's address
// and port would start an exchange that never ends. So nothing from port
// 10001 is answered, nor anything from a port below 1024: a well-known
// service such as UDP echo (port 7) would send the answer back, which again
// begins like a request, and one datagram forged as from it would keep the
// two busy for ever. Clients send from ephemeral ports. Nor is a request
// whose source is no single host's
// address (DiscoverySources, which also needs the interface a request came
// in on): spoofed from a subnet's broadcast address it would turn into an
// answer broadcast to the whole subnet.
//
// A flood is bounded by a budget: after kDiscoveryDatagramsPerSecond reads
// within one second the read event is taken off the loop until that second is
// over. The datagrams behind it wait in the socket (or the kernel drops them),
// so the loop, whose camera timers run at a lower priority than this event,
// never spends more than that budget's work a second here.
//
// The answer is built into a fixed 512-byte buffer: the address TLVs go
// first, then the other types in a fixed order; a TLV that no longer fits is
// left out, so a host with very many interfaces still gets a well-formed (if
// incomplete) answer and nothing is ever written past the buffer.
#include "nvr/core/nvrqrvndiscover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

#include "nvr/core/discovery_sources.h"
#include "nvr/runtime/discovery_protocol.h"
#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/common_event.h"

namespace {

const size_t kResponseSize = 512;
const size_t kRequestReadSize = 64;
const size_t kMaxTextLength = 64;
const int kReadPriority = 1;
const int kBudgetWindowMs = 1000;
const uint32_t kNvrModeBase = 256;
const char kProductName[] = "Veyra";
const int kVersionMajor = 2;
const int kVersionMinor = 1;
const int kVersionPatch = 0;

std::string versionText() {
  return "VEYRAN.x86.v" + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) +
         "." + std::to_string(kVersionPatch) + ".069fecd716.130528.2249";
}

}  // namespace

class NVRQrvnDiscover_impl {
 public:
  NVRQrvnDiscover_impl(struct event_base* base,
                       const std::vector<NetworkInterfaceRecord>* interfaces, int32_t nvrMode,
                       const std::string& tag, int32_t webProto, int32_t webPort,
                       const std::string& essid);

  // Reads one request from socket and answers it; the bytes sent, or -1 when
  // nothing was sent.
  int handlePacket(evutil_socket_t socket);
  // Counts one datagram read against the budget; the last one of a second's
  // budget pauses reading for the rest of that second.
  void chargeBudget();
  // Ends a pause: a new second's budget, reading again.
  void resumeReading();

  struct event_base* base_;
  const std::vector<NetworkInterfaceRecord>* interfaces_;  // not owned
  std::unique_ptr<AutoEvent> readEvent_;
  std::unique_ptr<AutoEvent> resumeEvent_;  // one-shot timer that ends a pause
  DiscoverySources sources_;                // which senders may be answered
  struct timespec windowStart_;             // when the current second's budget began
  int windowReads_;                         // datagrams read in it
  bool started_;
  AutoFd socket_;
  uint16_t port_;
  int32_t nvrMode_;
  std::string tag_;
  int32_t webProto_;
  int32_t webPort_;
  std::string essid_;
};

namespace {

void onDiscoverySocketRead(evutil_socket_t socket, short, void* arg) {
  static_cast<NVRQrvnDiscover_impl*>(arg)->handlePacket(socket);
}

void onDiscoveryResume(evutil_socket_t, short, void* arg) {
  static_cast<NVRQrvnDiscover_impl*>(arg)->resumeReading();
}

// A request from a client: at least a header, beginning with the version and
// command bytes, from a client port and from one host. Clients such as
// qrvn.discover send from an ephemeral port, also from this host's own
// addresses, and are answered; port 10001 is where every responder (this one
// included) sends its answers from, so a datagram from there is never a
// client's, whatever its address, and the ports below 1024 are services'.
bool isClientRequest(const uint8_t* datagram, ssize_t length, const struct sockaddr_in& from, int arrival,
                     DiscoverySources& sources) {
  const uint16_t port = ntohs(from.sin_port);
  return length >= static_cast<ssize_t>(discovery::kHeaderSize) && datagram[0] == discovery::kVersion &&
         datagram[1] == discovery::kCommandDiscover && port >= discovery::kFirstClientPort &&
         port != discovery::kPort && sources.mayAnswer(from.sin_addr.s_addr, arrival);
}

// Reads one datagram into buffer (size bytes; the rest of a longer one is
// dropped) with its sender and the index of the interface it came in on (0
// when the kernel did not say). The byte count, or -1.
ssize_t receiveDatagram(evutil_socket_t socket, uint8_t* buffer, size_t size, struct sockaddr_in& from,
                        socklen_t& fromLength, int& arrival) {
  struct iovec part = {buffer, size};
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(struct in_pktinfo))];
  } control;
  struct msghdr message;
  memset(&message, 0, sizeof(message));
  message.msg_name = &from;
  message.msg_namelen = sizeof(from);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof(control.bytes);
  const ssize_t n = recvmsg(socket, &message, 0);
  fromLength = message.msg_namelen;
  arrival = 0;
  if (n < 0) return -1;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    struct in_pktinfo info;
    memcpy(&info, CMSG_DATA(c), sizeof(info));
    arrival = info.ipi_ifindex;
  }
  return n;
}

// Writes one TLV into dest when it fits into space; its size, or 0 when it
// does not fit (nothing written).
size_t writeDiscoveryTlv(uint8_t* dest, size_t space, uint8_t type, const void* value,
                         size_t length) {
  if (length > 0xffff || length + discovery::kTlvHeaderSize > space) return 0;
  dest[0] = type;
  discovery::writeBe16(dest + 1, static_cast<uint16_t>(length));
  if (length > 0) memcpy(dest + discovery::kTlvHeaderSize, value, length);
  return length + discovery::kTlvHeaderSize;
}

size_t writeAddressTlvs(uint8_t* buf, size_t size, size_t offset, const NVRQrvnDiscover_impl& d) {
  size_t written = 0;
  for (const NetworkInterfaceRecord& record : *d.interfaces_) {
    size_t at = offset + written;
    written += writeDiscoveryTlv(buf + at, size - at, discovery::kTlvAddress, record.data(),
                                 record.size());
  }
  return written;
}

size_t writeResponseTlv(uint8_t* buf, size_t size, uint8_t type, size_t offset,
                        const NVRQrvnDiscover_impl& d) {
  uint8_t* dest = buf + offset;
  size_t space = size - offset;
  uint8_t word[4];
  switch (type) {
    case discovery::kTlvHwaddr:
      return writeDiscoveryTlv(dest, space, type, d.interfaces_->front().data(), 6);
    case discovery::kTlvUptime:
      discovery::writeBe32(word, static_cast<uint32_t>(elapsedMsSince(processStartStamp) / 1000));
      return writeDiscoveryTlv(dest, space, type, word, sizeof(word));
    case discovery::kTlvHostname:
      return writeDiscoveryTlv(dest, space, type, d.tag_.data(),
                               std::min(d.tag_.size(), kMaxTextLength));
    case discovery::kTlvProduct:
      return writeDiscoveryTlv(dest, space, type, kProductName, strlen(kProductName));
    case discovery::kTlvMode:
      discovery::writeBe32(word, static_cast<uint32_t>(d.nvrMode_) + kNvrModeBase);
      return writeDiscoveryTlv(dest, space, type, word, sizeof(word));
    case discovery::kTlvWeb:
      discovery::writeBe32(
          word, (static_cast<uint32_t>(d.webProto_) << 16) | static_cast<uint32_t>(d.webPort_));
      return writeDiscoveryTlv(dest, space, type, word, sizeof(word));
    case discovery::kTlvFwVersion: {
      std::string version = versionText();
      return writeDiscoveryTlv(dest, space, type, version.data(), version.size());
    }
    case discovery::kTlvEssid:
      return writeDiscoveryTlv(dest, space, type, d.essid_.data(),
                               std::min(d.essid_.size(), kMaxTextLength));
    default:
      return 0;
  }
}

// Writes every TLV into buf (size bytes, starting behind the header); the
// payload length.
uint16_t buildDiscoveryResponse(uint8_t* buf, size_t size, const NVRQrvnDiscover_impl& d) {
  static const uint8_t kOrder[] = {discovery::kTlvHwaddr,    discovery::kTlvUptime,
                                   discovery::kTlvHostname,  discovery::kTlvProduct,
                                   discovery::kTlvMode,      discovery::kTlvWeb,
                                   discovery::kTlvFwVersion, discovery::kTlvEssid};
  size_t offset = writeAddressTlvs(buf, size, 0, d);
  for (uint8_t type : kOrder) offset += writeResponseTlv(buf, size, type, offset, d);
  return static_cast<uint16_t>(offset);
}

}  // namespace

NVRQrvnDiscover_impl::NVRQrvnDiscover_impl(struct event_base* base,
                                           const std::vector<NetworkInterfaceRecord>* interfaces,
                                           int32_t nvrMode, const std::string& tag,
                                           int32_t webProto, int32_t webPort,
                                           const std::string& essid)
    : base_(nullptr),
      interfaces_(interfaces),
      windowStart_(),
      windowReads_(0),
      started_(false),
      port_(discovery::kPort),
      nvrMode_(nvrMode),
      tag_(tag),
      webProto_(webProto),
      webPort_(webPort),
      essid_(essid) {
  if (!base) {
    LOG_FATAL("Invalid event_base supplied to NVRQrvnDiscover_impl");
    return;
  }
  // The hwaddr TLV is the first interface's MAC: the daemon's list is never
  // empty, so this only stops a wrong caller from reading past it.
  if (!interfaces_ || interfaces_->empty()) {
    LOG_ERROR("Empty interface list supplied to NVRQrvnDiscover_impl");
    return;
  }
  socket_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
  if (socket_.get() < 0) {
    LOG_ERROR("Failed to create multicast discovery socket");
    return;
  }
  evutil_make_socket_nonblocking(socket_.get());
  evutil_make_socket_closeonexec(socket_.get());
  int one = 1;
  setsockopt(socket_.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The interface a request came in on: 0.0.0.0 is answered on loopback only.
  setsockopt(socket_.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port_);
  if (bind(socket_.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    socket_.close();
    LOG_ERROR("Failed to create multicast discovery socket");
    return;
  }
  // Without the group (no multicast route) broadcast and directed requests
  // are still answered.
  struct ip_mreq group;
  memset(&group, 0, sizeof(group));
  inet_pton(AF_INET, discovery::kMulticastGroup, &group.imr_multiaddr);
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  setsockopt(socket_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group));

  bool ok = false;
  bool resumeOk = false;
  resumeEvent_.reset(new AutoEvent(base, -1, 0, onDiscoveryResume, this, kReadPriority, &resumeOk));
  readEvent_.reset(new AutoEvent(base, socket_.get(), EV_READ | EV_PERSIST, onDiscoverySocketRead,
                                 this, kReadPriority, &ok));
  if (!ok || !resumeOk || readEvent_->add() != 0) {
    readEvent_.reset();
    resumeEvent_.reset();
    socket_.close();
    LOG_ERROR("Failed to create multicast discovery socket");
    return;
  }
  base_ = base;
  started_ = true;
}

int NVRQrvnDiscover_impl::handlePacket(evutil_socket_t socket) {
  uint8_t request[kRequestReadSize];
  struct sockaddr_in from;
  socklen_t fromLen = sizeof(from);
  int arrival = 0;
  ssize_t n = receiveDatagram(socket, request, sizeof(request), from, fromLen, arrival);
  if (n < 0) return -1;
  chargeBudget();
  if (!isClientRequest(request, n, from, arrival, sources_)) return -1;
  uint8_t response[kResponseSize];
  response[0] = discovery::kVersion;
  response[1] = request[1];
  uint16_t payload = buildDiscoveryResponse(response + discovery::kHeaderSize,
                                            kResponseSize - discovery::kHeaderSize, *this);
  discovery::writeBe16(response + 2, payload);
  return static_cast<int>(sendto(socket, response, discovery::kHeaderSize + payload, MSG_NOSIGNAL,
                                 reinterpret_cast<struct sockaddr*>(&from), fromLen));
}

void NVRQrvnDiscover_impl::chargeBudget() {
  struct timespec now;
  monotonicNow(now);
  if (windowReads_ == 0 || elapsedMs(windowStart_, now) >= kBudgetWindowMs) {
    windowStart_ = now;
    windowReads_ = 0;
  }
  if (++windowReads_ < kDiscoveryDatagramsPerSecond) return;
  const int restMs = std::max(1, kBudgetWindowMs - static_cast<int>(elapsedMs(windowStart_, now)));
  // Without the timer that ends it, a pause would never end: read on.
  if (resumeEvent_->add(restMs) != 0) return;
  readEvent_->del();
  LOG_WARN("Discovery flood: " << kDiscoveryDatagramsPerSecond << " datagrams within a second, reading paused for "
                               << restMs << " ms");
}

void NVRQrvnDiscover_impl::resumeReading() {
  windowReads_ = 0;
  readEvent_->add();
}

NVRQrvnDiscover::NVRQrvnDiscover(struct event_base* base,
                                 const std::vector<NetworkInterfaceRecord>* interfaces,
                                 int32_t nvrMode, const std::string& tag, int32_t webProto,
                                 int32_t webPort, const std::string& essid)
    : impl_(new NVRQrvnDiscover_impl(base, interfaces, nvrMode, tag, webProto, webPort, essid)) {}

NVRQrvnDiscover::~NVRQrvnDiscover() {
  // The events go before the socket they watch.
  impl_->resumeEvent_.reset();
  impl_->readEvent_.reset();
  impl_->socket_.close();
  delete impl_;
}

bool NVRQrvnDiscover::isInitialized() const { return impl_->started_; }

std::unique_ptr<NVRQrvnDiscover> startDiscoveryResponder(
    struct event_base* base, const std::vector<NetworkInterfaceRecord>* interfaces, int32_t nvrMode,
    const std::string& tag, int32_t webProto, int32_t webPort, const std::string& essid) {
  std::unique_ptr<NVRQrvnDiscover> responder(
      new NVRQrvnDiscover(base, interfaces, nvrMode, tag, webProto, webPort, essid));
  if (!responder->isInitialized()) {
    LOG_ERROR("NVRQrvnDiscover failed to initialize");
    responder.reset();
  }
  return responder;
}
