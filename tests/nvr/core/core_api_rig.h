// NvrApi as the daemon runs it, for the registry and operation tests: the
// media server stand-in (attach mode), a simulated controller that receives
// the notifications, an event loop thread, WorkQueue1 with 30 workers, and
// simulated Lumo cameras. Runs inside the test's private namespaces only
// (the stand-in's port is fixed).
#ifndef QRVN_TESTS_NVR_CORE_CORE_API_RIG_H
#define QRVN_TESTS_NVR_CORE_CORE_API_RIG_H

#include <memory>
#include <string>
#include <vector>

#include "nvr/core/camera_events_manager.h"
#include "nvr/core/nvr_api.h"
#include "nvr/core/nvr_api_impl.h"
#include "nvr/media/evostream_manager.h"
#include "nvr/runtime/workqueue.h"
#include "tests/nvr/camera/lumo_test_camera.h"
#include "tests/nvr/rpc_link/rpc_test_loop.h"
#include "tests/sim/sim_evostream.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

// The registries and timers behind an NvrApi.
class NvrApiTestAccess {
 public:
  static NvrApi_impl& impl(NvrApi& api) { return *api.impl_; }
};

namespace qrvntest {

const int kQueue1Workers = 30;

class NvrApiRig {
 public:
  // Starts the stand-in, the controller, the loop, the queue, the facade
  // (with maxManagedCams) and cameras simulated cameras. Check ok().
  NvrApiRig(int cameras, int maxManagedCams = 0);
  // Removes every camera, stops the queue, then destroys the rest; the
  // captured log goes to standard error when the test failed.
  ~NvrApiRig();
  NvrApiRig(const NvrApiRig&) = delete;
  NvrApiRig& operator=(const NvrApiRig&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Camera i's add parameters under uuid (default "cam-<i>").
  CameraAddParams params(size_t i, const std::string& uuid = "") const;
  std::string uuid(size_t i) const { return "cam-" + std::to_string(i); }
  // Adds camera i; the status out.
  int add(size_t i, std::string& status);
  int add(size_t i);

  // Registry membership of uuid, as "apis evo states ping motion" flags
  // ("1 0 0 0 0"...).
  std::string where(const std::string& uuid);
  bool motionOn(const std::string& uuid);
  void setMotion(const std::string& uuid, bool on);
  // Turns uuid's ping timer on or off under its camera lock; 0, or -1.
  int setPing(const std::string& uuid, bool on);
  // WorkQueue1's worker count: its initial 30 and the threads the process
  // gained since the rig was up (the connects' threads end with them).
  int workers();
  // Every frame the controller received, in order of arrival.
  std::vector<qrvnsim::SimReceived> received() const { return controller_.received(); }
  // "lostCamera" notifications the controller received for uuid.
  int lostNotifications(const std::string& uuid);

  LumoTestCamera& camera(size_t i) { return *cameras_[i]; }
  NvrApi& api() { return *api_; }
  NvrApi_impl& impl() { return NvrApiTestAccess::impl(*api_); }
  EvostreamManager& evo() { return *evo_; }
  WorkQueue& queue() { return *queue_; }
  std::string log() { return log_ ? log_->text() : std::string(); }
  const std::string& dir() const { return tmp_.path(); }

 private:
  std::string error_;
  std::unique_ptr<LogCapture> log_{new LogCapture};
  TempDir tmp_;
  std::string nvrId_ = kTestNvrId;
  SimEvostream sim_;
  std::unique_ptr<EvostreamManager> evo_;
  qrvnsim::SimController controller_;
  int controllerPort_ = 0;
  // The notifications need the transport's server side.
  RecordingHandler handler_;
  std::unique_ptr<RpcTestLoop> loop_;
  std::unique_ptr<WorkQueue> queue_;
  std::unique_ptr<NvrApi> api_;
  std::vector<std::unique_ptr<LumoTestCamera>> cameras_;
  int baseThreads_ = 0;

  int threads();
};

}  // namespace qrvntest

#endif  // QRVN_TESTS_NVR_CORE_CORE_API_RIG_H
