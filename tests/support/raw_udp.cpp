#include "tests/support/raw_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>

#include <sstream>

#include "nvr/runtime/auto_fd.h"
#include "tests/support/test_support.h"

namespace qrvntest {

namespace {

// The IP header's checksum: the one's complement of the one's complement sum
// of its 16-bit words.
uint16_t headerChecksum(const struct iphdr& header) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&header);
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof header; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// An IPv4 packet holding one UDP datagram, every header field filled in; a
// UDP checksum of 0 means none.
std::string udpPacket(const char* srcIp, uint16_t srcPort, const char* dstIp, uint16_t dstPort,
                      const std::string& payload) {
  const size_t headers = sizeof(struct iphdr) + sizeof(struct udphdr);
  std::string packet(headers + payload.size(), '\0');
  struct iphdr ip;
  memset(&ip, 0, sizeof ip);
  ip.version = 4;
  ip.ihl = sizeof(struct iphdr) / 4;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(static_cast<uint16_t>(packet.size()));
  inet_pton(AF_INET, srcIp, &ip.saddr);
  inet_pton(AF_INET, dstIp, &ip.daddr);
  ip.check = headerChecksum(ip);
  memcpy(&packet[0], &ip, sizeof ip);
  struct udphdr udp;
  memset(&udp, 0, sizeof udp);
  udp.source = htons(srcPort);
  udp.dest = htons(dstPort);
  udp.len = htons(static_cast<uint16_t>(sizeof(struct udphdr) + payload.size()));
  memcpy(&packet[sizeof ip], &udp, sizeof udp);
  if (!payload.empty()) memcpy(&packet[headers], payload.data(), payload.size());
  return packet;
}

int sendPacket(int fd, const std::string& packet, const struct sockaddr* to, socklen_t toLength, std::string& err) {
  if (fd < 0) {
    err = std::string("socket: ") + strerror(errno);
    return -1;
  }
  if (sendto(fd, packet.data(), packet.size(), 0, to, toLength) != static_cast<ssize_t>(packet.size())) {
    err = std::string("send: ") + strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace

int sendSpoofedUdp(const char* srcIp, uint16_t srcPort, const char* dstIp, uint16_t dstPort, const std::string& payload,
                   std::string& err) {
  AutoFd fd(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
  struct sockaddr_in to = ipv4Address(dstIp, dstPort);
  return sendPacket(fd.get(), udpPacket(srcIp, srcPort, dstIp, dstPort, payload),
                    reinterpret_cast<struct sockaddr*>(&to), sizeof to, err);
}

int sendUdpInto(const char* interface, const char* srcIp, uint16_t srcPort, const char* dstIp, uint16_t dstPort,
                const std::string& payload, std::string& err) {
  AutoFd fd(socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)));
  struct sockaddr_ll to;
  memset(&to, 0, sizeof to);
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = static_cast<int>(if_nametoindex(interface));
  to.sll_halen = ETH_ALEN;
  memset(to.sll_addr, 0xff, ETH_ALEN);
  if (to.sll_ifindex == 0) {
    err = std::string("no interface ") + interface;
    return -1;
  }
  return sendPacket(fd.get(), udpPacket(srcIp, srcPort, dstIp, dstPort, payload),
                    reinterpret_cast<struct sockaddr*>(&to), sizeof to, err);
}

long udpOutDatagrams() {
  // Two lines begin "Udp: ": the counters' names, then their values.
  const std::string snmp = readFile("/proc/net/snmp");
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

}  // namespace qrvntest
