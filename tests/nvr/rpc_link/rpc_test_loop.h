// An RPCTransport on its own event-loop thread, as the daemon runs it: the
// thread makes the thread-safe base (three priorities), initialises the
// transport on itself, runs the loop and, once stopped, destroys the
// transport there too (so buffer events are freed at once).
#ifndef QRVN_TESTS_NVR_RPC_LINK_RPC_TEST_LOOP_H
#define QRVN_TESTS_NVR_RPC_LINK_RPC_TEST_LOOP_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nvr/rpc_link/rpc_transport.h"
#include "tests/sim/sim_controller.h"

namespace qrvntest {

// A request handler that records every request and answers with a set text
// and result.
class RecordingHandler : public IRPCRequestHandler {
 public:
  int handleRequest(const std::string& request, std::string& response) override;
  void answerWith(const std::string* answer, int result);
  std::vector<std::string> requests() const;
  size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // Guarded by mutex_
  bool setAnswer_ = true;              // Guarded by mutex_
  std::string answer_;                 // Guarded by mutex_
  int result_ = 0;                     // Guarded by mutex_
};

class RpcTestLoop {
 public:
  // handler null: a client-only transport. The server serves root and the
  // owner of the listener at controllerPort (0: root only).
  explicit RpcTestLoop(IRPCRequestHandler* handler, int firstPort = RPCTransport::kFirstPort,
                       bool verbose = false, int controllerPort = 0);
  // Stops the loop; the transport is destroyed on the loop thread.
  ~RpcTestLoop();
  RpcTestLoop(const RpcTestLoop&) = delete;
  RpcTestLoop& operator=(const RpcTestLoop&) = delete;

  // Leaves the loop as the daemon does at shutdown: the loop thread returns
  // and the transport stays until this object is destroyed. Waits until the
  // loop has returned.
  void leaveLoop();

  // The result of init (-1 also when the loop thread could not start).
  int initResult() const { return initResult_; }
  RPCTransport& transport() { return *transport_; }
  struct event_base* base() const { return base_; }
  // The server port, 0 when nothing listens.
  int port() const;

 private:
  void run(IRPCRequestHandler* handler, int firstPort, bool verbose);
  void stopThread();

  std::unique_ptr<RPCTransport> transport_;
  const int controllerPort_;
  struct event_base* base_ = nullptr;
  std::atomic<int> initResult_{-2};  // -2 until init ran
  std::atomic<bool> exited_{false};
  std::atomic<bool> keepTransport_{false};
  std::thread thread_;
};

// A simulated controller listening on a free port, and a client-only
// transport to call it with.
class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  qrvnsim::SimController controller_;
  RpcTestLoop loop_{nullptr};
  int port_ = 0;  // the controller's
};

}  // namespace qrvntest

#endif  // QRVN_TESTS_NVR_RPC_LINK_RPC_TEST_LOOP_H
