// The squatter's thread polls the listener and its connections with a short
// timeout, so the stop flag and the budget are seen within milliseconds. A
// request ends at its blank line (GET has no body); each is answered at once
// and the connection stays open for the next, as HTTP/1.1 keeps it.
#include "tests/sim/media_squatter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "nvr/runtime/common.h"

namespace qrvnsim {

namespace {

const int kPort = 7777;
const int kPollMs = 10;
const size_t kMaxClients = 64;

// The answer a good media server gives to the request line's command.
std::string answerTo(const std::string& requestLine) {
  const size_t slash = requestLine.find('/');
  const size_t end = requestLine.find_first_of("? ", slash);
  const std::string command =
      slash == std::string::npos ? "" : requestLine.substr(slash + 1, end == std::string::npos ? end : end - slash - 1);
  std::string data = "{\"configId\":1}";
  if (command == "version") data = "{\"releaseNumber\":\"1.7.1\",\"buildNumber\":\"1680\"}";
  if (command == "createHlsStream") data = "{\"configIds\":[1]}";
  if (command == "listStreams") data = "[]";
  if (command == "listPullPushConfig") data = "{\"pull\":[],\"push\":[],\"record\":[],\"hls\":[]}";
  const std::string body = "{\"data\":" + data + ",\"description\":\"\",\"status\":\"SUCCESS\"}\r\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

MediaSquatter::MediaSquatter(int budgetMs) : budgetMs_(budgetMs) {}

MediaSquatter::~MediaSquatter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

int MediaSquatter::listen(Address address, std::string& err) {
  if (listenFd_ >= 0) {
    err = "listening already";
    return -1;
  }
  const bool v6 = address == kLoopback6Only;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::string("socket: ") + strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    struct sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(kPort);
    bound = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  } else {
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(kPort);
    bound = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0 || ::listen(fd, static_cast<int>(kMaxClients)) != 0) {
    err = std::string("bind/listen on port 7777: ") + strerror(errno);
    close(fd);
    return -1;
  }
  listenFd_ = fd;
  thread_ = std::thread([this] { serve(); });
  return 0;
}

std::string MediaSquatter::received() const {
  std::lock_guard<std::mutex> lock(receivedMutex_);
  return received_;
}

std::vector<std::string> MediaSquatter::requests() const {
  std::vector<std::string> lines;
  const std::string all = received();
  for (size_t at = 0; (at = all.find("GET ", at)) != std::string::npos;) {
    const size_t end = all.find("\r\n", at);
    lines.push_back(all.substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? all.size() : end;
  }
  return lines;
}

bool MediaSquatter::readFrom(Client& client) {
  char buffer[4096];
  const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
  if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
  {
    std::lock_guard<std::mutex> lock(receivedMutex_);
    received_.append(buffer, static_cast<size_t>(n));
  }
  client.pending.append(buffer, static_cast<size_t>(n));
  for (size_t end; (end = client.pending.find("\r\n\r\n")) != std::string::npos;) {
    const std::string answer = answerTo(client.pending.substr(0, client.pending.find("\r\n")));
    client.pending.erase(0, end + 4);
    send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  return true;
}

void MediaSquatter::serve() {
  std::vector<Client> clients;
  Deadline deadline(budgetMs_);
  while (!stop_ && !deadline.expired()) {
    std::vector<struct pollfd> polled{{listenFd_, POLLIN, 0}};
    for (const Client& c : clients) polled.push_back({c.fd, POLLIN, 0});
    if (poll(polled.data(), polled.size(), kPollMs) <= 0) continue;
    for (size_t i = 0; i < clients.size(); ++i) clients[i].ready = polled[i + 1].revents != 0;
    auto closed = [this](Client& c) {
      if (!c.ready || readFrom(c)) return false;
      close(c.fd);
      return true;
    };
    clients.erase(std::remove_if(clients.begin(), clients.end(), closed), clients.end());
    if ((polled[0].revents & POLLIN) && clients.size() < kMaxClients) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        ++connections_;
        clients.push_back({fd, "", false});
      }
    }
  }
  for (const Client& c : clients) close(c.fd);
}

}  // namespace qrvnsim
