// Host statistics for the "sysStat" request and the discovery responder: CPU
// load of the machine and of each core, memory, CPU model, uptime, mounted
// file systems, and the network interfaces with their byte counters.
//
// One object per daemon. The start-up makes it on the main thread, checks
// isInitialized() and reads the interface list once; the workers of the
// statistics queue call the getters, possibly two at a time. Loads and rates
// are measured against the object's previous reading, which it keeps under
// its own lock, so concurrent callers each get a consistent interval.
//
// Getters return 0 or -1 and report their own failures: a failure of the host
// (an unreadable memory or CPU description, an interface list that cannot be
// read, a getter called on an object that is not initialised) is fatal
// through LOG_FATAL. Ordinary surprises of a running host are not: a missing
// or backwards-running CPU counter gives a load of 0 for that interval, and an
// interface that cannot be read is left out with a warning.
#ifndef QRVN_NVR_SYSINFO_H
#define QRVN_NVR_SYSINFO_H

#include <stdint.h>

#include <array>
#include <map>
#include <string>
#include <vector>

// Usage of one mounted file system. free and total are KiB; free includes the
// blocks reserved for the superuser. usePercent is the share of the space
// available to users that is in use, 0 to 100 (as df shows it).
struct FileSystemUsage {
  float usePercent = 0;
  uint64_t free = 0;
  uint64_t total = 0;
};

// One network interface as the "sysStat" reply shows it.
struct AdapterInfo {
  std::string desc;      // the system's description of the interface
  std::string mac;       // "0A:1B:2C:3D:4E:5F"
  std::string ip;        // dotted IPv4 text
  uint64_t rxBytes = 0;  // received since this object first read the interface
  uint64_t txBytes = 0;  // sent since this object first read the interface
  uint64_t upBps = 0;    // bytes sent per second since the previous reading
  uint64_t downBps = 0;  // bytes received per second since the previous reading
};

// The discovery protocol's view of one interface: bytes 0-5 the MAC, bytes
// 6-9 the IPv4 address in network byte order.
typedef std::array<uint8_t, 10> NetworkInterfaceRecord;

// A 6-byte MAC as "0A:1B:2C:3D:4E:5F".
std::string macText(const uint8_t* mac);
// Dotted text of an IPv4 address in network byte order.
std::string ipText(uint32_t address);

class TPXSysInfo_impl;

class TPXSysInfo {
 public:
  // Reads the real /proc and /sys. Failure leaves the object not initialised
  // (reported fatally: "SIGAR init error", "Number of cores retrieval error").
  TPXSysInfo();
  // The same, reading /proc and /sys below root (test fixtures).
  explicit TPXSysInfo(const std::string& root);
  // REQUIRES: no other thread uses the object.
  ~TPXSysInfo();
  TPXSysInfo(const TPXSysInfo&) = delete;
  TPXSysInfo& operator=(const TPXSysInfo&) = delete;

  // Whether construction succeeded; any thread.
  bool isInitialized() const;
  // False when construction could not set up all counters; equals
  // isInitialized(). Any thread, never fails.
  bool areCountersAvailable() const;

  // Seconds since boot, with fraction. Unchanged on failure.
  int getUptime(double& seconds);
  // Installed memory and the memory in use by programs (buffers and page cache
  // not counted), bytes. Unchanged on failure.
  int getMemUsage(uint64_t& total, uint64_t& used);
  // Vendor, a blank and model of the first processor listed. Unchanged on
  // failure.
  int getCPUinfo(std::string& text);
  // Load of the whole machine in percent (0 to 100) since the previous call by
  // any caller; the first call gives the average since boot.
  int getCPUload(int32_t& load);
  // One load per online core (counted at construction), core 0 first, each
  // since that core's previous reading.
  int getCPUcoresLoad(std::vector<int32_t>& loads);
  // Mount point -> usage of every mounted file system with a size (pseudo
  // file systems of size 0 and unreadable ones left out).
  int getFileSystems(std::map<std::string, FileSystemUsage>& fileSystems);
  // One record per interface with an IPv4 address other than 0.0.0.0 and
  // 127.0.0.1, sorted ascending byte by byte; one all-zero record when there
  // is none, so a successful call never gives an empty list.
  int getNetworkInterfaces(std::vector<NetworkInterfaceRecord>& records);
  // Interface name -> figures, for the same interfaces as
  // getNetworkInterfaces (none when there is none). Each call is a reading:
  // counters run from the first reading of the interface, rates cover the time
  // since its previous one. Cleared first.
  int getAdapterInfo(std::map<std::string, AdapterInfo>& adapters);

 private:
  TPXSysInfo_impl* const impl_;
};

#endif  // QRVN_NVR_SYSINFO_H
