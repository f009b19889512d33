// An interface's broadcast address is its address with every host bit set
// (the kernel routes that as a broadcast for prefixes up to /30, whether or
// not the address was given one; loopback's 127.255.255.255 is one of them),
// or the broadcast address it was given. getifaddrs reports an address given
// none with the address itself in ifa_broadaddr, so that one only counts
// when it differs from the address. The list is small (a few per
// interface), so it is searched from end to end.
#include "nvr/core/discovery_sources.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <string.h>

#include <algorithm>

namespace {

// A prefix of /31 or /32 has no broadcast address.
const int kMaxBroadcastPrefix = 30;

in_addr_t ipv4Of(const struct sockaddr* address) {
  return reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr.s_addr;
}

bool isIpv4(const struct sockaddr* address) { return address && address->sa_family == AF_INET; }

}  // namespace

bool DiscoverySources::mayAnswer(in_addr_t address, int arrival) {
  const uint32_t host = ntohl(address);
  if (host == INADDR_BROADCAST || IN_MULTICAST(host)) return false;
  if (fresh_.expired()) readInterfaces();
  if (host == INADDR_ANY)
    return arrival > 0 && std::find(loopbacks_.begin(), loopbacks_.end(), arrival) != loopbacks_.end();
  return std::find(broadcasts_.begin(), broadcasts_.end(), address) == broadcasts_.end();
}

void DiscoverySources::readInterfaces() {
  fresh_ = Deadline(kDiscoveryInterfacesMaxAgeMs);
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LOG_WARN("Discovery responder could not read the host's interfaces (" << strerror(errno)
                                                                         << "), using the last list");
    return;
  }
  std::vector<in_addr_t> broadcasts;
  std::vector<int> loopbacks;
  for (const struct ifaddrs* i = list; i; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_LOOPBACK) && i->ifa_name) {
      const int index = static_cast<int>(if_nametoindex(i->ifa_name));
      if (index > 0 && std::find(loopbacks.begin(), loopbacks.end(), index) == loopbacks.end())
        loopbacks.push_back(index);
    }
    if (!isIpv4(i->ifa_addr)) continue;
    if (isIpv4(i->ifa_netmask)) {
      const uint32_t mask = ntohl(ipv4Of(i->ifa_netmask));
      if (__builtin_popcount(mask) <= kMaxBroadcastPrefix)
        broadcasts.push_back(htonl(ntohl(ipv4Of(i->ifa_addr)) | ~mask));
    }
    if ((i->ifa_flags & IFF_BROADCAST) && isIpv4(i->ifa_broadaddr) && ipv4Of(i->ifa_broadaddr) != INADDR_ANY &&
        ipv4Of(i->ifa_broadaddr) != ipv4Of(i->ifa_addr))
      broadcasts.push_back(ipv4Of(i->ifa_broadaddr));
  }
  freeifaddrs(list);
  broadcasts_.swap(broadcasts);
  loopbacks_.swap(loopbacks);
}
