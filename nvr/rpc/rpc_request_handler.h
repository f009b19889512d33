// The controller's requests: parsed, checked and turned into jobs on the
// work queues. Runs on the event-loop thread only and never blocks there;
// all camera, media server and disk work happens in the jobs.
//
// It also keeps the state the watchdog reads: whether "quit" came, whether
// and when the last "ping" came.
#ifndef QRVN_NVR_RPC_REQUEST_HANDLER_H
#define QRVN_NVR_RPC_REQUEST_HANDLER_H

#include <time.h>

#include <string>
#include <vector>

#include "nvr/rpc_link/rpc_transport.h"

class WorkQueue;
class TPXSysInfo;
class NvrApi;
class EvostreamManager;

// Every request target the handler serves, in the order a request's target
// is compared with them. Any thread.
std::vector<std::string> rpcRequestTargets();

class RPCJSONRequestHandler : public IRPCRequestHandler {
 public:
  // Keeps the pointers and references (owned by the start-up routine, which
  // outlives the handler) and sets the RPC message counter to 0, so the
  // launch notification is message 0. Services that a build does not have
  // yet may be null: their targets are refused.
  RPCJSONRequestHandler(RPCTransport* transport, WorkQueue* queue1, WorkQueue* queue2, TPXSysInfo* sysInfo,
                        NvrApi* nvrApi, EvostreamManager* evoManager, int controllerPort, const std::string& nvrId,
                        const std::string& tag, int webPort, bool verboseRpc, bool logStrip);
  ~RPCJSONRequestHandler() override;
  RPCJSONRequestHandler(const RPCJSONRequestHandler&) = delete;
  RPCJSONRequestHandler& operator=(const RPCJSONRequestHandler&) = delete;

  bool isInitialized() const;
  // 0: accepted (job queued or ping recorded; answer ""), also when a valid
  // request's job could not be queued (answer "err"); -1: refused (answer
  // "err", or the terminate text after "quit"). Loop thread.
  int handleRequest(const std::string& request, std::string& answer) override;

  // The watchdog's view; loop thread.
  bool isQuitRequested() const;
  bool isPingReceived() const;
  struct timespec getLastPingTime() const;

 private:
  struct Rep;
  Rep* const rep_;
};

#endif  // QRVN_NVR_RPC_REQUEST_HANDLER_H
