// "runDiscoverClient": runs the discovery tool beside the daemon with JSON
// output and replies with the devices of the product family (recorders and
// cameras) it found, in the tool's order.
#ifndef QRVN_NVR_RPC_DISCOVER_JOB_H
#define QRVN_NVR_RPC_DISCOVER_JOB_H

#include <stdint.h>

#include <string>

#include "nvr/runtime/workqueue_job.h"

class RPCTransport;

class RpcJsonActionRunDiscoverClient : public IJobRoutine {
 public:
  // nvrId is owned by the start-up routine and outlives the job.
  RpcJsonActionRunDiscoverClient(RPCTransport* transport, int32_t msgId, int32_t replyPort, const std::string& nvrId,
                                 bool verboseRpc)
      : transport_(transport), msgId_(msgId), replyPort_(replyPort), nvrId_(nvrId), verboseRpc_(verboseRpc) {}
  std::string getMeta() const override { return "discoverClient"; }
  // Blocks its worker for the tool's run (about 5 s). 0 when the reply was
  // delivered; -1 on any failure, with no reply.
  int32_t run() override;

 private:
  RPCTransport* transport_;
  int32_t msgId_;
  int32_t replyPort_;
  const std::string& nvrId_;
  bool verboseRpc_;
};

#endif  // QRVN_NVR_RPC_DISCOVER_JOB_H
