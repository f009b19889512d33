// Host statistics: CPU loads from /proc/stat fixtures, memory and CPU text,
// file systems of the test machine, network interfaces in private network
// namespaces with veth pairs, counter wraps, fatal paths, and concurrent use.
#include "nvr/runtime/sysinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>

#include "nvr/runtime/common.h"
#include "nvr/runtime/common_pthread.h"
#include "tests/nvr/runtime/sysstat_fixture.h"

namespace {

using qrvntest::FakeRoot;
using qrvntest::netDevText;
using qrvntest::readFile;
using qrvntest::runInChild;

// A fake root whose machine has the given online CPUs.
class SysInfoRoot : public FakeRoot {
 public:
  explicit SysInfoRoot(const char* onlineCpus = "0\n") {
    put("/sys/devices/system/cpu/online", onlineCpus);
  }
};

// ---- CPU loads ----

struct LoadStep {
  const char* stat;  // /proc/stat text; null: no file
  int32_t machine;
  std::vector<int32_t> cores;
};

struct LoadCase {
  const char* name;
  const char* onlineCpus;
  std::vector<LoadStep> steps;
};

const LoadCase kLoadCases[] = {
    {"idle: since boot, then 100 idle ticks, then no tick at all",
     "0\n",
     {{"cpu  0 0 0 1000 0 0 0 0 0 0\ncpu0 0 0 0 1000 0 0 0 0 0 0\nintr 1 2\n", 1, {1}},
      {"cpu  0 0 0 1100 0 0 0 0 0 0\ncpu0 0 0 0 1100 0 0 0 0 0 0\n", 1, {1}},
      {"cpu  0 0 0 1100 0 0 0 0 0 0\ncpu0 0 0 0 1100 0 0 0 0 0 0\n", 100, {100}}}},
    {"busy, then half busy",
     "0\n",
     {{"cpu  500 0 500 0\ncpu0 500 0 500 0\n", 100, {100}},
      {"cpu  600 0 500 0\ncpu0 600 0 500 0\n", 100, {100}},
      {"cpu  650 0 500 50\ncpu0 650 0 500 50\n", 51, {51}}}},
    {"four cores: busy, idle, half, a quarter",
     "0-3\n",
     {{"cpu  1000 0 0 1000 0 0 0 0 0 0\ncpu0 250 0 0 250 0 0 0 0 0 0\n"
       "cpu1 250 0 0 250 0 0 0 0 0 0\ncpu2 250 0 0 250 0 0 0 0 0 0\n"
       "cpu3 250 0 0 250 0 0 0 0 0 0\n",
       51,
       {51, 51, 51, 51}},
      {"cpu  1175 0 0 1225 0 0 0 0 0 0\ncpu0 350 0 0 250 0 0 0 0 0 0\n"
       "cpu1 250 0 0 350 0 0 0 0 0 0\ncpu2 300 0 0 300 0 0 0 0 0 0\n"
       "cpu3 275 0 0 325 0 0 0 0 0 0\n",
       44,
       {100, 1, 51, 26}}}},
    // iowait (fifth number) of core 0 falls: that interval reads 0 and the
    // next one is measured from it.
    {"a counter going backwards",
     "0-1\n",
     {{"cpu  100 0 0 100 50\ncpu0 50 0 0 50 50\ncpu1 50 0 0 50 0\n", 61, {67, 51}},
      {"cpu  105 0 0 110 30\ncpu0 55 0 0 50 30\ncpu1 50 0 0 60 0\n", 0, {0, 10}},
      {"cpu  115 0 0 130 30\ncpu0 65 0 0 60 30\ncpu1 50 0 0 70 0\n", 36, {53, 10}}}},
    {"a core line missing (offline core), then back",
     "0-2\n",
     {{"cpu  30 0 0 30\ncpu0 10 0 0 10\ncpu2 10 0 0 10\n", 51, {53, 0, 53}},
      {"cpu  60 0 0 30\ncpu0 20 0 0 10\ncpu1 10 0 0 10\ncpu2 20 0 0 10\n", 100, {100, 53, 100}}}},
    {"no file, no cpu lines, numbers beyond 64 bits",
     "0-1\n",
     {{nullptr, 0, {0, 0}},
      {"intr 5 6\n", 0, {0, 0}},
      {"cpu  99999999999999999999 0 0 0\ncpu1 5 0 0 5\n", 0, {0, 55}}}},
};

TEST(SysInfoTest, CpuLoadsFromProcStatFixtures) {
  for (const LoadCase& c : kLoadCases) {
    SysInfoRoot root(c.onlineCpus);
    TPXSysInfo info(root.path());
    ASSERT_TRUE(info.isInitialized()) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const LoadStep& step = c.steps[i];
      if (step.stat != nullptr) {
        ASSERT_TRUE(root.put("/proc/stat", step.stat));
      } else {
        unlink((root.path() + "/proc/stat").c_str());
      }
      int32_t load = -1;
      std::vector<int32_t> cores{-1};
      ASSERT_EQ(0, info.getCPUload(load)) << c.name << ", step " << i;
      ASSERT_EQ(0, info.getCPUcoresLoad(cores)) << c.name << ", step " << i;
      EXPECT_EQ(step.machine, load) << c.name << ", step " << i;
      EXPECT_EQ(step.cores, cores) << c.name << ", step " << i;
    }
  }
  EXPECT_FALSE(isTerminateSignaled());
}

TEST(SysInfoTest, AcceptsAnyNumberOfCores) {
  struct {
    const char* online;
    size_t cores;
  } const cases[] = {{"0\n", 1}, {"0-62\n", 63}, {"0-63\n", 64}, {"0-255\n", 256}};
  for (const auto& c : cases) {
    SysInfoRoot root(c.online);
    ASSERT_TRUE(root.put("/proc/stat", "cpu  1 0 0 1\n"));
    TPXSysInfo info(root.path());
    ASSERT_TRUE(info.isInitialized()) << c.online;
    EXPECT_TRUE(info.areCountersAvailable()) << c.online;
    std::vector<int32_t> loads;
    ASSERT_EQ(0, info.getCPUcoresLoad(loads));
    EXPECT_EQ(c.cores, loads.size()) << c.online;
  }
}

// ---- Memory, CPU text, uptime ----

TEST(SysInfoTest, MemoryCpuTextAndUptimeFromFixtures) {
  SysInfoRoot root;
  ASSERT_TRUE(root.put("/proc/meminfo",
                       "MemTotal:        8000000 kB\nMemFree:         1000000 kB\n"
                       "MemAvailable:    5000000 kB\nBuffers:          200000 kB\n"
                       "Cached:          2800000 kB\n"));
  ASSERT_TRUE(root.put("/proc/cpuinfo",
                       "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 26\n"
                       "model name\t: AMD EPYC 9654 96-Core Processor\n\n"
                       "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: other\n\n"));
  ASSERT_TRUE(root.put("/proc/uptime", "12345.67 9999.00\n"));
  TPXSysInfo info(root.path());
  ASSERT_TRUE(info.isInitialized());
  uint64_t total = 0, used = 0;
  ASSERT_EQ(0, info.getMemUsage(total, used));
  EXPECT_EQ(8000000ull * 1024, total);
  EXPECT_EQ(4000000ull * 1024, used);  // total - free - buffers - cached
  std::string text;
  ASSERT_EQ(0, info.getCPUinfo(text));
  EXPECT_EQ("AuthenticAMD AMD EPYC 9654 96-Core Processor", text);
  double uptime = 0;
  ASSERT_EQ(0, info.getUptime(uptime));
  EXPECT_DOUBLE_EQ(12345.67, uptime);
}

// ---- Fatal paths ----

// The number of lines of text that report message from this unit as an error
// ('E') or a warning ('W'): "##E <date> <time> <uptime> in nvr/sysinfo:<line> <message>".
int countReports(const std::string& text, char kind, const std::string& message) {
  const std::string where = " in nvr/sysinfo:";
  int count = 0;
  for (const std::string& line : splitString(text, "\n")) {
    if (line.compare(0, 4, std::string("##") + kind + " ") != 0) continue;
    size_t at = line.find(where);
    if (at == std::string::npos) continue;
    size_t digits = at + where.size();
    size_t blank = line.find(' ', digits);
    if (blank == std::string::npos || blank == digits ||
        line.find_first_not_of("0123456789", digits) != blank) {
      continue;
    }
    if (line.compare(blank + 1, std::string::npos, message) == 0) ++count;
  }
  return count;
}

int countFatal(const std::string& text, const std::string& message) {
  return countReports(text, 'E', message + kFatalSuffix);
}

struct FatalCase {
  const char* name;
  std::function<void(const FakeRoot&)> setUp;
  std::function<int(TPXSysInfo&)> call;
  const char* message;
};

TEST(SysInfoTest, HostFailuresAreFatal) {
  const FatalCase cases[] = {
      {"memory unreadable", [](const FakeRoot&) {},
       [](TPXSysInfo& i) {
         uint64_t t = 7, u = 9;
         return i.getMemUsage(t, u) == -1 && t == 7 && u == 9 ? 0 : 1;
       },
       "sigar_mem_get failed"},
      {"uptime unreadable", [](const FakeRoot&) {},
       [](TPXSysInfo& i) {
         double s = 3;
         return i.getUptime(s) == -1 && s == 3 ? 0 : 1;
       },
       "sigar_uptime_get failed"},
      {"cpuinfo unreadable", [](const FakeRoot&) {},
       [](TPXSysInfo& i) {
         std::string t = "old";
         return i.getCPUinfo(t) == -1 && t == "old" ? 0 : 1;
       },
       "sigar_cpu_info_list_get failed"},
      {"cpuinfo without a processor",
       [](const FakeRoot& r) { r.put("/proc/cpuinfo", "vendor_id : x\n"); },
       [](TPXSysInfo& i) {
         std::string t;
         return i.getCPUinfo(t) == -1 ? 0 : 1;
       },
       "Couldn't stat CPU info"},
      {"mount table unreadable", [](const FakeRoot&) {},
       [](TPXSysInfo& i) {
         std::map<std::string, FileSystemUsage> fs{{"/x", FileSystemUsage()}};
         return i.getFileSystems(fs) == -1 && fs.empty() ? 0 : 1;
       },
       "sigar_file_system_list_get failed"},
      {"interface list unreadable (records)", [](const FakeRoot&) {},
       [](TPXSysInfo& i) {
         std::vector<NetworkInterfaceRecord> r(1);
         return i.getNetworkInterfaces(r) == -1 && r.empty() ? 0 : 1;
       },
       "sigar_net_interface_list_get failed"},
      {"interface list unreadable (adapters)", [](const FakeRoot&) {},
       [](TPXSysInfo& i) {
         std::map<std::string, AdapterInfo> a{{"x", AdapterInfo()}};
         return i.getAdapterInfo(a) == -1 && a.empty() ? 0 : 1;
       },
       "sigar_net_interface_list_get failed"},
  };
  for (const FatalCase& c : cases) {
    qrvntest::TempDir out;
    int status = runInChild(
        [&c] {
          SysInfoRoot root;
          c.setUp(root);
          TPXSysInfo info(root.path());
          if (!info.isInitialized() || isTerminateSignaled()) return 10;
          int rc = c.call(info);
          return rc != 0 ? rc : isTerminateSignaled() ? 0 : 11;
        },
        out.file("stdout"));
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(0, WEXITSTATUS(status)) << c.name;
    std::string text = readFile(out.file("stdout"));
    EXPECT_EQ(1, countFatal(text, c.message)) << c.name << ":\n" << text;
  }
}

TEST(SysInfoTest, FailedConstructionRefusesEveryGetter) {
  for (const char* online : {"garbage\n", ""}) {
    qrvntest::TempDir out;
    int status = runInChild(
        [online] {
          SysInfoRoot root(online);
          TPXSysInfo info(root.path());
          if (info.isInitialized() || info.areCountersAvailable()) return 1;
          double d = 0;
          uint64_t a = 0, b = 0;
          std::string s;
          int32_t l = 0;
          std::vector<int32_t> v;
          std::map<std::string, FileSystemUsage> fs;
          std::vector<NetworkInterfaceRecord> r;
          std::map<std::string, AdapterInfo> ad;
          int failures = (info.getUptime(d) == -1) + (info.getMemUsage(a, b) == -1) +
                         (info.getCPUinfo(s) == -1) + (info.getCPUload(l) == -1) +
                         (info.getCPUcoresLoad(v) == -1) + (info.getFileSystems(fs) == -1) +
                         (info.getNetworkInterfaces(r) == -1) + (info.getAdapterInfo(ad) == -1);
          return failures == 8 ? 0 : 2;
        },
        out.file("stdout"));
    ASSERT_TRUE(WIFEXITED(status)) << online;
    EXPECT_EQ(0, WEXITSTATUS(status)) << online;
    std::string text = readFile(out.file("stdout"));
    EXPECT_EQ(1, countFatal(text, "Number of cores retrieval error")) << text;
    EXPECT_EQ(8, countFatal(text, "TPXSysInfo was not initialized")) << text;
  }
}

// ---- File systems ----

TEST(SysInfoTest, FileSystemsOfThisMachine) {
  TPXSysInfo info;
  ASSERT_TRUE(info.isInitialized());
  std::map<std::string, FileSystemUsage> fs;
  ASSERT_EQ(0, info.getFileSystems(fs));
  for (const auto& entry : fs) EXPECT_GT(entry.second.total, 0u) << entry.first;
  EXPECT_EQ(0u, fs.count("/proc"));  // size 0: left out
  ASSERT_EQ(1u, fs.count("/"));

  struct statvfs st;
  ASSERT_EQ(0, statvfs("/", &st));
  const FileSystemUsage& root = fs["/"];
  EXPECT_EQ(static_cast<uint64_t>(st.f_blocks) * st.f_frsize / 1024, root.total);
  // Other tests write meanwhile: allow 64 MiB of drift.
  EXPECT_NEAR(static_cast<double>(st.f_bfree) * st.f_frsize / 1024, root.free, 65536.0);
  double used = static_cast<double>(st.f_blocks - st.f_bfree);
  double percent = 100.0 * used / (used + static_cast<double>(st.f_bavail));
  EXPECT_NEAR(percent, root.usePercent, 0.5);
}

TEST(SysInfoTest, FileSystemsLeaveOutUnsizedAndUnreadableMounts) {
  SysInfoRoot root;
  qrvntest::TempDir dir;
  std::string spaced = dir.path() + "/my disk";
  ASSERT_EQ(0, mkdir(spaced.c_str(), 0755));
  ASSERT_TRUE(root.put("/proc/self/mounts",
                       "/dev/sda1 " + dir.path() + " ext4 rw 0 0\n"
                       "proc /proc proc rw 0 0\n"
                       "/dev/sdz9 /qrvn-no-such-mount ext4 rw 0 0\n"
                       "/dev/sdb1 " + dir.path() + "/my\\040disk vfat rw 0 0\n"
                       "/dev/sda1 " + dir.path() + " ext4 rw 0 0\n"));
  TPXSysInfo info(root.path());
  std::map<std::string, FileSystemUsage> fs;
  ASSERT_EQ(0, info.getFileSystems(fs));
  ASSERT_EQ(2u, fs.size());
  ASSERT_EQ(1u, fs.count(dir.path()));
  ASSERT_EQ(1u, fs.count(spaced));
  EXPECT_GT(fs[spaced].total, 0u);
  EXPECT_GE(fs[spaced].usePercent, 0.0f);
  EXPECT_LE(fs[spaced].usePercent, 100.0f);
}

// ---- Network interfaces (private network namespaces) ----

void sh(const std::string& command) {
  ASSERT_EQ(0, system(command.c_str())) << command;
}

NetworkInterfaceRecord record(std::initializer_list<int> bytes) {
  NetworkInterfaceRecord r{};
  size_t i = 0;
  for (int b : bytes) r[i++] = static_cast<uint8_t>(b);
  return r;
}

// Two veth pairs, left down (no traffic): qa0 and qa1 listed in the opposite
// order of their MACs, qa1 with two addresses, qb0 without an address and qb1
// on another loopback address.
void makeVethPairs() {
  sh("ip link add qa0 type veth peer name qa1");
  sh("ip link add qb0 type veth peer name qb1");
  sh("ip link set qa0 address 00:11:22:33:44:56");
  sh("ip link set qa1 address 00:11:22:33:44:55");
  sh("ip link set qb0 address 02:00:00:00:00:01");
  sh("ip link set qb1 address 0a:1b:2c:3d:4e:5f");
  sh("ip addr add 192.0.2.1/24 dev qa0");
  sh("ip addr add 192.0.2.2/24 dev qa1");
  sh("ip addr add 192.0.2.3/24 dev qa1");
  sh("ip addr add 127.0.0.2/8 dev qb1");
}

TEST(SysInfoNetTest, OnlyLoopbackGivesOneZeroRecordAndNoAdapter) {
  QRVN_IN_PRIVATE_NAMESPACES();
  TPXSysInfo info;
  ASSERT_TRUE(info.isInitialized());
  std::vector<NetworkInterfaceRecord> records;
  ASSERT_EQ(0, info.getNetworkInterfaces(records));
  EXPECT_EQ(std::vector<NetworkInterfaceRecord>{NetworkInterfaceRecord{}}, records);
  std::map<std::string, AdapterInfo> adapters{{"stale", AdapterInfo()}};
  ASSERT_EQ(0, info.getAdapterInfo(adapters));
  EXPECT_TRUE(adapters.empty());
}

TEST(SysInfoNetTest, VethInterfacesSortedByMac) {
  QRVN_IN_PRIVATE_NAMESPACES();
  makeVethPairs();
  TPXSysInfo info;
  ASSERT_TRUE(info.isInitialized());
  std::vector<NetworkInterfaceRecord> records;
  ASSERT_EQ(0, info.getNetworkInterfaces(records));
  std::vector<NetworkInterfaceRecord> expected{
      record({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 192, 0, 2, 2}),
      record({0x00, 0x11, 0x22, 0x33, 0x44, 0x56, 192, 0, 2, 1}),
      record({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 127, 0, 0, 2}),
  };
  EXPECT_EQ(expected, records);

  std::map<std::string, AdapterInfo> adapters;
  ASSERT_EQ(0, info.getAdapterInfo(adapters));
  ASSERT_EQ(3u, adapters.size());
  struct {
    const char* name;
    const char* mac;
    const char* ip;
  } const want[] = {{"qa0", "00:11:22:33:44:56", "192.0.2.1"},
                    {"qa1", "00:11:22:33:44:55", "192.0.2.2"},
                    {"qb1", "0A:1B:2C:3D:4E:5F", "127.0.0.2"}};
  for (const auto& w : want) {
    ASSERT_EQ(1u, adapters.count(w.name)) << w.name;
    const AdapterInfo& a = adapters[w.name];
    EXPECT_EQ(w.name, a.desc);
    EXPECT_EQ(w.mac, a.mac);
    EXPECT_EQ(w.ip, a.ip);
    // The first reading counts from 0.
    EXPECT_EQ(0u, a.rxBytes + a.txBytes + a.upBps + a.downBps) << w.name;
  }
}

const uint64_t k2p32 = 1ull << 32;

TEST(SysInfoNetTest, CountersSinceFirstReadingWithWrapsAndRates) {
  QRVN_IN_PRIVATE_NAMESPACES();
  makeVethPairs();
  SysInfoRoot root;
  ASSERT_TRUE(root.put("/proc/net/dev",
                       netDevText({{"lo", 1, 1}, {"qa0", k2p32 - 296, 1000}, {"qa1", 5, 5}})));
  TPXSysInfo info(root.path());
  std::map<std::string, AdapterInfo> first;
  struct timespec beforeFirst, afterFirst, beforeSecond, afterSecond;
  monotonicNow(beforeFirst);
  ASSERT_EQ(0, info.getAdapterInfo(first));
  monotonicNow(afterFirst);
  ASSERT_EQ(2u, first.size());
  EXPECT_EQ(0u, first["qa0"].rxBytes + first["qa0"].txBytes + first["qa0"].downBps);

  // The received counter wraps at 2^32; the sent one runs far (64-bit).
  ASSERT_TRUE(root.put("/proc/net/dev",
                       netDevText({{"lo", 1, 1}, {"qa0", 200, 1000 + 5 * k2p32 + 7},
                                   {"qa1", 1005, 5}})));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return elapsedMsSince(afterFirst) >= 50; }, 1000));
  std::map<std::string, AdapterInfo> second;
  monotonicNow(beforeSecond);
  ASSERT_EQ(0, info.getAdapterInfo(second));
  monotonicNow(afterSecond);
  EXPECT_EQ(496u, second["qa0"].rxBytes);
  EXPECT_EQ(5 * k2p32 + 7, second["qa0"].txBytes);
  EXPECT_EQ(1000u, second["qa1"].rxBytes);
  EXPECT_EQ(0u, second["qa1"].txBytes);

  // Rate = bytes * 1000 / whole ms between the readings, which lie between
  // these bounds.
  uint64_t shortestMs = static_cast<uint64_t>(elapsedMs(afterFirst, beforeSecond));
  uint64_t longestMs = static_cast<uint64_t>(elapsedMs(beforeFirst, afterSecond)) + 1;
  EXPECT_LE(second["qa0"].downBps, 496 * 1000 / shortestMs);
  EXPECT_GE(second["qa0"].downBps, 496 * 1000 / longestMs);
  EXPECT_LE(second["qa1"].downBps, 1000 * 1000 / shortestMs);
  EXPECT_GE(second["qa1"].downBps, 1000 * 1000 / longestMs);
  EXPECT_EQ(0u, second["qa1"].upBps);

  ASSERT_TRUE(root.put("/proc/net/dev",
                       netDevText({{"qa0", 700, 1000 + 5 * k2p32 + 7}, {"qa1", 1005, 5}})));
  std::map<std::string, AdapterInfo> third;
  ASSERT_EQ(0, info.getAdapterInfo(third));
  EXPECT_EQ(996u, third["qa0"].rxBytes);
  EXPECT_EQ(5 * k2p32 + 7, third["qa0"].txBytes);
  EXPECT_EQ(1000u, third["qa1"].rxBytes);
}

TEST(SysInfoNetTest, UnreadableInterfacesAreSkippedWithAWarning) {
  QRVN_IN_PRIVATE_NAMESPACES();
  makeVethPairs();
  qrvntest::TempDir out;
  int status = runInChild(
      [] {
        SysInfoRoot root;
        // gone0 vanished after the list was taken; qa1's row has no counters;
        // qa0 is listed twice.
        root.put("/proc/net/dev", netDevText({{"gone0", 1, 1}, {"qa0", 10, 20}, {"qa0", 10, 20}}) +
                                      "qa1: 1 2\n");
        TPXSysInfo info(root.path());
        std::vector<NetworkInterfaceRecord> records;
        if (info.getNetworkInterfaces(records) != 0 || records.size() != 2) return 1;
        std::map<std::string, AdapterInfo> adapters;
        if (info.getAdapterInfo(adapters) != 0) return 2;
        if (adapters.size() != 1 || adapters.count("qa0") != 1) return 3;
        return isTerminateSignaled() ? 4 : 0;
      },
      out.file("stdout"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::string text = readFile(out.file("stdout"));
  EXPECT_EQ(2, countReports(text, 'W',
                             "sigar_net_interface_config_get failed, res=19, adapName=gone0"))
      << text;
  EXPECT_EQ(1, countReports(text, 'W',
                             "sigar_net_interface_stat_get failed, res=22, adapName=qa1"))
      << text;
}

// ---- Concurrency ----

class GetterLoop : public IThreadRoutine {
 public:
  GetterLoop(TPXSysInfo& info, std::atomic<int>& failures) : info_(info), failures_(failures) {}
  int run() override {
    for (int i = 0; i < 40; ++i) {
      double d;
      uint64_t a, b;
      std::string s;
      int32_t l;
      std::vector<int32_t> v;
      std::map<std::string, FileSystemUsage> fs;
      std::vector<NetworkInterfaceRecord> r;
      std::map<std::string, AdapterInfo> ad;
      int rc = info_.getCPUload(l) | info_.getCPUinfo(s) | info_.getCPUcoresLoad(v) |
               info_.getMemUsage(a, b) | info_.getAdapterInfo(ad) | info_.getUptime(d) |
               info_.getFileSystems(fs) | info_.getNetworkInterfaces(r);
      if (rc != 0 || !info_.areCountersAvailable()) ++failures_;
    }
    return 0;
  }

 private:
  TPXSysInfo& info_;
  std::atomic<int>& failures_;
};

TEST(SysInfoNetTest, TwoThreadsCallEveryGetterAtOnce) {
  QRVN_IN_PRIVATE_NAMESPACES();
  makeVethPairs();
  TPXSysInfo info;
  ASSERT_TRUE(info.isInitialized());
  std::atomic<int> failures(0);
  GetterLoop one(info, failures);
  GetterLoop two(info, failures);
  {
    AutoThread a(one);
    AutoThread b(two);
    ASSERT_TRUE(a.isStarted());
    ASSERT_TRUE(b.isStarted());
  }
  EXPECT_EQ(0, failures.load());
  EXPECT_FALSE(isTerminateSignaled());
}

}  // namespace
