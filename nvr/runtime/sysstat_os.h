// The host's figures as the operating system gives them: uptime, memory,
// processors, mounted file systems and network interfaces.
//
// A thin layer over /proc, /sys, the mount table with statvfs, and the
// interface ioctls. Every /proc and /sys file is read below a root directory
// given at construction ("" is the real root), so tests can point the layer at
// fixture files; mount points themselves and interface names are real. The
// interface ioctls run on a socket made by the constructor, so they see the
// network namespace in which the object was made; /proc/net/dev follows the
// calling thread's namespace (the same one in practice).
//
// Calls return 0, or -1 with errno telling why (callers log that code). The
// layer keeps no state besides its root and its socket: any thread may call
// any method at any time.
#ifndef QRVN_NVR_SYSSTAT_OS_H
#define QRVN_NVR_SYSSTAT_OS_H

#include <stdint.h>

#include <string>
#include <vector>

// Memory in bytes: installed, and in use by programs (neither free nor held by
// the kernel's buffers and page cache).
struct SysMem {
  uint64_t total = 0;
  uint64_t actualUsed = 0;
};

// One processor as /proc/cpuinfo describes it ("vendor_id", "model name").
struct SysCpuInfo {
  std::string vendor;
  std::string model;
};

// One entry of the mount table.
struct SysFileSystem {
  std::string dirName;   // mount point, escapes decoded
  std::string devName;   // mounted device or source
  std::string typeName;  // file-system type
};

// Space of one mounted file system in KiB, as df counts it: free includes the
// blocks reserved for the superuser, avail does not. usePercent is the share
// of the space that users can have which is in use, 0 to 1.
struct SysFileSystemUsage {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t avail = 0;
  double usePercent = 0;
};

// Configuration of one network interface.
struct SysNetInterfaceConfig {
  std::string name;
  std::string description;     // the interface name: Linux has no other text
  uint8_t hwaddr[6] = {0};     // MAC; zeros when the interface has none
  uint32_t address = 0;        // primary IPv4 address, network byte order; 0 = none
};

// Byte counters of one network interface as the kernel keeps them (64-bit on
// current kernels; older ones wrapped at 2^32).
struct SysNetInterfaceStat {
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};

class SysStatOs_impl;

class SysStatOs {
 public:
  // root: directory under which /proc and /sys are read; "" for the real ones.
  explicit SysStatOs(const std::string& root);
  ~SysStatOs();
  SysStatOs(const SysStatOs&) = delete;
  SysStatOs& operator=(const SysStatOs&) = delete;

  // False when the interface socket could not be made; every method then
  // still answers, but the interface configuration fails with EBADF.
  bool isInitialized() const;

  // Whole text of a file below the root, e.g. "/proc/stat".
  int readText(const std::string& relPath, std::string& text) const;
  // Seconds since boot with fraction (/proc/uptime).
  int uptimeGet(double& seconds) const;
  // /proc/meminfo; EINVAL when MemTotal or MemFree is missing.
  int memGet(SysMem& mem) const;
  // Number of online processors (/sys/devices/system/cpu/online, or the C
  // library's count when that file cannot be opened); EINVAL for a text that
  // is not a CPU list.
  int cpuCountGet(int& count) const;
  // One entry per "processor" block of /proc/cpuinfo, in file order (possibly
  // none).
  int cpuInfoListGet(std::vector<SysCpuInfo>& list) const;
  // The mount table (/proc/self/mounts), in its order.
  int fileSystemListGet(std::vector<SysFileSystem>& list) const;
  // statvfs of a mount point (a real path, not below the root).
  int fileSystemUsageGet(const std::string& dirName, SysFileSystemUsage& usage) const;
  // Interface names of /proc/net/dev in its order, each once.
  int netInterfaceListGet(std::vector<std::string>& names) const;
  // MAC and primary IPv4 address; ENODEV when the interface does not exist
  // (or no longer does).
  int netInterfaceConfigGet(const std::string& name, SysNetInterfaceConfig& config) const;
  // Byte counters from /proc/net/dev; ENODEV when the interface is not listed.
  int netInterfaceStatGet(const std::string& name, SysNetInterfaceStat& stat) const;

 private:
  SysStatOs_impl* const impl_;
};

#endif  // QRVN_NVR_SYSSTAT_OS_H
