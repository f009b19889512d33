// The text peer's one thread polls the listener and every open connection
// with a short timeout, so the stop flag and the budget are seen within
// milliseconds. Writes never block (the sockets are non-blocking and
// MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE).
#include "tests/sim/text_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "nvr/runtime/common.h"

namespace qrvnsim {

namespace {
const int kPollMs = 10;
// Connections served at once; later ones wait in the backlog.
const size_t kMaxClients = 256;

struct Client {
  int fd;
  size_t offset;  // into the text, for a partly written copy
  Deadline held;  // the text waits for it
};
}  // namespace

TextPeer::TextPeer(const std::string& text, Mode mode, int budgetMs, int holdMs)
    : text_(text),
      mode_(mode),
      budgetMs_(budgetMs),
      holdMs_(holdMs),
      listenFd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
      port_(0),
      stop_(false),
      sent_(0) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listenFd_ >= 0 && bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      listen(listenFd_, static_cast<int>(kMaxClients)) == 0 &&
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
  thread_ = std::thread([this] { serve(); });
}

TextPeer::~TextPeer() {
  stop_ = true;
  thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

void TextPeer::serve() {
  std::vector<Client> clients;
  Deadline deadline(budgetMs_);
  while (!stop_ && !deadline.expired() && port_ > 0) {
    std::vector<struct pollfd> polled;
    polled.push_back({listenFd_, POLLIN, 0});
    for (const Client& c : clients) polled.push_back({c.fd, static_cast<short>(c.held.expired() ? POLLOUT : 0), 0});
    if (poll(polled.data(), polled.size(), kPollMs) <= 0) continue;
    std::vector<Client> kept;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client c = clients[i];
      bool open = true;
      if (polled[i + 1].revents & (POLLERR | POLLHUP)) {
        open = false;
      } else if (polled[i + 1].revents & POLLOUT) {
        // An empty text is written at once: nothing to send.
        ssize_t n = text_.empty() ? 0 : send(c.fd, text_.data() + c.offset, text_.size() - c.offset, MSG_NOSIGNAL);
        if (n > 0 || text_.empty()) {
          sent_ += static_cast<uint64_t>(n);
          c.offset += static_cast<size_t>(n);
          if (c.offset == text_.size()) {
            c.offset = 0;
            open = mode_ == kEndless;
          }
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          open = false;
        }
      }
      if (open) {
        kept.push_back(c);
      } else {
        close(c.fd);
      }
    }
    clients.swap(kept);
    if ((polled[0].revents & POLLIN) && clients.size() < kMaxClients) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd, 0, Deadline(holdMs_)});
    }
  }
  for (const Client& c : clients) close(c.fd);
}

}  // namespace qrvnsim
