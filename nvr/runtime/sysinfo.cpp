// TPXSysInfo over the SysStatOs layer.
//
// CPU loads come from the tick counters of /proc/stat, differenced against the
// previous reading: the whole machine's against the previous getCPUload, each
// core's against its own previous reading. The kernel's counters may step
// back a little (iowait does) and a core's line may be missing (the core went
// offline): such an interval gets a load of 0 and the next one starts from the
// new reading, so a statistics request never stops the daemon.
//
// Network byte counters are the kernel's 64-bit counters, differenced between
// readings. A counter that falls was either a 32-bit counter that wrapped or
// belongs to an interface that was made again; both count as one wrap at 2^32.
//
// Lock order: statMutex_, then nicMutex_, then the logger's mutexes.
#include "nvr/runtime/sysinfo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "nvr/runtime/common.h"
#include "nvr/runtime/common_pthread.h"
#include "nvr/runtime/sysstat_os.h"

namespace {

const char* const kNotInitialized = "TPXSysInfo was not initialized";

// Ticks of one "cpu" line: the sum of its numbers and the fourth (idle).
struct CpuTicks {
  int64_t total = 0;
  int64_t idle = 0;
};

// Sums the numbers after the line's name; false when they do not fit 64 bits.
bool parseTicks(const char* p, CpuTicks& ticks) {
  CpuTicks t;
  for (int index = 0;; ++index) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') break;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, *p - '0', &v)) return false;
      ++p;
    }
    if (__builtin_add_overflow(t.total, v, &t.total)) return false;
    if (index == 3) t.idle = v;
  }
  ticks = t;
  return true;
}

// The "cpu" and "cpuN" lines of a /proc/stat text by name (first one wins).
std::map<std::string, CpuTicks> parseCpuLines(const std::string& text) {
  std::map<std::string, CpuTicks> lines;
  for (const std::string& line : splitString(text, "\n")) {
    if (line.compare(0, 3, "cpu") != 0) continue;
    size_t nameEnd = line.find_first_of(" \t");
    if (nameEnd == std::string::npos) continue;
    CpuTicks ticks;
    if (!parseTicks(line.c_str() + nameEnd, ticks)) continue;
    lines.insert(std::make_pair(line.substr(0, nameEnd), ticks));
  }
  return lines;
}

// Load in percent since prev, which takes the new reading. The "+ 1" keeps
// the divisor above 0. False (load 0) when a counter went backwards.
bool loadSince(CpuTicks& prev, const CpuTicks& now, int32_t& load) {
  int64_t dTotal = now.total - prev.total;
  int64_t dIdle = now.idle - prev.idle;
  prev = now;
  if (dTotal < 0 || dIdle < 0) {
    load = 0;
    return false;
  }
  __int128 idleShare = static_cast<__int128>(100) * dIdle / (static_cast<__int128>(dTotal) + 1);
  load = idleShare > 100 ? 0 : static_cast<int32_t>(100 - idleShare);
  return true;
}

// Counter history of one network interface.
struct NicHistory {
  uint64_t lastRx = 0;   // the kernel's counters at the previous reading
  uint64_t lastTx = 0;
  uint64_t rxTotal = 0;  // bytes counted since the first reading
  uint64_t txTotal = 0;
  struct timespec readAt = {0, 0};
};

// Bytes a counter advanced between two readings.
uint64_t counterAdvance(uint64_t prev, uint64_t now) {
  if (now >= prev) return now - prev;
  return static_cast<uint32_t>(now - prev);  // wrapped at 2^32
}

void warnInterface(const char* call, const std::string& name) {
  int code = errno;
  LOG_WARN(call << " failed, res=" << code << ", adapName=" << name);
}

}  // namespace

std::string macText(const uint8_t* mac) {
  char text[18];
  snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  return text;
}

std::string ipText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {0};
  struct in_addr in;
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof(text));
  return text;
}

class TPXSysInfo_impl {
 public:
  explicit TPXSysInfo_impl(const std::string& root);

  int getUptime(double& seconds);
  int getMemUsage(uint64_t& total, uint64_t& used);
  int getCPUinfo(std::string& text);
  int getCPUload(int32_t& load);
  int getCPUcoresLoad(std::vector<int32_t>& loads);
  int getFileSystems(std::map<std::string, FileSystemUsage>& fileSystems);
  int getNetworkInterfaces(std::vector<NetworkInterfaceRecord>& records);
  int getAdapterInfo(std::map<std::string, AdapterInfo>& adapters);
  bool areCountersAvailable() const { return countersAvailable_; }

  // Written only by the constructor, before the object is shared.
  bool initialized_;
  bool countersAvailable_;

 private:
  // The /proc/stat lines, empty when the file cannot be read.
  std::map<std::string, CpuTicks> readCpuLines();
  // REQUIRES: statMutex_ held. The interface names; fatal on failure.
  int listInterfaces(std::vector<std::string>& names);
  // REQUIRES: statMutex_ held. Reads name's configuration; false when the
  // interface does not count (a warning when it cannot be read).
  bool countedInterface(const std::string& name, SysNetInterfaceConfig& config);
  // REQUIRES: statMutex_ held. Adds name's reading to adapters.
  void readAdapter(const std::string& name, const struct timespec& now,
                   std::map<std::string, AdapterInfo>& adapters);

  SysStatOs os_;
  int coreCount_;
  AutoMutex statMutex_;
  CpuTicks prevMachine_;             // Guarded by statMutex_
  std::vector<CpuTicks> prevCores_;  // Guarded by statMutex_
  AutoMutex nicMutex_;
  std::map<std::string, NicHistory> nicHistory_;  // Guarded by nicMutex_
};

TPXSysInfo_impl::TPXSysInfo_impl(const std::string& root)
    : initialized_(false), countersAvailable_(false), os_(root), coreCount_(0) {
  if (!os_.isInitialized()) {
    LOG_FATAL("SIGAR init error");
    return;
  }
  int count = 0;
  if (os_.cpuCountGet(count) != 0 || count < 1) {
    LOG_FATAL("Number of cores retrieval error");
    return;
  }
  coreCount_ = count;
  prevCores_.assign(static_cast<size_t>(count), CpuTicks());
  countersAvailable_ = true;
  initialized_ = true;
}

std::map<std::string, CpuTicks> TPXSysInfo_impl::readCpuLines() {
  std::string text;
  if (os_.readText("/proc/stat", text) != 0) text.clear();
  return parseCpuLines(text);
}

int TPXSysInfo_impl::getUptime(double& seconds) {
  AutoLock lock(statMutex_);
  if (os_.uptimeGet(seconds) != 0) {
    LOG_FATAL("sigar_uptime_get failed");
    return -1;
  }
  return 0;
}

int TPXSysInfo_impl::getMemUsage(uint64_t& total, uint64_t& used) {
  AutoLock lock(statMutex_);
  SysMem mem;
  if (os_.memGet(mem) != 0) {
    LOG_FATAL("sigar_mem_get failed");
    return -1;
  }
  total = mem.total;
  used = mem.actualUsed;
  return 0;
}

int TPXSysInfo_impl::getCPUinfo(std::string& text) {
  AutoLock lock(statMutex_);
  std::vector<SysCpuInfo> cpus;
  if (os_.cpuInfoListGet(cpus) != 0) {
    LOG_FATAL("sigar_cpu_info_list_get failed");
    return -1;
  }
  if (cpus.empty()) {
    LOG_FATAL("Couldn't stat CPU info");
    return -1;
  }
  text = cpus[0].vendor + " " + cpus[0].model;
  return 0;
}

int TPXSysInfo_impl::getCPUload(int32_t& load) {
  AutoLock lock(statMutex_);
  std::map<std::string, CpuTicks> lines = readCpuLines();
  auto it = lines.find("cpu");
  if (it == lines.end()) {
    LOG_WARN("Invalid /proc/stat format");
    load = 0;
    return 0;
  }
  if (!loadSince(prevMachine_, it->second, load)) LOG_WARN("Failed to parse /proc/stat values");
  return 0;
}

int TPXSysInfo_impl::getCPUcoresLoad(std::vector<int32_t>& loads) {
  AutoLock lock(statMutex_);
  loads.clear();
  std::map<std::string, CpuTicks> lines = readCpuLines();
  bool missing = false;
  bool backwards = false;
  for (int i = 0; i < coreCount_; ++i) {
    int32_t load = 0;
    auto it = lines.find("cpu" + std::to_string(i));
    if (it == lines.end()) {
      missing = true;
    } else if (!loadSince(prevCores_[static_cast<size_t>(i)], it->second, load)) {
      backwards = true;
    }
    loads.push_back(load);
  }
  if (missing) LOG_WARN("Invalid /proc/stat format");
  if (backwards) LOG_WARN("Failed to parse /proc/stat values");
  return 0;
}

int TPXSysInfo_impl::getFileSystems(std::map<std::string, FileSystemUsage>& fileSystems) {
  AutoLock lock(statMutex_);
  fileSystems.clear();
  std::vector<SysFileSystem> list;
  if (os_.fileSystemListGet(list) != 0) {
    LOG_FATAL("sigar_file_system_list_get failed");
    return -1;
  }
  for (const SysFileSystem& fs : list) {
    SysFileSystemUsage usage;
    if (os_.fileSystemUsageGet(fs.dirName, usage) != 0 || usage.total == 0) continue;
    FileSystemUsage& entry = fileSystems[fs.dirName];
    entry.usePercent = static_cast<float>(100.0 * usage.usePercent);
    entry.free = usage.free;
    entry.total = usage.total;
  }
  return 0;
}

int TPXSysInfo_impl::listInterfaces(std::vector<std::string>& names) {
  if (os_.netInterfaceListGet(names) != 0) {
    LOG_FATAL("sigar_net_interface_list_get failed");
    return -1;
  }
  return 0;
}

bool TPXSysInfo_impl::countedInterface(const std::string& name, SysNetInterfaceConfig& config) {
  if (os_.netInterfaceConfigGet(name, config) != 0) {
    // Gone since the list was read, or unreadable: it cannot be reported.
    warnInterface("sigar_net_interface_config_get", name);
    return false;
  }
  return config.address != 0 && config.address != htonl(INADDR_LOOPBACK);
}

int TPXSysInfo_impl::getNetworkInterfaces(std::vector<NetworkInterfaceRecord>& records) {
  AutoLock lock(statMutex_);
  records.clear();
  std::vector<std::string> names;
  if (listInterfaces(names) != 0) return -1;
  for (const std::string& name : names) {
    SysNetInterfaceConfig config;
    if (!countedInterface(name, config)) continue;
    NetworkInterfaceRecord record;
    memcpy(record.data(), config.hwaddr, 6);
    memcpy(record.data() + 6, &config.address, 4);
    records.push_back(record);
  }
  if (records.empty()) records.push_back(NetworkInterfaceRecord());  // value-initialised: zeros
  std::sort(records.begin(), records.end());
  return 0;
}

int TPXSysInfo_impl::getAdapterInfo(std::map<std::string, AdapterInfo>& adapters) {
  AutoLock lock(statMutex_);
  adapters.clear();
  std::vector<std::string> names;
  if (listInterfaces(names) != 0) return -1;
  struct timespec now;
  monotonicNow(now);
  for (const std::string& name : names) readAdapter(name, now, adapters);
  return 0;
}

void TPXSysInfo_impl::readAdapter(const std::string& name, const struct timespec& now,
                                  std::map<std::string, AdapterInfo>& adapters) {
  SysNetInterfaceConfig config;
  if (!countedInterface(name, config)) return;
  SysNetInterfaceStat stat;
  if (os_.netInterfaceStatGet(name, stat) != 0) {
    warnInterface("sigar_net_interface_stat_get", name);
    return;
  }
  AdapterInfo info;
  info.desc = config.description;
  info.mac = macText(config.hwaddr);
  info.ip = ipText(config.address);

  AutoLock nicLock(nicMutex_);
  auto found = nicHistory_.find(name);
  if (found == nicHistory_.end()) {
    NicHistory first;
    first.lastRx = stat.rxBytes;
    first.lastTx = stat.txBytes;
    first.readAt = now;
    nicHistory_[name] = first;  // the first reading counts from 0
  } else {
    NicHistory& h = found->second;
    uint64_t rxStep = counterAdvance(h.lastRx, stat.rxBytes);
    uint64_t txStep = counterAdvance(h.lastTx, stat.txBytes);
    h.rxTotal += rxStep;
    h.txTotal += txStep;
    h.lastRx = stat.rxBytes;
    h.lastTx = stat.txBytes;
    double ms = elapsedMs(h.readAt, now);
    uint64_t wholeMs = ms > 0 ? static_cast<uint64_t>(ms) : 0;
    if (wholeMs > 0) {
      info.upBps = txStep * 1000 / wholeMs;
      info.downBps = rxStep * 1000 / wholeMs;
    }
    h.readAt = now;
    info.rxBytes = h.rxTotal;
    info.txBytes = h.txTotal;
  }
  adapters[config.name] = info;
}

TPXSysInfo::TPXSysInfo() : impl_(new TPXSysInfo_impl("")) {}

TPXSysInfo::TPXSysInfo(const std::string& root) : impl_(new TPXSysInfo_impl(root)) {}

TPXSysInfo::~TPXSysInfo() { delete impl_; }

bool TPXSysInfo::isInitialized() const { return impl_->initialized_; }

bool TPXSysInfo::areCountersAvailable() const { return impl_->areCountersAvailable(); }

// Every getter refuses to work on an object whose construction failed.
#define QRVN_SYSINFO_FORWARD(call) \
  do {                             \
    if (!impl_->initialized_) {    \
      LOG_FATAL(kNotInitialized);  \
      return -1;                   \
    }                              \
    return impl_->call;            \
  } while (0)

int TPXSysInfo::getUptime(double& seconds) { QRVN_SYSINFO_FORWARD(getUptime(seconds)); }

int TPXSysInfo::getMemUsage(uint64_t& total, uint64_t& used) {
  QRVN_SYSINFO_FORWARD(getMemUsage(total, used));
}

int TPXSysInfo::getCPUinfo(std::string& text) { QRVN_SYSINFO_FORWARD(getCPUinfo(text)); }

int TPXSysInfo::getCPUload(int32_t& load) { QRVN_SYSINFO_FORWARD(getCPUload(load)); }

int TPXSysInfo::getCPUcoresLoad(std::vector<int32_t>& loads) {
  QRVN_SYSINFO_FORWARD(getCPUcoresLoad(loads));
}

int TPXSysInfo::getFileSystems(std::map<std::string, FileSystemUsage>& fileSystems) {
  QRVN_SYSINFO_FORWARD(getFileSystems(fileSystems));
}

int TPXSysInfo::getNetworkInterfaces(std::vector<NetworkInterfaceRecord>& records) {
  QRVN_SYSINFO_FORWARD(getNetworkInterfaces(records));
}

int TPXSysInfo::getAdapterInfo(std::map<std::string, AdapterInfo>& adapters) {
  QRVN_SYSINFO_FORWARD(getAdapterInfo(adapters));
}
