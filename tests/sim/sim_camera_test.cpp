// The simulated camera on its own, driven by OpenSSH's client so that a fault
// in the camera cannot hide behind the same fault in the system's SSH layer.
#include "tests/sim/sim_camera.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using qrvnsim::SimCamera;
using qrvnsim::SimCameraOptions;
using qrvntest::commandOutput;

// An OpenSSH client command line that logs in to cam and runs remote.
std::string sshCommand(const SimCamera& cam, const std::string& remote) {
  return "SSH_ASKPASS=" + cam.askpassPath() + " SSH_ASKPASS_REQUIRE=force setsid -w ssh -p " +
         std::to_string(cam.port()) +
         " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " +
         cam.user() + "@" + cam.host() + " '" + remote + "' </dev/null 2>&1";
}

TEST(SimCameraTest, StartsRunsCommandsAndStopsWithNothingLeft) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimCamera cam;
  std::string err;
  ASSERT_EQ(0, cam.start(err)) << err;
  ASSERT_TRUE(cam.writeFile("/etc/version", "v1.2.3\n"));
  cam.setSwitch("fail", "yes");

  EXPECT_EQ("v1.2.3\nyes", commandOutput(sshCommand(cam, "cat /etc/version /etc/sim/fail")));
  EXPECT_EQ("camuser\n", commandOutput(sshCommand(cam, "id -un")));
  std::vector<std::string> expected = {"cat /etc/version /etc/sim/fail", "id -un"};
  EXPECT_EQ(expected, cam.commands());
  cam.clearCommands();
  EXPECT_TRUE(cam.commands().empty());

  pid_t pid = cam.pid();
  ASSERT_EQ(0, cam.stop());
  EXPECT_TRUE(cam.processes().empty());
  EXPECT_NE(0, kill(pid, 0));
  EXPECT_EQ(0, cam.stop()) << "stopping twice is harmless";
}

TEST(SimCameraTest, StopKillsCommandsStillRunningOnTheCamera) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimCamera cam;
  std::string err;
  ASSERT_EQ(0, cam.start(err)) << err;
  std::string cmd = sshCommand(cam, "sleep 300") + " &";
  ASSERT_EQ(0, system(cmd.c_str()));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return cam.commands().size() == 1; }, 10000));
  EXPECT_GE(cam.processes().size(), 3u) << "sshd, its session and the sleep";
  ASSERT_EQ(0, cam.stop());
  EXPECT_TRUE(cam.processes().empty());
}

// Connections that arrive while the camera stops make sshd fork until it
// dies; none of those children may keep the port open.
TEST(SimCameraTest, StopClosesThePortWhileClientsConnect) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimCamera cam;
  for (int round = 0; round < 6; ++round) {
    std::string err;
    ASSERT_EQ(0, cam.start(err)) << err;
    std::atomic<bool> stopping(false);
    std::atomic<int> tries(0);
    std::thread client([&] {
      for (; tries < 2000 && !stopping; ++tries) cam.acceptsConnections();
    });
    // A different moment in every round.
    ::testing::AssertionResult tried = qrvntest::waitUntil([&] { return tries > round; }, 5000);
    int stopped = cam.stop();
    stopping = true;
    client.join();
    ASSERT_TRUE(tried);
    ASSERT_EQ(0, stopped) << "round " << round;
    EXPECT_FALSE(cam.acceptsConnections()) << "round " << round;
    EXPECT_TRUE(cam.processes().empty()) << "round " << round;
    if (HasFailure()) break;
  }
}

TEST(SimCameraTest, CamerasHaveTheirOwnPortsKeysAndTrees) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimCameraOptions a;
  a.name = "front";
  SimCameraOptions b;
  b.name = "back";
  SimCamera camA(a);
  SimCamera camB(b);
  std::string err;
  ASSERT_EQ(0, camA.start(err)) << err;
  ASSERT_EQ(0, camB.start(err)) << err;
  EXPECT_NE(camA.port(), camB.port());
  EXPECT_NE(camA.hostKeyMd5(), camB.hostKeyMd5());
  EXPECT_EQ(47u, camA.hostKeyMd5().size());
  camA.writeFile("/tmp/which", "A");
  camB.writeFile("/tmp/which", "B");
  EXPECT_EQ("B", commandOutput(sshCommand(camB, "cat /tmp/which")));
  EXPECT_EQ("A", commandOutput(sshCommand(camA, "cat /tmp/which")));
}

TEST(SimCameraTest, RefusesToRunOutsidePrivateNamespaces) {
  if (qrvntest::inPrivateNamespaces()) GTEST_SKIP() << "checks the guard outside namespaces";
  SimCamera cam;
  std::string err;
  EXPECT_EQ(-1, cam.start(err));
  EXPECT_NE(std::string::npos, err.find("private mount namespace")) << err;
  EXPECT_FALSE(cam.running());
}

}  // namespace
