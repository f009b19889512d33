// Sending of the three notifications. getPort is called first by each as the
// check that the transport's server side exists; only "nvrConnection" uses
// the port it gives.
#include "nvr/rpc_link/rpc_notify_jobs.h"

#include "nvr/runtime/auto_json.h"
#include "nvr/rpc_link/rpc_message.h"
#include "nvr/rpc_link/rpc_motion_payload.h"
#include "nvr/rpc_link/rpc_transport.h"
#include "nvr/runtime/common.h"

namespace {

// The transport's listening port; -1 after the fatal error when it has no
// server side.
int serverPort(RPCTransport* transport, int& port) {
  if (transport->getPort(port) != 0) {
    LOG_FATAL("RPC getPort failure");
    return -1;
  }
  return 0;
}

int32_t send(const RpcNotifyTarget& to, const char* target, json_t* payload,
             RpcUndelivered onUndelivered = RpcUndelivered::kFatal) {
  if (!payload) {
    LOG_FATAL("libjansson (JSON parser) failure");
    return -1;
  }
  return sendRpcMessage(*to.transport, to.port, *to.nameFrom, kRpcNotInResponse, target, payload, to.verbose,
                        onUndelivered);
}

}  // namespace

int32_t RpcJsonActionNotifyPort::run() {
  int port = 0;
  if (serverPort(to_.transport, port) != 0) return -1;
  AutoJson payload(json_pack("{s:i}", "portFrom", port));
  int rc = send(to_, "nvrConnection", payload.get(), RpcUndelivered::kReport);
  if (rc == 1) {
    LOG_WARN("Failed to notify Veyra about my port number, now assuming it knows it anyways");
    return 0;
  }
  return rc;
}

int32_t RpcJsonActionNotifyCamLost::run() {
  int port = 0;
  if (serverPort(to_.transport, port) != 0) return -1;
  AutoJson payload(json_pack("{s:s}", "uuid", uuid_.c_str()));
  return send(to_, "lostCamera", payload.get());
}

int32_t RpcJsonActionNotifyCamMotion::run() {
  int port = 0;
  if (serverPort(to_.transport, port) != 0) return -1;
  std::string motionData;
  if (encodeMotionData(cells_, motionData) != 0) {
    LOG_ERROR("Could not base64-encode camera motion, uuid=" << uuid_);
    return -1;
  }
  AutoJson triggers;
  AutoJson triggerVals;
  if (zoneLevelArrays(levels_, triggers, triggerVals) != 0) {
    LOG_FATAL("libjansson (JSON parser) failure");
    return -1;
  }
  // "O" takes its own references, so the arrays are released exactly once
  // by their owners whatever json_pack does.
  AutoJson payload(json_pack("{s:s, s:i, s:I, s:i, s:O, s:O, s:s}", "uuid", uuid_.c_str(), "frontier", frontier_,
                             "stampTvSec", static_cast<json_int_t>(stamp_.tv_sec), "stampTvUsec",
                             static_cast<int32_t>(stamp_.tv_usec), "triggers", triggers.get(), "triggerVals",
                             triggerVals.get(), "motionData", motionData.c_str()));
  return send(to_, "motion", payload.get());
}
