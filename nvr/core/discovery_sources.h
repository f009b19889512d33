// Which source addresses of discovery requests the responder may answer.
//
// The responder answers to the source address of a request. When that is no
// single host's address, the answer goes to many hosts or to none that asked:
// a request spoofed from a subnet's broadcast address would turn into an
// answer broadcast to the whole subnet. So requests from 0.0.0.0,
// 255.255.255.255, a multicast address or the broadcast address of one of
// this host's interfaces are not answered.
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

  // Whether an answer to address (network byte order) reaches one host:
  // false for 0.0.0.0, 255.255.255.255, 224.0.0.0/4 and the broadcast
  // address of an interface of this host. Reads the interfaces first when
  // the list has grown too old. One thread (the daemon's loop).
  bool isUnicast(in_addr_t address);

 private:
  // Reads the broadcast address of every IPv4 address of every interface.
  // On failure the old list stays (a warning says why) and the next read is
  // due as for a fresh list.
  void readInterfaces();

  std::vector<in_addr_t> broadcasts_;  // network byte order
  Deadline fresh_{0};                  // the list is read again once this has passed
};

#endif  // QRVN_NVR_DISCOVERY_SOURCES_H
