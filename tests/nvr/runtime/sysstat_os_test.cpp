// The OS layer of the host statistics: its readers of /proc and /sys texts
// (fixtures below a fake root), the mount table and statvfs, and the interface
// ioctls on the real loopback.
#include "nvr/runtime/sysstat_os.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "tests/nvr/runtime/sysstat_fixture.h"

namespace {

using qrvntest::FakeRoot;
using qrvntest::netDevText;

struct CpuListCase {
  const char* text;
  int count;  // -1: refused with EINVAL
};

TEST(SysStatOsTest, CountsOnlineCpuLists) {
  const CpuListCase cases[] = {
      {"0\n", 1},           {"0-7\n", 8},  {"0-63\n", 64}, {"0-127\n", 128}, {"0,2-3,8\n", 4},
      {"", -1},             {"x\n", -1},   {"3-1\n", -1},  {"0-\n", -1},     {"0 1\n", -1},
      {"0-99999999\n", -1},
  };
  for (const CpuListCase& c : cases) {
    FakeRoot root;
    ASSERT_TRUE(root.put("/sys/devices/system/cpu/online", c.text));
    SysStatOs os(root.path());
    int count = -7;
    errno = 0;
    int rc = os.cpuCountGet(count);
    if (c.count < 0) {
      EXPECT_EQ(-1, rc) << c.text;
      EXPECT_EQ(EINVAL, errno) << c.text;
      EXPECT_EQ(-7, count) << c.text;
    } else {
      EXPECT_EQ(0, rc) << c.text;
      EXPECT_EQ(c.count, count) << c.text;
    }
  }
}

TEST(SysStatOsTest, CpuCountFallsBackToTheLibraryWithoutTheSysFile) {
  FakeRoot root;
  SysStatOs os(root.path());
  int count = 0;
  ASSERT_EQ(0, os.cpuCountGet(count));
  EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), count);
}

struct MemCase {
  const char* name;
  const char* text;
  int rc;
  uint64_t total;
  uint64_t used;
};

TEST(SysStatOsTest, ReadsMemoryFromMeminfo) {
  const MemCase cases[] = {
      {"typical",
       "MemTotal:       24682076 kB\nMemFree:        23866432 kB\nMemAvailable:   24299392 kB\n"
       "Buffers:           30536 kB\nCached:           589700 kB\nSwapCached:            0 kB\n",
       0, 24682076ull * 1024, (24682076ull - 23866432 - 30536 - 589700) * 1024},
      {"no buffers or cache lines", "MemTotal: 1000 kB\nMemFree: 400 kB\n", 0, 1024000, 614400},
      {"cache above what is not free", "MemTotal: 1000 kB\nMemFree: 400 kB\nCached: 900 kB\n", 0,
       1024000, 0},
      {"no MemFree", "MemTotal: 1000 kB\nBuffers: 1 kB\n", -1, 0, 0},
      {"no MemTotal", "MemFree: 1000 kB\n", -1, 0, 0},
      {"number too large", "MemTotal: 99999999999999999999999 kB\nMemFree: 1 kB\n", -1, 0, 0},
  };
  for (const MemCase& c : cases) {
    FakeRoot root;
    ASSERT_TRUE(root.put("/proc/meminfo", c.text));
    SysStatOs os(root.path());
    SysMem mem;
    errno = 0;
    ASSERT_EQ(c.rc, os.memGet(mem)) << c.name;
    if (c.rc != 0) {
      EXPECT_EQ(EINVAL, errno) << c.name;
      continue;
    }
    EXPECT_EQ(c.total, mem.total) << c.name;
    EXPECT_EQ(c.used, mem.actualUsed) << c.name;
  }
}

TEST(SysStatOsTest, ReadsUptimeWithFraction) {
  FakeRoot root;
  SysStatOs os(root.path());
  double seconds = -1;
  EXPECT_EQ(-1, os.uptimeGet(seconds));
  EXPECT_EQ(ENOENT, errno);
  ASSERT_TRUE(root.put("/proc/uptime", "garbage\n"));
  EXPECT_EQ(-1, os.uptimeGet(seconds));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, seconds);
  ASSERT_TRUE(root.put("/proc/uptime", "625.06 4593.88\n"));
  ASSERT_EQ(0, os.uptimeGet(seconds));
  EXPECT_DOUBLE_EQ(625.06, seconds);
}

TEST(SysStatOsTest, ListsProcessorsOfCpuinfo) {
  FakeRoot root;
  ASSERT_TRUE(root.put("/proc/cpuinfo",
                       "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) "
                       "CPU E5-2620 v4 @ 2.10GHz  \nflags\t\t: fpu vme\n\n"
                       "processor\t: 1\nvendor_id\t: AuthenticAMD\n\n"));
  SysStatOs os(root.path());
  std::vector<SysCpuInfo> cpus;
  ASSERT_EQ(0, os.cpuInfoListGet(cpus));
  ASSERT_EQ(2u, cpus.size());
  EXPECT_EQ("GenuineIntel", cpus[0].vendor);
  EXPECT_EQ("Intel(R) Xeon(R) CPU E5-2620 v4 @ 2.10GHz", cpus[0].model);
  EXPECT_EQ("AuthenticAMD", cpus[1].vendor);
  EXPECT_EQ("", cpus[1].model);

  ASSERT_TRUE(root.put("/proc/cpuinfo", "vendor_id : nobody\n"));
  ASSERT_EQ(0, os.cpuInfoListGet(cpus));
  EXPECT_TRUE(cpus.empty());
}

TEST(SysStatOsTest, ListsEachInterfaceOnceAndFindsItsCounters) {
  FakeRoot root;
  // eth0 twice (the first row counts), eth1 cut short (listed, no counters),
  // eth2 in the old layout without a blank after the colon.
  std::string text =
      netDevText({{"lo", 10, 20}, {"eth0", 4294967000ull, 123456789012345ull}, {"eth0", 1, 2}}) +
      "eth1:1 2 3\n"
      "eth2:5 0 0 0 0 0 0 0 6 0 0 0 0 0 0 0\n";
  ASSERT_TRUE(root.put("/proc/net/dev", text));
  SysStatOs os(root.path());
  std::vector<std::string> names;
  ASSERT_EQ(0, os.netInterfaceListGet(names));
  EXPECT_EQ((std::vector<std::string>{"lo", "eth0", "eth1", "eth2"}), names);

  SysNetInterfaceStat stat;
  ASSERT_EQ(0, os.netInterfaceStatGet("eth0", stat));
  EXPECT_EQ(4294967000ull, stat.rxBytes);
  EXPECT_EQ(123456789012345ull, stat.txBytes);
  ASSERT_EQ(0, os.netInterfaceStatGet("eth2", stat));
  EXPECT_EQ(5u, stat.rxBytes);
  EXPECT_EQ(6u, stat.txBytes);
  EXPECT_EQ(-1, os.netInterfaceStatGet("eth1", stat));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, os.netInterfaceStatGet("wlan0", stat));
  EXPECT_EQ(ENODEV, errno);
}

TEST(SysStatOsTest, InterfaceListFailsWithoutNetDev) {
  FakeRoot root;
  SysStatOs os(root.path());
  std::vector<std::string> names{"stale"};
  EXPECT_EQ(-1, os.netInterfaceListGet(names));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(std::vector<std::string>{"stale"}, names);
}

TEST(SysStatOsTest, ReadsLoopbackConfigurationAndRefusesUnknownNames) {
  SysStatOs os("");
  ASSERT_TRUE(os.isInitialized());
  SysNetInterfaceConfig config;
  ASSERT_EQ(0, os.netInterfaceConfigGet("lo", config));
  EXPECT_EQ("lo", config.name);
  EXPECT_EQ("lo", config.description);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), config.address);
  for (uint8_t b : config.hwaddr) EXPECT_EQ(0, b);

  for (const char* name : {"qrvnnosuch0", "", "a-name-longer-than-ifnamsiz"}) {
    errno = 0;
    EXPECT_EQ(-1, os.netInterfaceConfigGet(name, config)) << name;
    EXPECT_EQ(ENODEV, errno) << name;
  }
}

TEST(SysStatOsTest, ReadsTheMountTableWithEscapesDecoded) {
  FakeRoot root;
  ASSERT_TRUE(root.put("/proc/self/mounts",
                       "/dev/sda1 / ext4 rw,relatime 0 0\n"
                       "proc /proc proc rw 0 0\n"
                       "/dev/sdb1 /mnt/my\\040disk vfat rw 0 0\n"));
  SysStatOs os(root.path());
  std::vector<SysFileSystem> list;
  ASSERT_EQ(0, os.fileSystemListGet(list));
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("/", list[0].dirName);
  EXPECT_EQ("/dev/sda1", list[0].devName);
  EXPECT_EQ("ext4", list[0].typeName);
  EXPECT_EQ("/proc", list[1].dirName);
  EXPECT_EQ("/mnt/my disk", list[2].dirName);

  FakeRoot empty;
  SysStatOs none(empty.path());
  EXPECT_EQ(-1, none.fileSystemListGet(list));
}

TEST(SysStatOsTest, FileSystemUsageIsStatvfsInKiB) {
  SysStatOs os("");
  SysFileSystemUsage usage;
  ASSERT_EQ(0, os.fileSystemUsageGet("/", usage));
  struct statvfs st;
  ASSERT_EQ(0, statvfs("/", &st));
  EXPECT_EQ(static_cast<uint64_t>(st.f_blocks) * st.f_frsize / 1024, usage.total);
  // Free space moves while other tests write: allow 64 MiB of drift.
  uint64_t freeKiB = static_cast<uint64_t>(st.f_bfree) * st.f_frsize / 1024;
  EXPECT_NEAR(static_cast<double>(freeKiB), static_cast<double>(usage.free), 65536.0);
  EXPECT_LE(usage.avail, usage.free);
  double used = static_cast<double>(usage.total - usage.free);
  EXPECT_NEAR(used / (used + static_cast<double>(usage.avail)), usage.usePercent, 1e-9);

  EXPECT_EQ(-1, os.fileSystemUsageGet("/qrvn-no-such-dir", usage));
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace
