// A "host" for the discovery tests: a child process in its own network
// namespace running the daemon's real discovery responder, joined to the
// test's namespace by veth pairs. Made only inside the test's private
// namespaces (QRVN_IN_PRIVATE_NAMESPACES), so every address stays there.
//
// Host h, link l: the test's end is dA<h><l> (02:00:00:00:0h:0l,
// 10.20.<h><l>.1/24), the host's end dB<h><l> (02:00:00:01:0h:0l,
// 10.20.<h><l>.2/24). The responder lists the host's interfaces as the daemon
// does, after the links exist.
#ifndef QRVN_TESTS_DISCOVER_RESPONDER_HOST_H
#define QRVN_TESTS_DISCOVER_RESPONDER_HOST_H

#include <sys/types.h>

#include <string>

#include "nvr/runtime/auto_fd.h"

namespace qrvntest {

class ResponderHost {
 public:
  // Forks the host (index 1 to 9) with its own empty network namespace; the
  // responder will announce tag.
  ResponderHost(int index, const std::string& tag);
  // Kills the host; its namespace and links go with it.
  ~ResponderHost();
  ResponderHost(const ResponderHost&) = delete;
  ResponderHost& operator=(const ResponderHost&) = delete;

  // Adds link (1 to 9) between the test's namespace and the host. True when
  // both ends are up with their addresses.
  bool addLink(int link);
  // Starts the responder; true once it is listening.
  bool start();

 private:
  bool readByte(char expected);

  int index_;
  pid_t pid_ = -1;
  AutoFd toHost_;
  AutoFd fromHost_;
};

}  // namespace qrvntest

#endif  // QRVN_TESTS_DISCOVER_RESPONDER_HOST_H
