// The statistics jobs against the simulated controller: the exact "sysStat"
// reply from a fixture root (host texts that are no valid UTF-8 included),
// no reply when a figure cannot be read, and the "filePartitions" answers
// for one file system, two, and a path that does not exist.
#include "nvr/rpc/rpc_stats_jobs.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <string>

#include "nvr/rpc/rpc_message.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/sysinfo.h"
#include "tests/nvr/rpc/rpc_test_loop.h"
#include "tests/nvr/runtime/sysstat_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::FakeRoot;

const std::string kNvrId = "nvr@essid-1";

std::string replyHeader(int msgId, int inResponseTo, const char* target) {
  return "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"nvr@essid-1\", \"msgId\": " + std::to_string(msgId) +
         ", \"inResponseTo\": " + std::to_string(inResponseTo) + ", \"target\": \"" + target + "\"}, \"payload\": ";
}

// A two-core machine whose processor description has a byte that is no
// UTF-8 and whose only interface is loopback (never listed).
void putMachine(const FakeRoot& root) {
  root.put("/sys/devices/system/cpu/online", "0-1\n");
  root.put("/proc/stat", "cpu  100 0 0 100 50\ncpu0 50 0 0 50 50\ncpu1 50 0 0 50 0\n");
  root.put("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: Genuine\xffVendor\nmodel name\t: Core\xe2\x84\xa2 7\n\n");
  root.put("/proc/meminfo",
           "MemTotal:        8000000 kB\nMemFree:         1000000 kB\nBuffers:          200000 kB\n"
           "Cached:          2800000 kB\n");
  root.put("/proc/net/dev", qrvntest::netDevText({{"lo", 1, 1}}));
}

class StatsJobTest : public qrvntest::ControllerFixture {
 protected:
  RpcReplyTo to(int32_t msgId) { return RpcReplyTo{&loop_.transport(), msgId, port_, &kNvrId, false}; }
};

TEST_F(StatsJobTest, MetaTexts) {
  EXPECT_EQ("sysStat", RpcJsonActionSysStat(to(1), nullptr).getMeta());
  EXPECT_EQ("filePartitions", RpcJsonActionFilePartitions(to(1), "/a", "/b").getMeta());
}

TEST_F(StatsJobTest, SysStatReplyIsByteExactWithHostTextsMadeValid) {
  FakeRoot root;
  putMachine(root);
  TPXSysInfo info(root.path());
  ASSERT_TRUE(info.isInitialized());
  resetRpcMessageCounter();
  EXPECT_EQ(0, RpcJsonActionSysStat(to(33), &info).run());
  std::vector<qrvnsim::SimReceived> got = controller_.received();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(replyHeader(0, 33, "sysStat") +
                "{\"cpuInfo\": \"Genuine\xef\xbf\xbdVendor Core\xe2\x84\xa2 7\", \"cpuUsage\": 61, "
                "\"cpuCoreUsage\": [67, 51], \"ram\": {\"used\": 4096000000, \"total\": 8192000000}, \"nic\": {}, "
                "\"status\": \"rpc.sts.ok\"}}",
            got[0].text);
}

// A figure that cannot be read is the host's fatal error in TPXSysInfo, then
// the job's own error line naming the getter; the controller gets nothing.
TEST_F(StatsJobTest, UnreadableFigureSendsNoReply) {
  const struct {
    const char* missing;
    const char* logged;
  } kCases[] = {
      {"/proc/cpuinfo", "getCPUinfo failed\n"},
      {"/proc/meminfo", "getMemUsage failed\n"},
      {"/proc/net/dev", "getAdapterInfo failed\n"},
  };
  const int port = port_;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.missing);
    qrvntest::TempDir out;
    int status = qrvntest::runInChild(
        [&c, port] {
          FakeRoot root;
          putMachine(root);
          unlink((root.path() + c.missing).c_str());
          TPXSysInfo info(root.path());
          qrvntest::RpcTestLoop loop(nullptr);
          RpcJsonActionSysStat job(RpcReplyTo{&loop.transport(), 5, port, &kNvrId, false}, &info);
          return job.run() == -1 ? 0 : 1;
        },
        out.file("stdout"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::string log = qrvntest::readFile(out.file("stdout"));
    EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
  }
  EXPECT_EQ(0u, controller_.receivedCount());
}

// Needs its own mount namespace for the tmpfs.
TEST_F(StatsJobTest, FilePartitionsAnswers) {
  QRVN_IN_PRIVATE_NAMESPACES();
  qrvntest::TempDir dir;
  const std::string tmpfs = dir.file("tmpfs");
  ASSERT_EQ(0, mkdir(tmpfs.c_str(), 0755));
  ASSERT_EQ(0, mount("none", tmpfs.c_str(), "tmpfs", 0, "size=1m"));
  ASSERT_TRUE(qrvntest::writeFile(dir.file("a"), "a"));
  const std::string missing = dir.file("missing");
  const struct {
    std::string file1;
    std::string file2;
    const char* payload;
    const char* logged;  // null: no error line
  } kCases[] = {
      {dir.file("a"), dir.path(), "{\"bSame\": true, \"status\": \"rpc.sts.ok\"}", nullptr},
      {tmpfs, "/", "{\"bSame\": false, \"status\": \"rpc.sts.ok\"}", nullptr},
      {missing, "/", "{\"bSame\": true, \"status\": \"rpc.sts.ErrorIoHdd\"}", "Failed to stat "},
      {"/", missing, "{\"bSame\": true, \"status\": \"rpc.sts.ErrorIoHdd\"}", "Failed to stat "},
  };
  resetRpcMessageCounter();
  int msgId = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file1 + " " + c.file2);
    qrvntest::LogCapture capture;
    EXPECT_EQ(0, RpcJsonActionFilePartitions(to(100 + msgId), c.file1, c.file2).run());
    ASSERT_EQ(static_cast<size_t>(msgId + 1), controller_.receivedCount());
    EXPECT_EQ(replyHeader(msgId, 100 + msgId, "filePartitions") + c.payload + "}",
              controller_.received().back().text);
    std::string log = capture.text();
    if (c.logged) {
      EXPECT_NE(std::string::npos, log.find(c.logged + missing)) << log;
    } else {
      EXPECT_EQ(std::string::npos, log.find("##E")) << log;
    }
    ++msgId;
  }
  EXPECT_FALSE(isTerminateSignaled());
  EXPECT_EQ(0, umount(tmpfs.c_str()));
}

}  // namespace
