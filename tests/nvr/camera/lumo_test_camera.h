// A healthy simulated Lumo camera with its streamer running, and the
// connect parameters this daemon would send it.
#ifndef QRVN_TESTS_NVR_LUMO_TEST_CAMERA_H
#define QRVN_TESTS_NVR_LUMO_TEST_CAMERA_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nvr/camera/camera_api.h"
#include "tests/sim/sim_lumo.h"

namespace qrvntest {

const char* const kTestNvrId = "nvr@test-essid";
const char* const kTestSetupName = "Test setup";
const int kTestWebPort = 8443;

class LumoTestCamera {
 public:
  explicit LumoTestCamera(const std::string& name = "cam");
  // Stops the streamer, then the camera.
  ~LumoTestCamera();
  LumoTestCamera(const LumoTestCamera&) = delete;
  LumoTestCamera& operator=(const LumoTestCamera&) = delete;

  // Builds and starts the camera, installs the Lumo files and starts the
  // streamer; 0, or -1 with the reason in err. Inside private namespaces only.
  int start(std::string& err);
  // The camera's parameters: its host, port and login, our nvrId, setup
  // name and web port, no expected key, the default NTP server.
  CameraAddParams params(const std::string& uuid = "cam-uuid-1") const;
  // Connects a camera object with params and timings; null when the
  // connect failed.
  std::shared_ptr<CameraApiSSH> connect(const CameraAddParams& p, CameraInfo& info, std::string& status,
                                        const CameraTimings& timings = CameraTimings());
  // Commands the camera's shell ran that contain part.
  int countCommands(const std::string& part) const;

  qrvnsim::SimCamera camera;
  qrvnsim::LumoStreamer streamer;
};

// Timings that give up on the streamer's files 3000 ms after a restart
// instead of 20000 ms, for tests of a streamer that does not come back.
CameraTimings shortStreamerWait();

// A test whose body runs in private namespaces against a started camera and
// a camera object connected to it with the default parameters and timings_
// (a derived fixture's constructor may shorten them).
class ConnectedCameraTest : public ::testing::Test {
 protected:
  void SetUp() override;
  LumoTestCamera lumo_;
  CameraTimings timings_;
  std::shared_ptr<CameraApiSSH> camera_;
};

}  // namespace qrvntest

#endif  // QRVN_TESTS_NVR_LUMO_TEST_CAMERA_H
