// RPC messages: the shape every exchange with the controller has, the
// message counter, and the sending of the daemon's own messages (replies and
// notifications).
//
// A message is one JSON object {"header": {...}, "payload": ...} written on
// one line with the separators ", " and ": ", members in the order built.
#ifndef QRVN_NVR_RPC_MESSAGE_H
#define QRVN_NVR_RPC_MESSAGE_H

#include <stdint.h>

#include <string>

#include <jansson.h>

#include "nvr/rpc_link/rpc_transport.h"

// The protocol version of every header ("qrvnRpcVer").
constexpr int kRpcVersion = 2000;
// "inResponseTo" of a notification.
constexpr int kRpcNotInResponse = -1;
// The time-out of every rcall that sends a message.
constexpr int kRpcCallTimeoutMs = 6000;

// Sets the message counter to 0 (the request handler's constructor does, so
// the launch notification is message 0). Any thread.
void resetRpcMessageCounter();
// The next "msgId": the counter's value before an atomic increment. Any
// thread; concurrent callers never share a value.
int nextRpcMessageId();

// Builds one message text: "header" {"qrvnRpcVer", "nameFrom", "msgId",
// "inResponseTo", "target"}, then "payload" (an object, or an array for the
// replies that carry a list). payload is only borrowed. 0, or -1 after the
// fatal "libjansson (JSON parser) failure" (also for a null payload).
int buildRpcMessage(const std::string& nameFrom, int msgId, int inResponseTo, const char* target,
                    json_t* payload, std::string& text);

// What an undelivered message means to its sender.
enum class RpcUndelivered {
  kFatal,   // the controller must take every reply and most notifications
  kReport,  // the launch notification: the caller warns and goes on
};

// Sends one message to 127.0.0.1:port (the reply port, or the -portJava
// port for notifications): takes the next "msgId", builds the text and calls
// rcall with kRpcCallTimeoutMs. Delivered means rcall returned 0 with an
// empty answer. Results: 0 delivered; -1 not built (fatal), or not delivered
// with kFatal (fatal "RPC call failed, request=..., res=..., response=...",
// passwords masked); 1 not delivered with kReport (nothing logged). payload
// is only borrowed. Worker threads only.
int sendRpcMessage(RPCTransport& transport, int port, const std::string& nameFrom, int inResponseTo,
                   const char* target, json_t* payload, bool verbose,
                   RpcUndelivered onUndelivered = RpcUndelivered::kFatal);

// Where a reply goes and how it is signed: the transport, the request's
// "msgId" (sent back as "inResponseTo"), the reply port, the daemon's nvrId
// (owned by the start-up routine, alive until teardown) and -verboseRpc.
struct RpcReplyTo {
  RPCTransport* transport;
  int32_t msgId;
  int32_t port;
  const std::string* nameFrom;
  bool verbose;
};

// Sends payload as the reply to a request under target: sendRpcMessage with
// every undelivered reply fatal. A null payload (a failed pack) is the fatal
// packing failure. 0 delivered, else -1.
int sendRpcReply(const RpcReplyTo& to, const char* target, json_t* payload);

#endif  // QRVN_NVR_RPC_MESSAGE_H
