// Which source addresses of discovery requests the responder may answer.
//
// The responder answers to the source address of a request. When that is no
// single host's address, the answer goes to many hosts or to none that asked:
// a request spoofed from a subnet's broadcast address would turn into an
// answer broadcast to the whole subnet. So requests from 0.0.0.0,
// 255.255.255.255, a multicast address or the broadcast address of one of
// this host's interfaces are not answered.
//
// Except 0.0.0.0 on loopback: a client on this host sends its broadcast with
// that source when loopback is the host's only interface with an address
// (qrvn.discover run by the daemon in such a network namespace), and the
// answer to 0.0.0.0 comes back to it. From a link, 0.0.0.0 is a sender
// without an address, and the answer would go to a port of this host that
// the sender chose.
//
// The host's interfaces can change while the daemon runs (an address from
// DHCP, a link plugged in later), so their broadcast addresses are read
// again when the list is older than kDiscoveryInterfacesMaxAgeMs at the
// moment a request is judged.
#ifndef QRVN_NVR_DISCOVERY_SOURCES_H
#define QRVN_NVR_DISCOVERY_SOURCES_H

#include <netinet/in.h>

#include <vector>

#include "nvr/runtime/common.h"

// How old the list of the interfaces' broadcast addresses may be when a
// request is judged.
const int kDiscoveryInterfacesMaxAgeMs = 1000;

class DiscoverySources {
 public:
  DiscoverySources() = default;
  DiscoverySources(const DiscoverySources&) = delete;
  DiscoverySources& operator=(const DiscoverySources&) = delete;

  // Whether a request from address (network byte order) that came in on the
  // interface of index arrival (0: unknown) may be answered: false for
  // 255.255.255.255, 224.0.0.0/4, the broadcast address of an interface of
  // this host, and 0.0.0.0 unless it came in on a loopback interface. Reads
  // the interfaces first when the list has grown too old. One thread (the
  // daemon's loop).
  bool mayAnswer(in_addr_t address, int arrival);

 private:
  // Reads the broadcast address of every IPv4 address of every interface,
  // and which interfaces are loopback ones. On failure the old lists stay (a
  // warning says why) and the next read is due as for fresh ones.
  void readInterfaces();

  std::vector<in_addr_t> broadcasts_;  // network byte order
  std::vector<int> loopbacks_;         // interface indexes
  Deadline fresh_{0};                  // the list is read again once this has passed
};

#endif  // QRVN_NVR_DISCOVERY_SOURCES_H
