// Internals of RPCTransport shared by its units (transport set-up, server
// side, client side). Not for use outside nvr/rpc.
#ifndef QRVN_NVR_RPC_TRANSPORT_IMPL_H
#define QRVN_NVR_RPC_TRANSPORT_IMPL_H

#include <pthread.h>

#include <memory>
#include <set>
#include <string>

#include <event2/bufferevent.h>
#include <event2/listener.h>

#include "nvr/rpc_link/rpc_transport.h"
#include "nvr/runtime/common_event.h"
#include "nvr/runtime/common_pthread.h"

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
  AutoListener listener_;
  // Accepted connections not yet released. Loop thread only (and the
  // destructor, once the loop no longer runs callbacks).
  std::set<RpcConnection*> connections_;

  ~RPCTransport_impl();
  int openListener(int firstPort);
  // Ends a server connection: frees its buffer event (closing the socket)
  // and the connection. Loop thread.
  void release(RpcConnection* connection);
};

// One accepted connection, from accept to release.
struct RpcConnection {
  RPCTransport_impl* transport_;
  bool complete_;      // a whole request was read and its answer queued
  int peerPort_;       // host byte order
  int expectedSize_;   // -1 until the length has been read
  std::shared_ptr<AutoBufferEvent> bev_;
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
