// Raw UDP for the discovery tests: single datagrams with any source address
// and port (what a spoofing sender gets to a responder), and the network
// namespace's count of UDP datagrams sent.
//
// Inside private namespaces only: every datagram goes to loopback or to
// links the test made.
#ifndef QRVN_TESTS_SUPPORT_RAW_UDP_H
#define QRVN_TESTS_SUPPORT_RAW_UDP_H

#include <stdint.h>

#include <string>

namespace qrvntest {

// Sends one UDP datagram from srcIp:srcPort to dstIp:dstPort through a raw
// IP socket: to a local address it is delivered without the checks of
// source addresses that the way in from a link makes, and a source of
// 0.0.0.0 is replaced by the kernel. 0, or -1 with the reason in err.
int sendSpoofedUdp(const char* srcIp, uint16_t srcPort, const char* dstIp, uint16_t dstPort, const std::string& payload,
                   std::string& err);

// Transmits one UDP datagram from srcIp:srcPort to dstIp:dstPort on
// interface as a link-layer broadcast. On lo, or on one end of a veth pair,
// it comes in again (at the pair's other end) as from a host on that link,
// through the kernel's checks of source addresses; a source of 0.0.0.0 is
// kept (those checks let it through only towards 255.255.255.255). 0, or -1
// with the reason in err.
int sendUdpInto(const char* interface, const char* srcIp, uint16_t srcPort, const char* dstIp, uint16_t dstPort,
                const std::string& payload, std::string& err);

// The UDP datagrams sent from the caller's network namespace so far (raw
// sends not counted); -1 when unreadable.
long udpOutDatagrams();

}  // namespace qrvntest

#endif  // QRVN_TESTS_SUPPORT_RAW_UDP_H
