// One seeker per network interface: a UDP socket bound to the interface that
// sends the discovery request max_sends times spread over the first three
// quarters of the run and hands every parsed answer to its listeners.
//
// Everything runs on the one thread of the tool's event loop. The events are
// owned by the seeker and deleted before its socket is closed, so no callback
// ever sees a closed or reused descriptor.
#ifndef QRVN_DISCOVER_SEEKER_H
#define QRVN_DISCOVER_SEEKER_H

#include <event2/event.h>
#include <net/if.h>
#include <sys/socket.h>

#include <memory>
#include <utility>
#include <vector>

#include "discover/discovered_device.h"
#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common_event.h"

// Called with each parsed answer; the device is the caller's, copy to keep.
typedef void (*seeker_listener_fn)(const discovered_device& device, void* arg);

struct seeker {
  char interface_name[IFNAMSIZ] = {0};
  AutoFd socket;
  int sends = 0;
  int max_sends = 5;
  struct sockaddr_storage target = {};
  socklen_t target_len = 0;
  int family = 0, socktype = 0, protocol = 0;
  std::unique_ptr<AutoEvent> read_event;    // re-added after every read
  std::unique_ptr<AutoEvent> write_event;   // one-shot, armed for each send
  std::unique_ptr<AutoEvent> resend_timer;  // arms the next send
  std::unique_ptr<AutoEvent> stop_timer;    // end of the run
  int resend_interval_ms = 0;
  std::vector<std::pair<seeker_listener_fn, void*>> listeners;

  ~seeker();
};

// A seeker for interface_name sending to host:port (numeric host). Null when
// the interface does not exist (message with -v) or the target cannot be
// resolved (message on standard error).
std::unique_ptr<seeker> seeker_new_with_target(const char* interface_name, const char* host,
                                               const char* port);
// Opens the socket and arms the first send, the reads and the stop timer
// after run_ms. 0, or -2 when the socket cannot be made (message on standard
// error; the seeker then stays idle).
int seeker_start(seeker& s, int64_t run_ms, struct event_base* base);
// Deletes the events and closes the socket; later answers are not read.
void seeker_stop(seeker& s);
// 1 when added, 0 when the pair is already there, -1 without a seeker.
int seeker_add_listener(seeker* s, seeker_listener_fn fn, void* arg);
// Removes every entry with fn and arg; -1 without a seeker, else 0.
int seeker_remove_listener(seeker* s, seeker_listener_fn fn, void* arg);

#endif  // QRVN_DISCOVER_SEEKER_H
