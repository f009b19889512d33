// The daemon's discovery responder: answers discovery requests on UDP port
// 10001 (broadcast, directed, or sent to the protocol's multicast group) with
// one datagram describing the recorder: the MAC and IPv4 address of each of
// its interfaces, its product name and version text, the seconds since it
// started and the values of its discovery options.
//
// Any datagram that begins like a request is answered, unless it comes from
// the responder port 10001 (where answers come from) or from an address that
// is no single host's (255.255.255.255, a multicast address, the broadcast
// address of one of the host's interfaces, 0.0.0.0 but from this host
// itself); at most kDiscoveryDatagramsPerSecond datagrams are read a second.
//
// The responder is made and destroyed on the daemon's main thread; its
// callbacks run on the event loop of that thread. Between requests it keeps
// only its count against the budget; its values are fixed at construction.
#ifndef QRVN_NVR_NVRQRVNDISCOVER_H
#define QRVN_NVR_NVRQRVNDISCOVER_H

#include <event2/event.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "nvr/runtime/sysinfo.h"

// The most datagrams the responder reads, and so answers, in one second.
// Real clients send a few requests a run; what comes beyond this waits in
// the socket (or the kernel drops it), so a flood takes only a small share
// of the event loop.
const int kDiscoveryDatagramsPerSecond = 200;

class NVRQrvnDiscover_impl;

class NVRQrvnDiscover {
 public:
  // Binds 0.0.0.0:10001, joins the multicast group (best effort) and
  // registers a persistent read event at priority 1 on base. interfaces is
  // the daemon's list (never empty, not owned, unchanged while the responder
  // lives). A missing base is fatal (terminate flag set); a socket that cannot
  // be made or bound is logged. Either leaves the responder not started.
  NVRQrvnDiscover(struct event_base* base, const std::vector<NetworkInterfaceRecord>* interfaces,
                  int32_t nvrMode, const std::string& tag, int32_t webProto, int32_t webPort,
                  const std::string& essid);
  // Removes the read event and closes the socket. Main thread, outside the
  // read callback.
  ~NVRQrvnDiscover();
  NVRQrvnDiscover(const NVRQrvnDiscover&) = delete;
  NVRQrvnDiscover& operator=(const NVRQrvnDiscover&) = delete;

  // True when the socket is bound and the read event registered.
  bool isInitialized() const;

 private:
  NVRQrvnDiscover_impl* const impl_;
};

// The start-up's step: makes the responder and returns it when it started;
// otherwise logs "NVRQrvnDiscover failed to initialize" (not fatal: the daemon
// goes on without a responder) and returns null.
std::unique_ptr<NVRQrvnDiscover> startDiscoveryResponder(
    struct event_base* base, const std::vector<NetworkInterfaceRecord>* interfaces, int32_t nvrMode,
    const std::string& tag, int32_t webProto, int32_t webPort, const std::string& essid);

#endif  // QRVN_NVR_NVRQRVNDISCOVER_H
