// Internals of RPCTransport shared by its units (transport set-up, server
// side, client side). Not for use outside nvr/rpc.
#ifndef QRVN_NVR_RPC_TRANSPORT_IMPL_H
#define QRVN_NVR_RPC_TRANSPORT_IMPL_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include <event2/bufferevent.h>
#include <event2/listener.h>

#include "nvr/rpc_link/rpc_transport.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/common_event.h"
#include "nvr/runtime/common_pthread.h"
#include "nvr/runtime/sock_diag.h"

// The listening socket, closed when freed.
class AutoListener {
 public:
  explicit AutoListener(struct evconnlistener* listener = nullptr) : listener_(listener) {}
  ~AutoListener() { reset(); }
  AutoListener(const AutoListener&) = delete;
  AutoListener& operator=(const AutoListener&) = delete;
  struct evconnlistener* get() const { return listener_; }
  void reset(struct evconnlistener* listener = nullptr) {
    if (listener_) evconnlistener_free(listener_);
    listener_ = listener;
  }

 private:
  struct evconnlistener* listener_;
};

struct RpcConnection;

class RPCTransport_impl {
 public:
  bool initialised_ = false;
  pthread_t loopThread_{};
  struct event_base* base_ = nullptr;
  IRPCRequestHandler* handler_ = nullptr;  // null: client-only
  bool serverEnabled_ = false;
  bool verbose_ = false;
  int port_ = 0;
  int controllerPort_ = 0;  // whose listener's owner may talk to the server
  AutoListener listener_;
  // Accepted connections not yet released. Loop thread only (and the
  // destructor, once the loop no longer runs callbacks).
  std::set<RpcConnection*> connections_;
  // Owners of peer sockets; opened with the listener.
  std::unique_ptr<AutoSockDiag> sockDiag_;
  // The controller's user, or -1 until pinned (pinControllerUser; written
  // once, by a worker or the loop thread).
  std::atomic<int64_t> controllerUid_{-1};
  // The owner of the controller's port as last seen (-1: nothing listened),
  // looked up again once portOwnerFresh_ has run out (loop thread).
  int64_t portOwnerSeen_ = -1;
  Deadline portOwnerFresh_{0};
  // Refusal lines written in the current second, and those left out.
  Deadline refusalSecond_{0};
  int refusalLines_ = 0;
  int refusalsUnlogged_ = 0;
  // Accepting stops while either holds (loop thread): the open connections
  // are at kMaxServerConnections, or an accept ran out of descriptors and
  // the retry timer has not fired yet.
  bool atConnectionCap_ = false;
  bool outOfDescriptors_ = false;
  bool descriptorWarningDue_ = true;  // one warning per run of failed accepts
  std::unique_ptr<AutoEvent> acceptRetry_;

  ~RPCTransport_impl();
  int openListener(int firstPort);
  // Ends a server connection: frees its buffer event (closing the socket)
  // and the connection, and resumes accepting below the cap. Loop thread.
  void release(RpcConnection* connection);
  // Whether the peer of an accepted socket may talk to the server: its
  // socket belongs to root or to the controller's user. While that user is
  // not known yet, a peer of the user who owns the listener at the
  // controller's port becomes it. Logs the refusal. Loop thread.
  bool admits(evutil_socket_t fd, const struct sockaddr* address, int socklen);
  // uid, the owner of the listener at the controller's port, becomes the
  // controller's user unless one is known already (logged once). The
  // controller's user after the call. Any thread.
  int64_t pinControllerUser(uid_t uid);
  // Whether a message may be written to the listener at 127.0.0.1:port,
  // whose connection has just been made: it belongs to root or to the
  // controller's user. The first connection to the controller's port pins
  // the owner of its listener as that user. 0, or ECONNREFUSED when the
  // listener belongs to another user or has gone (logged): the message is
  // not delivered, as if nothing listened there. Worker threads.
  int trustListener(int port);
  // Once the controller's user is known: looks up the owner of the
  // controller's port (at most once every kPortOwnerCheckMs) and warns once
  // each time it becomes a user other than the controller's. Loop thread.
  void watchControllerPort(int64_t controllerUid);
  // Writes the warning of one refused connection, at most
  // kRefusalLinesPerSecond a second; the others are counted in the next
  // second's first line.
  void logRefusal(const std::string& why);
  // Counts an accepted connection in; stops accepting at the cap.
  void track(RpcConnection* connection);
  // Stops accepting for kAcceptRetryMs after an accept failed for want of
  // descriptors. Loop thread.
  void pauseForDescriptors(int err);
  // Enables the listener exactly when nothing holds accepting back.
  void updateListener();
};

// One accepted connection, from accept to release.
struct RpcConnection {
  RPCTransport_impl* transport_;
  bool complete_;      // a whole request was read and its answer queued
  int peerPort_;       // host byte order
  int expectedSize_;   // -1 until the length has been read
  std::shared_ptr<AutoBufferEvent> bev_;
  // The whole request must have come by then, however it trickles in.
  Deadline requestDeadline_;
  // Ends the connection at requestDeadline_ once reading has stopped on a
  // refused length (no read time-out runs then); null before.
  std::unique_ptr<AutoEvent> budgetEnd_;
};

// Server-side callbacks (rpc_server.cpp); arg is the RPCTransport_impl for
// the listener callbacks and the RpcConnection for the others.
void onAccept(struct evconnlistener* listener, evutil_socket_t fd, struct sockaddr* address,
              int socklen, void* arg);
void onListenerError(struct evconnlistener* listener, void* arg);
void onServerRead(struct bufferevent* bev, void* arg);
void onServerWriteDone(struct bufferevent* bev, void* arg);
void onServerEvent(struct bufferevent* bev, short events, void* arg);

// The operation a time-out event happened in: "reading", "writing" or
// "unspecified operation".
const char* timeoutOperation(short events);

#endif  // QRVN_NVR_RPC_TRANSPORT_IMPL_H
