// Another user's program on the media server's port: it listens on
// 127.0.0.1:7777, or on [::1]:7777 (IPv6 only, beside a media server on
// 127.0.0.1), answers every GET the way a good media server would ("version"
// build 1680, SUCCESS with a config id, no streams), so that a client that
// talks to it runs on as if nothing were wrong, and records every request it
// received.
//
// The listening socket belongs to the user of the thread that calls listen():
// call it through qrvntest::runAsUser to play another user. One thread serves
// all connections and stops when the object goes, or by itself after a
// budget. Not copyable; construct and destroy on one thread.
#ifndef QRVN_TESTS_SIM_MEDIA_SQUATTER_H
#define QRVN_TESTS_SIM_MEDIA_SQUATTER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrvnsim {

class MediaSquatter {
 public:
  enum Address { kLoopback4, kLoopback6Only };

  explicit MediaSquatter(int budgetMs = 120000);
  // Stops serving, closes every connection and joins the thread.
  ~MediaSquatter();
  MediaSquatter(const MediaSquatter&) = delete;
  MediaSquatter& operator=(const MediaSquatter&) = delete;

  // Listens on port 7777 of address as the calling thread's user (address
  // reuse on, so a media server that just ended leaves no obstacle) and
  // starts serving. 0, or -1 with the reason in err.
  int listen(Address address, std::string& err);

  // Every byte received, on every connection, in order of arrival.
  std::string received() const;
  // The request lines received ("GET /version?params= HTTP/1.1"), in order.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  struct Client {
    int fd;
    std::string pending;  // bytes of a request not yet whole
    bool ready;           // the last poll saw it readable (or closed)
  };
  void serve();
  // Reads what client sent, records it and answers each whole request.
  // False once the client has gone.
  bool readFrom(Client& client);

  int budgetMs_;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex receivedMutex_;  // guards received_
  std::string received_;
  std::thread thread_;
};

}  // namespace qrvnsim

#endif  // QRVN_TESTS_SIM_MEDIA_SQUATTER_H
