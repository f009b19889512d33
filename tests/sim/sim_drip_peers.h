// Hostile local peers of the daemon's RPC port, as any local process can be:
// each holds a connection open by sending one byte of a request that never
// completes every dripMs ("slow drip"), and opens a new connection as soon
// as the server closes one, up to count at once. Connects are non-blocking,
// so connections the server has not accepted yet (its listen backlog) count
// too. Everything runs on one poll thread of its own, from start() until
// stop() or destruction, which close every connection.
#ifndef QRVN_TESTS_SIM_SIM_DRIP_PEERS_H
#define QRVN_TESTS_SIM_SIM_DRIP_PEERS_H

#include <atomic>
#include <thread>

namespace qrvnsim {

class SimDripPeers {
 public:
  SimDripPeers(int port, int count, int dripMs);
  ~SimDripPeers();
  SimDripPeers(const SimDripPeers&) = delete;
  SimDripPeers& operator=(const SimDripPeers&) = delete;

  void start();
  void stop();

  // Connections opened so far, and how many of them the server closed.
  int opened() const { return opened_; }
  int closedByServer() const { return closedByServer_; }
  // Connections open at this moment.
  int open() const { return open_; }

 private:
  void run();

  const int port_;
  const int count_;
  const int dripMs_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::atomic<int> closedByServer_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

}  // namespace qrvnsim

#endif  // QRVN_TESTS_SIM_SIM_DRIP_PEERS_H
