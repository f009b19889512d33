// The daemon's link to the controller: length-prefixed frames over TCP on
// 127.0.0.1, written on the event-loop thread through buffer events.
//
// Server side: listens at the first free port from 10012 upward; each
// accepted connection carries one request frame, which goes to the
// IRPCRequestHandler on the loop thread, and gets one answer frame before it
// is closed.
//
// Any local process can connect to 127.0.0.1, and the daemon runs as root, so
// the server defends itself: it serves only peers whose socket belongs to
// root or to the controller's user (the owner of the controller's listener,
// learnt at the daemon's first connection to it or at the first connection
// of that owner to the server, whichever comes first; until then root
// alone), and closes any other connection before reading a byte; a request
// must arrive whole within kRequestBudgetMs of the accept and be at most
// kMaxRequestSize long; at most
// kMaxServerConnections are open at once (further connections wait in the
// listen backlog), and running out of descriptors pauses accepting for
// kAcceptRetryMs instead of stopping the daemon. Client side: rcall, a
// blocking call made by worker threads that sends one frame to a controller
// port (the loop thread writes it) and reads the answer frame itself; it
// writes only to a listener of root or of the controller's user.
#ifndef QRVN_NVR_RPC_TRANSPORT_H
#define QRVN_NVR_RPC_TRANSPORT_H

#include <pthread.h>

#include <string>

struct event_base;
class RPCTransport_impl;

// Receives the controller's requests.
class IRPCRequestHandler {
 public:
  virtual ~IRPCRequestHandler() {}
  // Called on the loop thread once per request frame with response preset
  // to "err"; must not block. Whatever response holds afterwards is sent; a
  // non-zero result is only logged.
  virtual int handleRequest(const std::string& request, std::string& response) = 0;
};

class RPCTransport {
 public:
  // The first port the listener tries.
  static constexpr int kFirstPort = 10012;
  // Longest request frame payload the server reads; far above any real
  // request (the largest are "cameraConfigFile" and "setRecordingParams").
  static constexpr int kMaxRequestSize = 4 * 1024 * 1024;
  // Longest answer payload rcall reads; the controller answers with an
  // empty frame.
  static constexpr int kMaxAnswerSize = kMaxRequestSize;
  // From accept to the request's last byte, and for writing the answer.
  static constexpr int kRequestBudgetMs = 3000;
  // Server connections open at once (the controller opens one per request).
  static constexpr int kMaxServerConnections = 64;
  // Pause of accepting after an accept found no free descriptor.
  static constexpr int kAcceptRetryMs = 200;

  RPCTransport();
  // Frees the listener (closing its socket) and every connection still
  // open. Call on the loop thread (the daemon: its main thread, after the
  // loop has left) while no worker is inside rcall; elsewhere each open
  // connection's free is handed to a loop that no longer runs and given up
  // after 5000 ms.
  ~RPCTransport();
  RPCTransport(const RPCTransport&) = delete;
  RPCTransport& operator=(const RPCTransport&) = delete;

  // Sets the transport up on base (thread-safe, three priorities), whose
  // loop runs on loopThread. With a handler, also opens the listener at the
  // first free port from kFirstPort. Peers of root are served, and those of
  // the controller's user: the owner of the listener at
  // 127.0.0.1:controllerPort at the first connection rcall makes to it, or a
  // user who owns that listener when it first connects to the server,
  // whichever comes first (0: root only). 0, or -1: called twice (fatal), no
  // base, no port up to 65535 could be bound, or the kernel's socket
  // diagnostics cannot be opened. Once, on the loop thread, before the loop
  // runs.
  int init(pthread_t loopThread, struct event_base* base, IRPCRequestHandler* handler, bool verbose,
           int controllerPort);

  // Writes the listening port (0 when nothing listens) and returns 0 when
  // the server side is enabled; -1 otherwise. Any thread after init.
  int getPort(int& port) const;

  // Sends request as one frame to 127.0.0.1:port and waits for one answer
  // frame. Nothing is written unless the listener that took the connection
  // belongs to root or to the controller's user (the first connection to
  // controllerPort pins its owner as that user). Socket time-outs are 2/3 of
  // timeoutMs (0: none, and the call then waits until an answer, an error or
  // the peer's end of stream).
  // Results: 0 an answer arrived and is in response, or timeoutMs passed
  // after the whole frame was written with nothing else happening (response
  // empty); 1 a socket time-out, or timeoutMs passed before the whole frame
  // was written; a positive errno for a socket error, ECONNREFUSED also for
  // a listener of another user, and EMSGSIZE for an
  // answer longer than kMaxAnswerSize (response empty for these); -1 bad
  // arguments, transport not initialised, called on the loop thread, a
  // set-up failure, or the daemon's stop (stop_signal.h) came before the
  // call ended (response unchanged). Worker threads only.
  int rcall(int port, const std::string& request, std::string& response, int timeoutMs, bool verbose);

  // init with the port search starting at firstPort instead of kFirstPort,
  // so tests can reach the search's end at 65535.
  int initFromPort(pthread_t loopThread, struct event_base* base, IRPCRequestHandler* handler,
                   bool verbose, int controllerPort, int firstPort);

 private:
  RPCTransport_impl* const impl_;
};

#endif  // QRVN_NVR_RPC_TRANSPORT_H
