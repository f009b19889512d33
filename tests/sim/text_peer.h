// A TCP peer on loopback that is no SSH server: it answers every connection
// with a text instead of an SSH greeting, either once (then closes) or over
// and over for as long as the client reads, the way a misdirected service or
// a hostile host would. Stands in for the wrong thing at a camera's address.
//
// One thread serves all connections; it stops when the object goes, or by
// itself after a budget, so a client that never gives up cannot hold a test
// for ever. Not copyable; construct and destroy on one thread.
#ifndef QRVN_TESTS_SIM_TEXT_PEER_H
#define QRVN_TESTS_SIM_TEXT_PEER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qrvnsim {

class TextPeer {
 public:
  enum Mode {
    kOnceThenClose,  // writes the text, then closes the connection
    kEndless,        // writes the text again and again until the client leaves
  };
  // Listens on 127.0.0.1 at a free port; serves for at most budgetMs. With
  // holdMs, each connection gets its text only after that long (with an
  // empty text and kOnceThenClose: a host that hangs up after holdMs).
  TextPeer(const std::string& text, Mode mode, int budgetMs = 60000, int holdMs = 0);
  // Stops serving, closes every connection and joins the thread.
  ~TextPeer();
  TextPeer(const TextPeer&) = delete;
  TextPeer& operator=(const TextPeer&) = delete;

  // The listening port; 0 when the listener could not be set up.
  int port() const { return port_; }
  // Bytes written to clients so far (any thread).
  uint64_t bytesSent() const { return sent_.load(); }

 private:
  void serve();

  std::string text_;
  Mode mode_;
  int budgetMs_;
  int holdMs_;
  int listenFd_;
  int port_;
  std::atomic<bool> stop_;
  std::atomic<uint64_t> sent_;
  std::thread thread_;
};

}  // namespace qrvnsim

#endif  // QRVN_TESTS_SIM_TEXT_PEER_H
