// The daemon's discovery responder: answers discovery requests on UDP port
// 10001 (broadcast, directed, or sent to the protocol's multicast group) with
// one datagram describing the recorder: the MAC and IPv4 address of each of
// its interfaces, its product name and version text, the seconds since it
// started and the values of its discovery options.
//
// The responder is made and destroyed on the daemon's main thread; its read
// callback runs on the event loop of that thread. It keeps no state between
// requests, and its values are fixed at construction.
#ifndef QRVN_NVR_NVRQRVNDISCOVER_H
#define QRVN_NVR_NVRQRVNDISCOVER_H

#include <event2/event.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "nvr/runtime/sysinfo.h"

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
