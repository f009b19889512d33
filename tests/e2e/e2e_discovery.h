// Discovery traffic for the end-to-end tests and the flood bench: a client on
// 127.0.0.1 with an ephemeral port (as qrvn.discover is) and a flood of
// requests at full speed from such clients. Spoofed datagrams and the count
// of datagrams sent: tests/support/raw_udp.h.
//
// Inside private namespaces only: every datagram goes to loopback or to
// links the test made.
#ifndef QRVN_TESTS_E2E_E2E_DISCOVERY_H
#define QRVN_TESTS_E2E_E2E_DISCOVERY_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nvr/runtime/auto_fd.h"

namespace qrvne2e {

// The 4-byte request of qrvn.discover, written out by hand.
extern const char kDiscoveryRequest[4];
const uint16_t kDiscoveryPort = 10001;

// One UDP socket on 127.0.0.1 with an ephemeral port. Not thread-safe.
class DiscoveryClient {
 public:
  DiscoveryClient();
  // Sends bytes to 127.0.0.1:10001; false when the kernel refused them.
  bool send(const std::string& bytes);
  // Sends the request.
  bool sendRequest();
  // Reads one datagram within budgetMs; false when none came.
  bool receive(std::string& datagram, int budgetMs);
  // Reads every datagram waiting, without blocking; their number.
  int drain();
  // Sends the request every 250 ms until an answer arrives within
  // budgetMs; true when one did.
  bool askUntilAnswered(int budgetMs);

 private:
  AutoFd fd_;
};

// Threads that each send the request from a DiscoveryClient of their own as
// fast as they can and count the answers coming back, until stopped.
class DiscoveryFlood {
 public:
  DiscoveryFlood() = default;
  // Stops a running flood.
  ~DiscoveryFlood();
  DiscoveryFlood(const DiscoveryFlood&) = delete;
  DiscoveryFlood& operator=(const DiscoveryFlood&) = delete;

  // Starts senders threads.
  void start(int senders = 1);
  // Ends the flood and joins its threads; idempotent.
  void stop();
  // Requests sent and answers received so far, all senders together.
  long requests() const { return requests_.load(); }
  long answers() const { return answers_.load(); }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> requests_{0};
  std::atomic<long> answers_{0};
};

}  // namespace qrvne2e

#endif  // QRVN_TESTS_E2E_E2E_DISCOVERY_H
