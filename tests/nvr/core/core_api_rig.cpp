#include "tests/nvr/core/core_api_rig.h"

#include <curl/curl.h>
#include <stdio.h>


namespace qrvntest {

NvrApiRig::NvrApiRig(int cameras, int maxManagedCams) {
  if (!inPrivateNamespaces()) {
    error_ = "outside private namespaces";
    return;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  if (!sim_.start(tmp_.path())) {
    error_ = "the media server stand-in did not start";
    return;
  }
  bool ok = false;
  evo_.reset(new EvostreamManager(nullptr, nullptr, 1, 0, tmp_.path() + "/live", 0, "", "", false, ok));
  if (!ok) {
    error_ = "EvostreamManager";
    return;
  }
  controllerPort_ = controller_.listen(0, error_);
  if (controllerPort_ <= 0) return;
  loop_.reset(new RpcTestLoop(&handler_));
  queue_.reset(new WorkQueue(kQueue1Workers, ok));
  if (!ok) {
    error_ = "WorkQueue";
    return;
  }
  api_.reset(new NvrApi(loop_->base(), evo_.get(), &loop_->transport(), queue_.get(), controllerPort_, nvrId_,
                        false, maxManagedCams));
  for (int i = 0; i < cameras; ++i) {
    cameras_.emplace_back(new LumoTestCamera("cam" + std::to_string(i)));
    if (cameras_.back()->start(error_) != 0) return;
  }
  baseThreads_ = threads();
}

NvrApiRig::~NvrApiRig() {
  if (api_) api_->removeAllCameras();
  if (queue_) queue_->terminate(5000);
  api_.reset();
  queue_.reset();
  loop_.reset();
  cameras_.clear();
  const std::string text = log();
  log_.reset();
  // Assertion messages went into the capture too: show everything.
  if (::testing::Test::HasFailure()) fprintf(stderr, "---- captured output ----\n%s", text.c_str());
}

CameraAddParams NvrApiRig::params(size_t i, const std::string& id) const {
  return cameras_[i]->params(id.empty() ? uuid(i) : id);
}

int NvrApiRig::add(size_t i, std::string& status) {
  CameraInfo info;
  return api_->addCamera(params(i), info, status);
}

int NvrApiRig::add(size_t i) {
  std::string status;
  return add(i, status);
}

std::string NvrApiRig::where(const std::string& uuid) {
  NvrApi_impl& d = impl();
  // The media server manager has no lookup: a second registration is
  // refused only while the uuid is registered (and is taken back at once).
  bool evo = evo_->addCamera(uuid, "127.0.0.1", 554, false, "", "") != 0;
  if (!evo) evo_->removeCamera(uuid);
  bool ping = false;
  bool motion = false;
  d.eventsManager.isPingEnabled(uuid, ping);
  d.eventsManager.isMotionAnalysisEnabled(uuid, motion);
  std::string flags;
  for (bool b : {d.cameraApis.contains(uuid), evo, d.cameraStates.contains(uuid), ping, motion}) {
    flags += flags.empty() ? "" : " ";
    flags += b ? "1" : "0";
  }
  return flags;
}

bool NvrApiRig::motionOn(const std::string& uuid) {
  bool on = false;
  impl().eventsManager.isMotionAnalysisEnabled(uuid, on);
  return on;
}

void NvrApiRig::setMotion(const std::string& uuid, bool on) {
  AutoMutex* mutex = nullptr;
  impl().eventsManager.getCameraMutex(uuid, &mutex);
  AutoLock lock(*mutex);
  impl().eventsManager.setMotionAnalysisEnabled(uuid, on);
}

int NvrApiRig::setPing(const std::string& uuid, bool on) {
  AutoMutex* mutex = nullptr;
  if (impl().eventsManager.getCameraMutex(uuid, &mutex) != 0) return -1;
  AutoLock lock(*mutex);
  return impl().eventsManager.setPingEnabled(uuid, on);
}

int NvrApiRig::threads() { return static_cast<int>(listDir("/proc/self/task").size()); }

int NvrApiRig::workers() { return kQueue1Workers + threads() - baseThreads_; }

int NvrApiRig::lostNotifications(const std::string& uuid) {
  int n = 0;
  for (const qrvnsim::SimReceived& r : controller_.received()) {
    if (r.text.find("lostCamera") != std::string::npos && r.text.find("\"" + uuid + "\"") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace qrvntest
