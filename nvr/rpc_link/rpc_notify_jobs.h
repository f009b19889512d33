// The daemon's unsolicited messages to the controller, each a job queued on
// WorkQueue1 that sends one message to the -portJava port when it runs:
// "nvrConnection" (the daemon's RPC port, once at launch), "lostCamera" and
// "motion". Every value is a copy taken when the job was made.
#ifndef QRVN_NVR_RPC_NOTIFY_JOBS_H
#define QRVN_NVR_RPC_NOTIFY_JOBS_H

#include <stdint.h>
#include <sys/time.h>

#include <map>
#include <string>
#include <vector>

#include "nvr/runtime/workqueue_job.h"

class RPCTransport;

// What every notification carries: the transport, the controller's port,
// the daemon's nvrId (owned by main, alive until teardown) and -verboseRpc.
struct RpcNotifyTarget {
  RPCTransport* transport;
  int port;
  const std::string* nameFrom;
  bool verbose;
};

// "nvrConnection": tells the controller the daemon's RPC port. A controller
// that does not take it only gets a warning; the daemon goes on.
class RpcJsonActionNotifyPort : public IJobRoutine {
 public:
  explicit RpcJsonActionNotifyPort(const RpcNotifyTarget& to) : to_(to) {}
  std::string getMeta() const override { return "nvrConnection"; }
  int32_t run() override;

 private:
  RpcNotifyTarget to_;
};

// "lostCamera": a managed camera stopped answering and was removed. Not
// delivered is fatal.
class RpcJsonActionNotifyCamLost : public IJobRoutine {
 public:
  RpcJsonActionNotifyCamLost(const RpcNotifyTarget& to, const std::string& uuid) : to_(to), uuid_(uuid) {}
  std::string getMeta() const override { return "lostCamera"; }
  int32_t run() override;

 private:
  RpcNotifyTarget to_;
  std::string uuid_;
};

// "motion": one motion event (frontier 0 starts a motion, 1 ends it) with
// its zone levels in ascending zone id and its grid's cells packed to bits
// in Base64 (the grid's size is not sent). Not delivered is fatal.
class RpcJsonActionNotifyCamMotion : public IJobRoutine {
 public:
  RpcJsonActionNotifyCamMotion(const RpcNotifyTarget& to, const std::string& uuid, int32_t frontier,
                               const struct timeval& stamp, const std::map<int32_t, int32_t>& levels,
                               const std::vector<uint8_t>& cells)
      : to_(to), uuid_(uuid), frontier_(frontier), stamp_(stamp), levels_(levels), cells_(cells) {}
  std::string getMeta() const override { return "motion " + uuid_; }
  int32_t run() override;

 private:
  RpcNotifyTarget to_;
  std::string uuid_;
  int32_t frontier_;
  struct timeval stamp_;
  std::map<int32_t, int32_t> levels_;
  std::vector<uint8_t> cells_;
};

#endif  // QRVN_NVR_RPC_NOTIFY_JOBS_H
