// The controller's questions about the machine rather than a camera, each a
// job on WorkQueue2 that gathers its figures and sends one reply:
// "sysStat" (processor, memory and network figures of the host),
// "streamStat" (the media server's counters of the pulled camera streams) and
// "filePartitions" (whether two paths lie on one file system).
//
// Every text of these replies that comes from the host (the processor
// description, interface names and descriptions) or from the media server
// (stream names) is made valid UTF-8 before
// it is packed: jansson refuses anything else, and a refused text would be a
// fatal packing failure that stops the daemon.
#ifndef QRVN_NVR_RPC_STATS_JOBS_H
#define QRVN_NVR_RPC_STATS_JOBS_H

#include <stdint.h>

#include <string>

#include "nvr/rpc_link/rpc_message.h"
#include "nvr/runtime/workqueue_job.h"

class RPCTransport;
class TPXSysInfo;
class EvostreamManager;

// "sysStat". Loads and rates cover the time since the previous reading of the
// shared TPXSysInfo, so each reply reports the interval since the previous
// "sysStat"; two of these jobs may run at once.
class RpcJsonActionSysStat : public IJobRoutine {
 public:
  // sysInfo belongs to the start-up routine and outlives the job.
  RpcJsonActionSysStat(const RpcReplyTo& to, TPXSysInfo* sysInfo) : to_(to), sysInfo_(sysInfo) {}
  std::string getMeta() const override { return "sysStat"; }
  // 0 when the reply was delivered. -1 without a reply when a figure cannot be
  // read (an error naming the getter); -1 after a fatal error when the reply
  // cannot be built or is not delivered.
  int32_t run() override;

 private:
  RpcReplyTo to_;
  TPXSysInfo* sysInfo_;
};

// "streamStat": one object per pulled stream in stream-name order with
// "rpc.sts.ok", or an empty list with "rpc.sts.ErrorUnspecified" when the
// media server's list cannot be read. The reply is sent in both cases.
class RpcJsonActionStreamStat : public IJobRoutine {
 public:
  // evoManager belongs to the start-up routine and outlives the job.
  RpcJsonActionStreamStat(const RpcReplyTo& to, EvostreamManager* evoManager) : to_(to), evoManager_(evoManager) {}
  std::string getMeta() const override { return "streamStat"; }
  // 0 when the reply was delivered; -1 after a fatal error otherwise.
  int32_t run() override;

 private:
  RpcReplyTo to_;
  EvostreamManager* evoManager_;
};

// "filePartitions": "bSame" with "rpc.sts.ok", or "bSame" true with
// "rpc.sts.ErrorIoHdd" when a path cannot be examined.
class RpcJsonActionFilePartitions : public IJobRoutine {
 public:
  RpcJsonActionFilePartitions(const RpcReplyTo& to, const std::string& file1, const std::string& file2)
      : to_(to), file1_(file1), file2_(file2) {}
  std::string getMeta() const override { return "filePartitions"; }
  // 0 when the reply was delivered; -1 after a fatal error otherwise.
  int32_t run() override;

 private:
  RpcReplyTo to_;
  std::string file1_;
  std::string file2_;
};

#endif  // QRVN_NVR_RPC_STATS_JOBS_H
