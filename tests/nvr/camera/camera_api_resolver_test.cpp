// The camera registry: duplicates, look-ups, listing, removal, and a camera
// whose SSH teardown is slow never holding up other cameras' look-ups.
#include "nvr/camera/camera_api_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "nvr/runtime/auto_fd.h"
#include "tests/nvr/camera/lumo_test_camera.h"
#include "tests/nvr/ssh/ssh_test_session.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::capturedLog;
using qrvntest::contains;

// A camera object whose connect failed at once (nothing listens on the
// port): enough for the registry, which never talks to a camera.
std::shared_ptr<CameraApiSSH> offlineCamera(const std::string& uuid, const std::string& host, int port) {
  CameraAddParams p;
  p.uuid = uuid;
  p.host = host;
  p.port = port;
  CameraInfo info;
  bool ok = true;
  std::string status;
  std::shared_ptr<CameraApiSSH> camera;
  capturedLog([&] { camera.reset(new CameraApiSSH(p, info, ok, status)); });
  EXPECT_FALSE(ok);
  return camera;
}

// A loopback port bound but not listening: connects are refused.
class RefusedPort {
 public:
  RefusedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)), port_(0) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd_.get(), reinterpret_cast<struct sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  int port() const { return port_; }

 private:
  AutoFd fd_;
  int port_;
};

TEST(CameraApiResolverTest, AddResolveRemoveAndList) {
  RefusedPort port;
  ASSERT_GT(port.port(), 0);
  CameraApiResolver resolver;
  std::shared_ptr<CameraApiSSH> a = offlineCamera("cam-a", "127.0.0.1", port.port());
  std::shared_ptr<CameraApiSSH> b = offlineCamera("cam-b", "127.0.0.2", port.port());
  std::shared_ptr<CameraApiSSH> a2 = offlineCamera("cam-a", "127.0.0.3", port.port());
  EXPECT_EQ(0, resolver.add("cam-a", a));
  EXPECT_EQ(0, resolver.add("cam-b", b));
  std::string log = capturedLog([&] { EXPECT_EQ(-1, resolver.add("cam-a", a2)); });
  EXPECT_TRUE(contains(log, "CameraApiResolver found a duplicate, uuid=cam-a")) << log;
  EXPECT_EQ(0, resolver.add("CAM-A", a2));  // uuids are case-sensitive
  EXPECT_EQ(3, resolver.count());
  EXPECT_TRUE(resolver.contains("cam-b"));
  EXPECT_FALSE(resolver.contains("cam-c"));

  std::shared_ptr<CameraApiSSH> found;
  EXPECT_EQ(0, resolver.resolve("cam-a", found));
  EXPECT_EQ(a, found);
  log = capturedLog([&] { EXPECT_EQ(-1, resolver.resolve("cam-c", found)); });
  EXPECT_TRUE(contains(log, "CameraApiResolver did not find a camera, uuid=cam-c")) << log;
  EXPECT_EQ(a, found);

  std::map<std::string, std::string> hosts = {{"stale", "x"}};
  EXPECT_EQ(0, resolver.list(hosts));
  std::map<std::string, std::string> expected = {
      {"CAM-A", "127.0.0.3"}, {"cam-a", "127.0.0.1"}, {"cam-b", "127.0.0.2"}};
  EXPECT_EQ(expected, hosts);

  EXPECT_EQ(0, resolver.remove("cam-b"));
  log = capturedLog([&] { EXPECT_EQ(-1, resolver.remove("cam-b")); });
  EXPECT_TRUE(contains(log, "CameraApiResolver did not find a camera, uuid=cam-b")) << log;
  // The removed camera lives on while a holder keeps its reference.
  std::weak_ptr<CameraApiSSH> watchB = b;
  b.reset();
  EXPECT_TRUE(watchB.expired());
  std::weak_ptr<CameraApiSSH> watchA = a;
  a.reset();
  EXPECT_EQ(0, resolver.clear());
  EXPECT_FALSE(watchA.expired());
  found.reset();
  EXPECT_TRUE(watchA.expired());
  EXPECT_EQ(0, resolver.count());
  EXPECT_EQ(0, resolver.clear());
  EXPECT_EQ(0, resolver.list(hosts));
  EXPECT_TRUE(hosts.empty());
}

// The camera's sshd processes are stopped, so closing its SFTP sessions
// waits out their budgets; meanwhile other look-ups go on.
TEST(CameraApiResolverTest, SlowTeardownDoesNotHoldUpLookups) {
  QRVN_IN_PRIVATE_NAMESPACES();
  qrvntest::LumoTestCamera lumo;
  std::string err;
  ASSERT_EQ(0, lumo.start(err)) << err;
  CameraApiResolver resolver;
  {
    CameraInfo info;
    std::string status;
    std::shared_ptr<CameraApiSSH> camera = lumo.connect(lumo.params("slow"), info, status);
    ASSERT_TRUE(camera != nullptr) << status;
    ASSERT_EQ(0, resolver.add("slow", camera));
  }
  RefusedPort port;
  ASSERT_EQ(0, resolver.add("other", offlineCamera("other", "127.0.0.1", port.port())));
  lumo.streamer.stop();
  std::vector<pid_t> stopped = lumo.camera.processes();
  for (pid_t pid : stopped) kill(pid, SIGSTOP);

  std::atomic<bool> removed(false);
  std::thread remover([&] {
    EXPECT_EQ(0, resolver.remove("slow"));
    removed.store(true);
  });
  EXPECT_TRUE(qrvntest::waitUntil([&] { return resolver.count() == 1; }, 5000));
  std::shared_ptr<CameraApiSSH> other;
  EXPECT_EQ(0, resolver.resolve("other", other));
  std::map<std::string, std::string> hosts;
  EXPECT_EQ(0, resolver.list(hosts));
  EXPECT_EQ(1u, hosts.size());
  EXPECT_FALSE(removed.load()) << "the teardown ended before the look-ups";
  for (pid_t pid : stopped) kill(pid, SIGCONT);
  remover.join();
  EXPECT_TRUE(removed.load());
}

}  // namespace
