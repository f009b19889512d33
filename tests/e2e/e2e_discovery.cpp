#include "tests/e2e/e2e_discovery.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "nvr/runtime/common.h"
#include "tests/support/test_support.h"

namespace qrvne2e {

const char kDiscoveryRequest[4] = {1, 0, 0, 0};

namespace {

const char kLoopback[] = "127.0.0.1";
const int kResendMs = 250;
// The flood reads the answers after every so many requests, often enough
// that its socket never overflows at the budget's rate.
const long kFloodDrainEvery = 32;

}  // namespace

DiscoveryClient::DiscoveryClient() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
  struct sockaddr_in a = qrvntest::ipv4Address(kLoopback, 0);
  bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
}

bool DiscoveryClient::send(const std::string& bytes) {
  struct sockaddr_in to = qrvntest::ipv4Address(kLoopback, kDiscoveryPort);
  return sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(bytes.size());
}

bool DiscoveryClient::sendRequest() {
  return send(std::string(kDiscoveryRequest, sizeof(kDiscoveryRequest)));
}

bool DiscoveryClient::receive(std::string& datagram, int budgetMs) {
  struct pollfd p = {fd_.get(), POLLIN, 0};
  if (poll(&p, 1, budgetMs) != 1) return false;
  char buf[1500];
  const ssize_t n = recv(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT);
  if (n < 0) return false;
  datagram.assign(buf, static_cast<size_t>(n));
  return true;
}

int DiscoveryClient::drain() {
  char buf[1500];
  int n = 0;
  while (recv(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++n;
  return n;
}

bool DiscoveryClient::askUntilAnswered(int budgetMs) {
  drain();
  Deadline deadline(budgetMs);
  while (!deadline.expired()) {
    sendRequest();
    struct pollfd p = {fd_.get(), POLLIN, 0};
    if (poll(&p, 1, std::min(kResendMs, deadline.remainingMs())) == 1 && drain() > 0) return true;
  }
  return false;
}

DiscoveryFlood::~DiscoveryFlood() {
  stop();
}

void DiscoveryFlood::start(int senders) {
  stop_ = false;
  for (int i = 0; i < senders; ++i) {
    threads_.emplace_back([this] {
      DiscoveryClient client;
      long sent = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        if (client.sendRequest()) {
          ++sent;
          ++requests_;
        }
        if (sent % kFloodDrainEvery == 0) answers_ += client.drain();
      }
      answers_ += client.drain();
    });
  }
}

void DiscoveryFlood::stop() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

}  // namespace qrvne2e
