#include "tests/e2e/e2e_discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <sstream>

#include "nvr/runtime/common.h"
#include "tests/support/test_support.h"

namespace qrvne2e {

const char kDiscoveryRequest[4] = {1, 0, 0, 0};

namespace {

const char kLoopback[] = "127.0.0.1";
const int kResendMs = 250;
// The flood reads the answers after every so many requests, often enough
// that its socket never overflows at the budget's rate.
const long kFloodDrainEvery = 32;

}  // namespace

DiscoveryClient::DiscoveryClient() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
  struct sockaddr_in a = qrvntest::ipv4Address(kLoopback, 0);
  bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
}

bool DiscoveryClient::send(const std::string& bytes) {
  struct sockaddr_in to = qrvntest::ipv4Address(kLoopback, kDiscoveryPort);
  return sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(bytes.size());
}

bool DiscoveryClient::sendRequest() {
  return send(std::string(kDiscoveryRequest, sizeof(kDiscoveryRequest)));
}

int DiscoveryClient::drain() {
  char buf[1500];
  int n = 0;
  while (recv(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++n;
  return n;
}

bool DiscoveryClient::askUntilAnswered(int budgetMs) {
  drain();
  Deadline deadline(budgetMs);
  while (!deadline.expired()) {
    sendRequest();
    struct pollfd p = {fd_.get(), POLLIN, 0};
    if (poll(&p, 1, std::min(kResendMs, deadline.remainingMs())) == 1 && drain() > 0) return true;
  }
  return false;
}

DiscoveryFlood::~DiscoveryFlood() {
  stop();
}

void DiscoveryFlood::start(int senders) {
  stop_ = false;
  for (int i = 0; i < senders; ++i) {
    threads_.emplace_back([this] {
      DiscoveryClient client;
      long sent = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        if (client.sendRequest()) {
          ++sent;
          ++requests_;
        }
        if (sent % kFloodDrainEvery == 0) answers_ += client.drain();
      }
      answers_ += client.drain();
    });
  }
}

void DiscoveryFlood::stop() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

int sendSpoofedUdp(const char* srcIp, uint16_t srcPort, const char* dstIp, uint16_t dstPort, const std::string& payload,
                   std::string& err) {
  AutoFd fd(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
  if (fd.get() < 0) {
    err = std::string("raw socket: ") + strerror(errno);
    return -1;
  }
  const size_t headers = sizeof(struct iphdr) + sizeof(struct udphdr);
  std::string packet(headers + payload.size(), '\0');
  // The kernel fills in the IP total length and header checksum; a UDP
  // checksum of 0 means none.
  struct iphdr* ip = reinterpret_cast<struct iphdr*>(&packet[0]);
  ip->version = 4;
  ip->ihl = sizeof(struct iphdr) / 4;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  inet_pton(AF_INET, srcIp, &ip->saddr);
  inet_pton(AF_INET, dstIp, &ip->daddr);
  struct udphdr* udp = reinterpret_cast<struct udphdr*>(&packet[sizeof(struct iphdr)]);
  udp->source = htons(srcPort);
  udp->dest = htons(dstPort);
  udp->len = htons(static_cast<uint16_t>(sizeof(struct udphdr) + payload.size()));
  if (!payload.empty()) memcpy(&packet[headers], payload.data(), payload.size());
  struct sockaddr_in to = qrvntest::ipv4Address(dstIp, dstPort);
  if (sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) !=
      static_cast<ssize_t>(packet.size())) {
    err = std::string("raw send: ") + strerror(errno);
    return -1;
  }
  return 0;
}

long udpOutDatagrams() {
  // Two lines begin "Udp: ": the counters' names, then their values.
  const std::string snmp = qrvntest::readFile("/proc/net/snmp");
  const size_t names = snmp.find("\nUdp: ");
  const size_t values = names == std::string::npos ? names : snmp.find("\nUdp: ", names + 1);
  if (values == std::string::npos) return -1;
  std::istringstream nameLine(snmp.substr(names + 6, snmp.find('\n', names + 1) - names - 6));
  std::istringstream valueLine(snmp.substr(values + 6, snmp.find('\n', values + 1) - values - 6));
  std::string name;
  long value = 0;
  while (nameLine >> name && valueLine >> value)
    if (name == "OutDatagrams") return value;
  return -1;
}

}  // namespace qrvne2e
