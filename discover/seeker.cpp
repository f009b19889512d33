// Seeker: sending, receiving and the end of one interface's search.
//
// The first request goes out when the socket is first writable; each send
// arms the resend timer, whose expiry arms the next one-shot write event, so
// the requests leave at 0, 1, ... max_sends-1 intervals. The interval is
// 3/4 of the run divided by max_sends, which leaves the last quarter of the
// run for late answers. The read event is one-shot and re-added before each
// read, so a read that fails does not stop later ones.
#include "discover/seeker.h"

#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include "discover/discover_log.h"
#include "nvr/runtime/discovery_protocol.h"

namespace {

const int kReceiveBufferBytes = 0xffff;
const size_t kMaxAnswerBytes = 1500;
const int kEventPriority = 0;

void seeker_send_request(seeker& s);

void seeker_on_writable(evutil_socket_t, short, void* arg) {
  seeker_send_request(*static_cast<seeker*>(arg));
}

void seeker_on_resend_timer(evutil_socket_t, short, void* arg) {
  seeker* s = static_cast<seeker*>(arg);
  if (s->write_event) s->write_event->add();
}

void seeker_on_stop_timer(evutil_socket_t, short, void* arg) {
  seeker_stop(*static_cast<seeker*>(arg));
}

void seeker_send_request(seeker& s) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const struct sockaddr*>(&s.target), s.target_len, host,
                  sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    discover_verbose("seeker", "(%s) Sending v1 request to: %s : %s\n", s.interface_name, host,
                     port);
  } else {
    discover_verbose("seeker", "(%s) Sending v1 request..\n", s.interface_name);
  }
  ssize_t rc = sendto(s.socket.get(), discovery::kRequest, sizeof(discovery::kRequest), MSG_NOSIGNAL,
                      reinterpret_cast<const struct sockaddr*>(&s.target), s.target_len);
  if (rc < 0) {
    int err = errno;
    fprintf(stderr, "ERROR: (%s) sendto returned: %d - %s\n", s.interface_name,
            static_cast<int>(rc), strerror(err));
  }
  s.sends += 1;
  if (s.sends < s.max_sends && s.resend_timer) {
    discover_verbose("seeker", "(%s) will resend request in %d.%03ds\n", s.interface_name,
                     s.resend_interval_ms / 1000, s.resend_interval_ms % 1000);
    s.resend_timer->add(s.resend_interval_ms);
  }
}

void seeker_receive(seeker& s) {
  if (s.read_event) s.read_event->add();
  uint8_t buf[kMaxAnswerBytes];
  struct sockaddr_storage from;
  socklen_t from_len = sizeof(from);
  ssize_t n = recvfrom(s.socket.get(), buf, sizeof(buf), 0,
                       reinterpret_cast<struct sockaddr*>(&from), &from_len);
  if (n < 0) {
    int err = errno;
    fprintf(stderr, "ERROR: (%s) Failed receiving packet: %s", s.interface_name, strerror(err));
    return;
  }
  if (n < 2) {
    fprintf(stderr, "ERROR: (%s) received packet too short (%d)\n", s.interface_name,
            static_cast<int>(n));
    return;
  }
  if (discover_verbose_enabled) {
    char host[NI_MAXHOST] = "?";
    getnameinfo(reinterpret_cast<struct sockaddr*>(&from), from_len, host, sizeof(host), nullptr, 0,
                NI_NUMERICHOST);
    discover_verbose("seeker", "(%s) received v%u packet of %d bytes from '%s'\n", s.interface_name,
                     buf[0], static_cast<int>(n), host);
  }
  std::unique_ptr<discovered_device> device = discovered_device_parse(buf, static_cast<size_t>(n));
  if (!device) return;
  for (const auto& listener : s.listeners) listener.first(*device, listener.second);
}

void seeker_on_readable(evutil_socket_t, short, void* arg) {
  seeker_receive(*static_cast<seeker*>(arg));
}

// Whether the interface exists, asked of the kernel by name.
bool interface_exists(const char* name) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  if (strlen(name) >= sizeof(ifr.ifr_name)) {
    errno = ENODEV;
    return false;
  }
  AutoFd probe(::socket(AF_INET, SOCK_DGRAM, 0));
  if (probe.get() < 0) return false;
  strncpy(ifr.ifr_name, name, sizeof(ifr.ifr_name) - 1);
  return ioctl(probe.get(), SIOCGIFINDEX, &ifr) == 0;
}

struct AddrinfoFree {
  void operator()(struct addrinfo* ai) const { freeaddrinfo(ai); }
};
typedef std::unique_ptr<struct addrinfo, AddrinfoFree> AutoAddrinfo;

}  // namespace

seeker::~seeker() {
  seeker_stop(*this);
  stop_timer.reset();
}

std::unique_ptr<seeker> seeker_new_with_target(const char* interface_name, const char* host,
                                               const char* port) {
  if (!interface_exists(interface_name)) {
    int err = errno;
    discover_verbose("seeker", "Interface '%s' not found: %s\n", interface_name, strerror(err));
    return nullptr;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* found = nullptr;
  int rc = getaddrinfo(host, port, &hints, &found);
  AutoAddrinfo info(found);
  if (rc != 0 || !info || info->ai_addrlen > sizeof(struct sockaddr_storage)) {
    fprintf(stderr, "ERROR: Could not resolve '%s':'%s' - %s (%d)\n", host, port, gai_strerror(rc),
            rc);
    return nullptr;
  }
  std::unique_ptr<seeker> s(new seeker());
  strncpy(s->interface_name, interface_name, sizeof(s->interface_name) - 1);
  memcpy(&s->target, info->ai_addr, info->ai_addrlen);
  s->target_len = info->ai_addrlen;
  s->family = info->ai_family;
  s->socktype = info->ai_socktype;
  s->protocol = info->ai_protocol;
  return s;
}

int seeker_start(seeker& s, int64_t run_ms, struct event_base* base) {
  s.socket.reset(::socket(s.family, s.socktype, s.protocol));
  if (s.socket.get() < 0) {
    int err = errno;
    fprintf(stderr, "ERROR: Failed creating socket (%d,%d,%d): %s\n", s.family, s.socktype,
            s.protocol, strerror(err));
    return -2;
  }
  evutil_make_socket_nonblocking(s.socket.get());
  int one = 1;
  if (setsockopt(s.socket.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
    discover_verbose("seeker", "WARN: Failed setting broadcast flag on a socket: %s\n",
                     strerror(errno));
  }
  if (setsockopt(s.socket.get(), SOL_SOCKET, SO_BINDTODEVICE, s.interface_name,
                 static_cast<socklen_t>(strlen(s.interface_name))) != 0) {
    discover_verbose("seeker", "WARN: Failed binding socket to '%s': %s\n", s.interface_name,
                     strerror(errno));
  }
  int rcvbuf = kReceiveBufferBytes;
  if (setsockopt(s.socket.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0) {
    discover_verbose("seeker", "WARN: Failed setting UDP RCV buf size on a socket: %s\n",
                     strerror(errno));
  }
  discover_verbose("seeker", "(%s) %s 3 fd = %d\n", s.interface_name, "seeker_start",
                   s.socket.get());

  s.resend_interval_ms = static_cast<int>((run_ms * 3) / (s.max_sends * 4));
  int fd = s.socket.get();
  s.resend_timer.reset(new AutoEvent(base, -1, 0, seeker_on_resend_timer, &s, kEventPriority));
  s.write_event.reset(new AutoEvent(base, fd, EV_WRITE, seeker_on_writable, &s, kEventPriority));
  s.read_event.reset(new AutoEvent(base, fd, EV_READ, seeker_on_readable, &s, kEventPriority));
  s.stop_timer.reset(new AutoEvent(base, -1, 0, seeker_on_stop_timer, &s, kEventPriority));
  s.write_event->add();
  s.read_event->add();
  s.stop_timer->add(static_cast<int>(run_ms));
  return 0;
}

void seeker_stop(seeker& s) {
  // The stop timer may be the caller: it stays until the seeker goes (a
  // second stop does nothing).
  s.read_event.reset();
  s.write_event.reset();
  s.resend_timer.reset();
  s.socket.close();
}

int seeker_add_listener(seeker* s, seeker_listener_fn fn, void* arg) {
  if (!s) return -1;
  for (const auto& l : s->listeners) {
    if (l.first == fn && l.second == arg) return 0;
  }
  s->listeners.emplace_back(fn, arg);
  return 1;
}

int seeker_remove_listener(seeker* s, seeker_listener_fn fn, void* arg) {
  if (!s) return -1;
  std::vector<std::pair<seeker_listener_fn, void*>> kept;
  for (const auto& l : s->listeners) {
    if (l.first != fn || l.second != arg) kept.push_back(l);
  }
  s->listeners.swap(kept);
  return 0;
}
