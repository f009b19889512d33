// The simulated controller. One poll thread serves the listeners and the
// accepted connections; a pipe wakes it when listeners change or it is to
// stop. Answers are small, so accepted sockets stay blocking for writes and
// are read only when poll reports them readable.
#include "tests/sim/sim_controller.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nvr/runtime/common.h"
#include "nvr/runtime/loopback.h"

namespace qrvnsim {

struct sockaddr_in loopbackAddress(int port) { return ::loopbackAddress(port); }

namespace {

const int kPieceGapMs = 10;

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One recv within the deadline: the byte count, 0 when the peer closed or
// failed, -1 when the deadline passed first.
ssize_t recvWithin(int fd, const Deadline& deadline, char* buffer, size_t size) {
  for (;;) {
    int ms = deadline.remainingMs();
    if (ms == 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 0;
    if (r == 0) continue;
    ssize_t n = recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

// Reads until a whole frame is there: its payload in payload and 0; -1 when
// the peer closed or failed first, 1 on time-out.
int readFrameFrom(int fd, std::string& payload, int budgetMs) {
  Deadline deadline(budgetMs);
  std::string buffer;
  for (;;) {
    if (buffer.size() >= 4) {
      uint32_t be;
      memcpy(&be, buffer.data(), 4);
      int32_t length = static_cast<int32_t>(ntohl(be));
      if (length < 0) return -1;
      if (buffer.size() >= 4 + static_cast<size_t>(length)) {
        payload = buffer.substr(4, static_cast<size_t>(length));
        return 0;
      }
    }
    char chunk[65536];
    ssize_t n = recvWithin(fd, deadline, chunk, sizeof chunk);
    if (n < 0) return 1;
    if (n == 0) return -1;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// A socket of family at 127.0.0.1:port for bind or connect: for IPv6 the
// wildcard :: (listen) or the v4-mapped loopback (connect).
struct SimAddress {
  struct sockaddr_storage storage;
  socklen_t length;
  struct sockaddr* get() { return reinterpret_cast<struct sockaddr*>(&storage); }
};

SimAddress simAddress(SimFamily family, int port, bool wildcard) {
  SimAddress a;
  memset(&a.storage, 0, sizeof a.storage);
  if (family == SimFamily::kIpv4) {
    struct sockaddr_in v4 = loopbackAddress(port);
    memcpy(&a.storage, &v4, sizeof v4);
    a.length = sizeof v4;
    return a;
  }
  struct sockaddr_in6* v6 = reinterpret_cast<struct sockaddr_in6*>(&a.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<uint16_t>(port));
  if (wildcard) {
    v6->sin6_addr = in6addr_any;
  } else {
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6->sin6_addr);
  }
  a.length = sizeof *v6;
  return a;
}

int simSocket(SimFamily family) {
  int fd = socket(family == SimFamily::kIpv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && family == SimFamily::kIpv6) {
    int off = 0;  // takes IPv4 too, whatever the host's default
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  return fd;
}

// Zero bytes that fill a stream where the peer expects a payload.
const char kFiller[65536] = {0};

}  // namespace

std::string simFrameHeader(int32_t length) {
  uint32_t be = htonl(static_cast<uint32_t>(length));
  return std::string(reinterpret_cast<const char*>(&be), 4);
}

std::string simFrame(const std::string& payload) {
  return simFrameHeader(static_cast<int32_t>(payload.size())) + payload;
}

std::string rpcRequest(const std::string& target, int msgId, const std::string& payload, const std::string& nameFrom) {
  return "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"" + nameFrom + "\", \"msgId\": " +
         std::to_string(msgId) + ", \"inResponseTo\": -1, \"target\": \"" + target + "\"}" +
         (payload.empty() ? "" : ", \"payload\": " + payload) + "}";
}

struct SimController::Connection {
  AutoFd fd;
  int port;
  std::string buffer;
  bool answered = false;  // a frame was read and answered (or deliberately not)
  bool held = false;      // its answer waits for releaseHeld
  bool closed = false;
};

SimController::SimController() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.reset(fds[0]);
    wakeWrite_.reset(fds[1]);
  }
}

SimController::~SimController() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

int SimController::listen(int port, std::string& err, SimFamily family) {
  std::unique_ptr<AutoFd> listener(new AutoFd(simSocket(family)));
  int fd = listener->get();
  if (fd < 0) {
    err = std::string("socket: ") + strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SimAddress a = simAddress(family, port, true);
  if (bind(fd, a.get(), a.length) != 0 || ::listen(fd, 512) != 0) {
    err = "bind/listen port " + std::to_string(port) + ": " + strerror(errno);
    return -1;
  }
  socklen_t len = sizeof a.storage;
  getsockname(fd, a.get(), &len);
  int bound = family == SimFamily::kIpv4 ? ntohs(reinterpret_cast<struct sockaddr_in*>(&a.storage)->sin_port)
                                         : ntohs(reinterpret_cast<struct sockaddr_in6*>(&a.storage)->sin6_port);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_[bound] = std::move(listener);
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  wake();
  return bound;
}

void SimController::stopListening(int port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(port);
    if (it == listeners_.end()) return;
    // Shut down here so that connects are refused from now on; the loop
    // closes the socket once it no longer polls it.
    shutdown(it->second->get(), SHUT_RDWR);
    closedListeners_.push_back(std::move(it->second));
    listeners_.erase(it);
  }
  wake();
}

void SimController::setAnswer(SimAnswer mode, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
  answerText_ = text;
}

void SimController::setHeaderThenFiller(int32_t length, size_t fillerBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = SimAnswer::kHeaderThenFiller;
  headerLength_ = length;
  fillerBytes_ = fillerBytes;
}

std::vector<SimReceived> SimController::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::string SimController::replyTo(int msgId, int budgetMs) const {
  const std::string mark = "\"inResponseTo\": " + std::to_string(msgId) + ",";
  const Deadline deadline(budgetMs);
  for (;;) {
    std::string found;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const SimReceived& r : received_)
        if (r.text.find(mark) != std::string::npos) found = r.text;
    }
    if (!found.empty() || deadline.expired()) return found;
    sleepMs(10);
  }
}

std::vector<SimReceived> SimController::receivedSince(size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (from >= received_.size()) return {};
  return std::vector<SimReceived>(received_.begin() + static_cast<long>(from), received_.end());
}

size_t SimController::receivedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

void SimController::releaseHeld(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseHeld_ = true;
    heldAnswer_ = text;
  }
  wake();
}

int SimController::openConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

void SimController::wake() {
  if (wakeWrite_.get() >= 0) {
    char c = 1;
    ssize_t ignored = write(wakeWrite_.get(), &c, 1);
    (void)ignored;
  }
}

void SimController::loop() {
  std::vector<struct pollfd> fds;
  std::vector<int> listenerPorts;
  for (;;) {
    fds.clear();
    listenerPorts.clear();
    bool release = false;
    std::string heldAnswer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      closedListeners_.clear();
      release = releaseHeld_;
      releaseHeld_ = false;
      if (release) heldAnswer = heldAnswer_;
      fds.push_back({wakeRead_.get(), POLLIN, 0});
      for (auto& l : listeners_) {
        fds.push_back({l.second->get(), POLLIN, 0});
        listenerPorts.push_back(l.first);
      }
    }
    if (release) answerHeld(heldAnswer);
    size_t firstConnection = fds.size();
    for (auto& c : connections_) fds.push_back({c->fd.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      char drain[64];
      while (read(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = 1; i < firstConnection; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      // Blocking from here on: answers are written in one go.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      noDelay(fd);
      std::unique_ptr<Connection> c(new Connection);
      c->fd.reset(fd);
      c->port = listenerPorts[i - 1];
      connections_.push_back(std::move(c));
      std::lock_guard<std::mutex> lock(mutex_);
      ++open_;
    }
    for (size_t i = firstConnection; i < fds.size(); ++i) {
      if (fds[i].revents) onReadable(*connections_[i - firstConnection]);
    }
    closeFinished();
  }
}

void SimController::answerHeld(const std::string& text) {
  const std::string frame = simFrame(text);
  for (auto& c : connections_) {
    if (!c->held) continue;
    writeAll(c->fd.get(), frame.data(), frame.size());
    c->held = false;
    c->closed = true;
  }
  closeFinished();
}

void SimController::closeFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!(*it)->closed) {
      ++it;
      continue;
    }
    it = connections_.erase(it);
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
  }
}

void SimController::onReadable(Connection& c) {
  char chunk[65536];
  ssize_t n = recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    c.closed = true;
    return;
  }
  if (c.answered) return;  // one frame per connection: the rest is dropped
  c.buffer.append(chunk, static_cast<size_t>(n));
  if (c.buffer.size() < 4) return;
  uint32_t be;
  memcpy(&be, c.buffer.data(), 4);
  int32_t length = static_cast<int32_t>(ntohl(be));
  if (length < 0) {
    c.closed = true;
    return;
  }
  if (c.buffer.size() < 4 + static_cast<size_t>(length)) return;
  struct timespec arrived;
  clock_gettime(CLOCK_REALTIME, &arrived);
  // The mode is taken with the frame's record: a reader that has seen the
  // frame and changes the mode then does not change this frame's answer.
  Answer how;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({c.port, c.buffer.substr(4, static_cast<size_t>(length)), arrived});
    how = {mode_, answerText_, headerLength_, fillerBytes_};
  }
  c.answered = true;
  answer(c, how);
}

void SimController::answer(Connection& c, const Answer& how) {
  std::string frame = simFrame(how.text);
  switch (how.mode) {
    case SimAnswer::kEmpty: {
      std::string empty = simFrame("");
      writeAll(c.fd.get(), empty.data(), empty.size());
      c.closed = true;
      break;
    }
    case SimAnswer::kText:
      writeAll(c.fd.get(), frame.data(), frame.size());
      c.closed = true;
      break;
    case SimAnswer::kSilent:
      break;
    case SimAnswer::kHold:
      c.held = true;
      break;
    case SimAnswer::kClose:
      c.closed = true;
      break;
    case SimAnswer::kNegativeLength: {
      std::string header = simFrameHeader(-1);
      writeAll(c.fd.get(), header.data(), header.size());
      break;
    }
    case SimAnswer::kSplit: {
      size_t third = frame.size() / 3;
      size_t cuts[] = {0, third, 2 * third, frame.size()};
      for (int i = 0; i < 3; ++i) {
        if (i > 0) sleepMs(kPieceGapMs);
        writeAll(c.fd.get(), frame.data() + cuts[i], cuts[i + 1] - cuts[i]);
      }
      c.closed = true;
      break;
    }
    case SimAnswer::kTwoFrames: {
      std::string two = frame + frame;
      writeAll(c.fd.get(), two.data(), two.size());
      c.closed = true;
      break;
    }
    case SimAnswer::kHeaderThenFiller: {
      const std::string header = simFrameHeader(how.headerLength);
      if (!writeAll(c.fd.get(), header.data(), header.size())) break;
      // Blocks while the peer takes nothing; its close ends the write.
      for (size_t left = how.fillerBytes; left > 0;) {
        const size_t n = left < sizeof kFiller ? left : sizeof kFiller;
        if (!writeAll(c.fd.get(), kFiller, n)) break;
        left -= n;
      }
      break;
    }
  }
}

int SimController::request(int port, const std::string& text, std::string& answer, std::string& err,
                           int budgetMs, SimFamily family) {
  SimClientConnection c;
  if (c.connect(port, family) != 0) {
    err = std::string("connect: ") + strerror(errno);
    return -1;
  }
  if (c.send(simFrame(text)) != 0) {
    err = std::string("send: ") + strerror(errno);
    return -1;
  }
  int r = c.readFrame(answer, budgetMs);
  if (r == 0) return 0;
  err = r == 1 ? "no answer within the budget" : "closed without a whole answer frame";
  return -1;
}

int SimClientConnection::connect(int port, SimFamily family) {
  fd_.reset(simSocket(family));
  if (fd_.get() < 0) return -1;
  SimAddress a = simAddress(family, port, false);
  if (::connect(fd_.get(), a.get(), a.length) != 0) {
    int saved = errno;
    fd_.reset();
    errno = saved;
    return -1;
  }
  noDelay(fd_.get());
  return 0;
}

int SimClientConnection::send(const std::string& bytes) {
  return writeAll(fd_.get(), bytes.data(), bytes.size()) ? 0 : -1;
}

int SimClientConnection::sendInPieces(const std::string& bytes, const std::vector<size_t>& sizes) {
  size_t at = 0;
  for (size_t size : sizes) {
    if (at > 0) sleepMs(kPieceGapMs);
    size_t n = size < bytes.size() - at ? size : bytes.size() - at;
    if (!writeAll(fd_.get(), bytes.data() + at, n)) return -1;
    at += n;
  }
  if (at < bytes.size()) {
    sleepMs(kPieceGapMs);
    if (!writeAll(fd_.get(), bytes.data() + at, bytes.size() - at)) return -1;
  }
  return 0;
}

size_t SimClientConnection::sendFiller(int budgetMs) {
  Deadline deadline(budgetMs);
  size_t sent = 0;
  for (int ms; (ms = deadline.remainingMs()) > 0;) {
    struct pollfd p = {fd_.get(), POLLOUT, 0};
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::send(fd_.get(), kFiller, sizeof kFiller, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

int SimClientConnection::readFrame(std::string& payload, int budgetMs) {
  return readFrameFrom(fd_.get(), payload, budgetMs);
}

int SimClientConnection::waitClosedMs(int budgetMs) {
  Deadline deadline(budgetMs);
  char chunk[4096];
  ssize_t n;
  while ((n = recvWithin(fd_.get(), deadline, chunk, sizeof chunk)) > 0) {
  }
  return n == 0 ? static_cast<int>(elapsedMsSince(deadline.start())) : -1;
}

void SimClientConnection::reset() {
  if (fd_.get() < 0) return;
  struct linger l = {1, 0};
  setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd_.reset();
}

void SimClientConnection::close() { fd_.reset(); }

}  // namespace qrvnsim
