// The bytes dripped are a frame that announces 1000 bytes of payload, so the
// server always waits for more. A connection the server ends (end of stream,
// reset) is replaced at once; so is one whose socket or connect failed (the
// host out of ports or descriptors), on the next pass.
#include "tests/sim/sim_drip_peers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"
#include "tests/sim/sim_controller.h"

namespace qrvnsim {

namespace {

const int kPassMs = 20;  // how often closed connections are noticed and replaced

struct DripConnection {
  AutoFd fd;
  size_t sent = 0;  // bytes of the never-ending request sent
};

// A non-blocking connect to 127.0.0.1:port; -1 when no socket could be made
// or the connect failed at once.
int openTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct sockaddr_in to = loopbackAddress(port);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SimDripPeers::SimDripPeers(int port, int count, int dripMs) : port_(port), count_(count), dripMs_(dripMs) {}

SimDripPeers::~SimDripPeers() { stop(); }

void SimDripPeers::start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void SimDripPeers::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void SimDripPeers::run() {
  const std::string request = simFrameHeader(1000) + std::string(1000, 'x');
  std::vector<std::unique_ptr<DripConnection>> connections;
  struct timespec lastDrip;
  monotonicNow(lastDrip);
  while (!stop_) {
    while (static_cast<int>(connections.size()) < count_) {
      int fd = openTo(port_);
      if (fd < 0) break;
      connections.emplace_back(new DripConnection);
      connections.back()->fd.reset(fd);
      ++opened_;
    }
    open_ = static_cast<int>(connections.size());
    const bool drip = elapsedMsSince(lastDrip) >= static_cast<uint64_t>(dripMs_);
    if (drip) monotonicNow(lastDrip);
    std::vector<struct pollfd> polled(connections.size());
    for (size_t i = 0; i < connections.size(); ++i) polled[i] = {connections[i]->fd.get(), POLLIN, 0};
    poll(polled.data(), polled.size(), kPassMs);
    std::vector<std::unique_ptr<DripConnection>> kept;
    for (size_t i = 0; i < connections.size(); ++i) {
      DripConnection& c = *connections[i];
      bool ended = (polled[i].revents & (POLLHUP | POLLERR)) != 0;
      if (!ended && (polled[i].revents & POLLIN)) {
        char sink[256];
        ended = recv(c.fd.get(), sink, sizeof sink, MSG_DONTWAIT) == 0;
      }
      if (!ended && drip && c.sent < request.size()) {
        ssize_t n = send(c.fd.get(), request.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == 1) ++c.sent;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) ended = true;
      }
      if (ended) {
        ++closedByServer_;
        continue;
      }
      kept.push_back(std::move(connections[i]));
    }
    connections.swap(kept);
  }
  open_ = 0;
}

}  // namespace qrvnsim
