#include "nvr/rpc_link/rpc_message.h"

#include <atomic>

#include "nvr/runtime/auto_json.h"
#include "nvr/rpc_link/rpc_mask.h"
#include "nvr/runtime/common.h"

namespace {
std::atomic<int> messageCounter{0};
}  // namespace

void resetRpcMessageCounter() { messageCounter.store(0); }

int nextRpcMessageId() { return messageCounter.fetch_add(1); }

int buildRpcMessage(const std::string& nameFrom, int msgId, int inResponseTo, const char* target,
                    json_t* payload, std::string& text) {
  // "O" takes a reference of its own, so the payload stays the caller's on
  // every path, whichever way jansson treats stolen values on failure.
  AutoJson message(json_pack("{s:{s:i, s:s, s:i, s:i, s:s}, s:O}", "header", "qrvnRpcVer", kRpcVersion,
                             "nameFrom", nameFrom.c_str(), "msgId", msgId, "inResponseTo", inResponseTo,
                             "target", target ? target : "", "payload", payload));
  if (!message.get() || !target) {
    LOG_FATAL("libjansson (JSON parser) failure");
    return -1;
  }
  AutoJsonText dumped(json_dumps(message.get(), JSON_PRESERVE_ORDER));
  if (!dumped.get()) {
    LOG_FATAL("libjansson (JSON parser) failure");
    return -1;
  }
  text = dumped.get();
  return 0;
}

int sendRpcMessage(RPCTransport& transport, int port, const std::string& nameFrom, int inResponseTo,
                   const char* target, json_t* payload, bool verbose, RpcUndelivered onUndelivered) {
  std::string text;
  if (buildRpcMessage(nameFrom, nextRpcMessageId(), inResponseTo, target, payload, text) != 0) return -1;
  std::string answer;
  int rc = transport.rcall(port, text, answer, kRpcCallTimeoutMs, verbose);
  if (rc == 0 && answer.empty()) return 0;
  if (onUndelivered == RpcUndelivered::kReport) return 1;
  LOG_FATAL("RPC call failed, request=" << maskRpcSecrets(text) << ", res=" << rc
                                        << ", response=" << maskRpcSecrets(answer));
  return -1;
}

int sendRpcReply(const RpcReplyTo& to, const char* target, json_t* payload) {
  return sendRpcMessage(*to.transport, to.port, *to.nameFrom, to.msgId, target, payload, to.verbose) == 0 ? 0 : -1;
}
