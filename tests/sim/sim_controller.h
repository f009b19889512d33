// A simulated controller for the tests: the peer of both sides of the RPC
// transport, speaking the frame format on its own (plain sockets, its own
// encoding), so a framing bug in the daemon cannot hide behind the same bug
// here.
//
// Its server side listens on 127.0.0.1 (the daemon's -portJava port, and
// extra ports for "overridePort"), reads one frame per connection, records it
// and answers as the current mode says; one poll thread serves every
// listener and connection. Its client side sends requests to the daemon's
// RPC port and reads the synchronous answer, well-formed or not.
//
// Thread-safe: any thread may change the mode or read what was received.
#ifndef QRVN_TESTS_SIM_SIM_CONTROLLER_H
#define QRVN_TESTS_SIM_SIM_CONTROLLER_H

#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvr/runtime/auto_fd.h"

namespace qrvnsim {

// 127.0.0.1:port.
struct sockaddr_in loopbackAddress(int port);

// The sockets a stand-in uses: IPv4 at 127.0.0.1, or IPv6 sockets that talk
// IPv4, as the runtimes of many controllers make them by default (a listener
// on :: that takes IPv4 too, a client connecting to ::ffff:127.0.0.1).
enum class SimFamily { kIpv4, kIpv6 };

// The frame of the wire: signed 32-bit big-endian length, then the bytes.
std::string simFrame(const std::string& payload);
// A length field alone (e.g. a negative one).
std::string simFrameHeader(int32_t length);

// A request in the controller's form; payload is a JSON object text or empty
// (no "payload" member).
std::string rpcRequest(const std::string& target, int msgId, const std::string& payload = "",
                       const std::string& nameFrom = "controller");

// How the server side answers a frame it has read.
enum class SimAnswer {
  kEmpty,          // an empty frame, then close (what the daemon expects)
  kText,           // a frame holding the answer text, then close
  kSilent,         // nothing; the connection stays open until the peer closes
  kClose,          // close without answering
  kNegativeLength, // a length field of -1, then silence
  kSplit,          // the answer text's frame in three writes, then close
  kTwoFrames,      // the answer text's frame twice in one write, then close
  kHeaderThenFiller,  // the length field set by setHeaderThenFiller, then its
                      // filler bytes while the peer takes them, then silence
  kHold,           // nothing until releaseHeld, which answers and closes
};

// One frame the server side received.
struct SimReceived {
  int port;          // the listening port it came in on
  std::string text;  // the payload
  struct timespec arrived;  // wall clock (CLOCK_REALTIME) when its last byte was read
};

class SimController {
 public:
  SimController();
  // Stops the poll thread and closes every socket.
  ~SimController();
  SimController(const SimController&) = delete;
  SimController& operator=(const SimController&) = delete;

  // Listens on 127.0.0.1:port (IPv6: on [::]:port; 0: a free port),
  // starting the poll thread on first use. The bound port, or -1 with the
  // reason in err.
  int listen(int port, std::string& err, SimFamily family = SimFamily::kIpv4);
  // Closes the listener of port (connections already accepted go on), so
  // connects to it are refused.
  void stopListening(int port);

  // The answer mode for frames read from now on (a frame already among
  // received() keeps the mode it came in), and the text of kText, kSplit and
  // kTwoFrames.
  void setAnswer(SimAnswer mode, const std::string& text = "x");
  // Answers kHeaderThenFiller with the length field length (any value, a
  // negative one or one far above the bytes that follow included), then
  // fillerBytes bytes. The filler is written from a small buffer, so even
  // a huge one takes no memory here.
  void setHeaderThenFiller(int32_t length, size_t fillerBytes);

  // Answers every connection held by kHold with a frame holding text (by
  // default empty, what the daemon expects) and closes it, on the poll
  // thread soon after the call.
  void releaseHeld(const std::string& text = "");

  // Every frame received so far, in order of arrival.
  std::vector<SimReceived> received() const;
  // The frames received after the first `from` ones (a cheap poll for a
  // reader that keeps its own count).
  std::vector<SimReceived> receivedSince(size_t from) const;
  size_t receivedCount() const;
  // The text of the latest frame that replies to request msgId (its header
  // holds "inResponseTo": msgId), once one has come within budgetMs; empty
  // when none has.
  std::string replyTo(int msgId, int budgetMs) const;
  // Connections accepted and not yet closed.
  int openConnections() const;

  // Client side: sends text as one frame to 127.0.0.1:port and reads one
  // answer frame within budgetMs. 0 with the answer, or -1 with the reason in
  // err (refused, closed without a whole frame, time-out).
  static int request(int port, const std::string& text, std::string& answer, std::string& err,
                     int budgetMs = 10000, SimFamily family = SimFamily::kIpv4);

 private:
  struct Connection;
  void loop();
  void wake();
  void onReadable(Connection& c);
  // Answers the connections held by kHold with the frame of text and
  // closes them (poll thread).
  void answerHeld(const std::string& text);
  // Drops the connections marked closed (poll thread).
  void closeFinished();
  // How a frame is answered: the settings in force when it was recorded.
  struct Answer {
    SimAnswer mode;
    std::string text;
    int32_t headerLength;
    size_t fillerBytes;
  };
  // Answers a frame just read as how says.
  void answer(Connection& c, const Answer& how);

  mutable std::mutex mutex_;
  std::map<int, std::unique_ptr<AutoFd>> listeners_;  // by port; Guarded by mutex_
  std::vector<std::unique_ptr<AutoFd>> closedListeners_;  // for the loop to close; Guarded by mutex_
  SimAnswer mode_ = SimAnswer::kEmpty;  // Guarded by mutex_
  std::string answerText_ = "x";        // Guarded by mutex_
  int32_t headerLength_ = 0;            // Guarded by mutex_
  size_t fillerBytes_ = 0;              // Guarded by mutex_
  std::vector<SimReceived> received_;   // Guarded by mutex_
  int open_ = 0;                        // Guarded by mutex_
  bool stop_ = false;                   // Guarded by mutex_
  bool releaseHeld_ = false;            // Guarded by mutex_
  std::string heldAnswer_;              // Guarded by mutex_
  AutoFd wakeRead_;
  AutoFd wakeWrite_;
  std::vector<std::unique_ptr<Connection>> connections_;  // poll thread only
  std::thread thread_;
};

// One client connection to a server under test, for well-formed and
// misbehaving requests. Blocking socket with TCP_NODELAY.
class SimClientConnection {
 public:
  SimClientConnection() = default;
  SimClientConnection(const SimClientConnection&) = delete;
  SimClientConnection& operator=(const SimClientConnection&) = delete;

  // Connects to 127.0.0.1:port (IPv6: to [::ffff:127.0.0.1]:port). 0 or -1.
  int connect(int port, SimFamily family = SimFamily::kIpv4);
  // Writes bytes in one write. 0 or -1.
  int send(const std::string& bytes);
  // Writes bytes in pieces of the given sizes (the rest in a last piece),
  // pausing a few milliseconds between writes so that they arrive apart.
  int sendInPieces(const std::string& bytes, const std::vector<size_t>& sizes);
  // Writes filler bytes as fast as the peer takes them, for budgetMs or
  // until the peer closes the connection; the bytes written.
  size_t sendFiller(int budgetMs);
  // Reads one frame within budgetMs: 0 with its payload, -1 when the peer
  // closed first, 1 on time-out.
  int readFrame(std::string& payload, int budgetMs);
  // Milliseconds (from the call) until the peer closes the connection; -1
  // when it is still open after budgetMs. Anything the peer sends is read
  // and dropped.
  int waitClosedMs(int budgetMs);
  // Ends the connection with a reset (SO_LINGER 0) instead of a close.
  void reset();
  // Closes the connection normally.
  void close();
  int fd() const { return fd_.get(); }

 private:
  AutoFd fd_;
};

}  // namespace qrvnsim

#endif  // QRVN_TESTS_SIM_SIM_CONTROLLER_H
