#include "tests/nvr/camera/lumo_test_camera.h"

#include "tests/nvr/ssh/ssh_test_session.h"
#include "tests/support/test_support.h"

namespace qrvntest {

namespace {
qrvnsim::SimCameraOptions optionsNamed(const std::string& name) {
  qrvnsim::SimCameraOptions options;
  options.name = name;
  return options;
}
}  // namespace

LumoTestCamera::LumoTestCamera(const std::string& name) : camera(optionsNamed(name)), streamer(camera) {}

LumoTestCamera::~LumoTestCamera() { streamer.stop(); }

int LumoTestCamera::start(std::string& err) {
  ensureLibssh2();
  if (camera.start(err) != 0) return -1;
  if (!qrvnsim::installLumoCamera(camera)) {
    err = "installing the Lumo files";
    return -1;
  }
  streamer.start();
  return 0;
}

CameraAddParams LumoTestCamera::params(const std::string& uuid) const {
  CameraAddParams p;
  p.uuid = uuid;
  p.host = camera.host();
  p.port = camera.port();
  p.user = camera.user();
  p.pass = camera.password();
  p.nameFrom = kTestNvrId;
  p.tag = kTestSetupName;
  p.webPort = kTestWebPort;
  return p;
}

std::shared_ptr<CameraApiSSH> LumoTestCamera::connect(const CameraAddParams& p, CameraInfo& info,
                                                      std::string& status, const CameraTimings& timings) {
  bool ok = false;
  std::shared_ptr<CameraApiSSH> object(new CameraApiSSH(p, info, ok, status, timings));
  if (!ok) object.reset();
  return object;
}

int LumoTestCamera::countCommands(const std::string& part) const {
  int n = 0;
  for (const std::string& c : camera.commands()) n += c.find(part) != std::string::npos ? 1 : 0;
  return n;
}

CameraTimings shortStreamerWait() {
  CameraTimings timings;
  timings.streamerFilesMs = 3000;
  return timings;
}

void ConnectedCameraTest::SetUp() {
  if (!startCameraInNamespaces(lumo_)) return;
  CameraInfo info;
  std::string status;
  camera_ = lumo_.connect(lumo_.params(), info, status, timings_);
  ASSERT_TRUE(camera_ != nullptr) << status;
}

}  // namespace qrvntest
