// Readers of the kernel's text files and the interface ioctls behind
// SysStatOs. Parsers accept what the kernel writes and refuse anything else
// with EINVAL rather than guessing; no input can make them read out of bounds
// or overflow.
#include "nvr/runtime/sysstat_os.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <set>

#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"

namespace {

// A mount-table stream from setmntent, closed with endmntent.
class AutoMntFile {
 public:
  explicit AutoMntFile(const std::string& path) : file_(setmntent(path.c_str(), "r")) {}
  ~AutoMntFile() {
    if (file_ != nullptr) endmntent(file_);
  }
  AutoMntFile(const AutoMntFile&) = delete;
  AutoMntFile& operator=(const AutoMntFile&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

const char* const kBlanks = " \t\r\n";

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Reads an unsigned decimal number at *p, skipping leading blanks; false when
// there is none or it does not fit 64 bits.
bool readU64(const char*& p, uint64_t& value) {
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(*p - '0'), &v)) {
      return false;
    }
    ++p;
  }
  value = v;
  return true;
}

// One row of /proc/net/dev: the name and, when the row is complete, the
// received (column 1) and sent (column 9) byte counters.
struct NetDevRow {
  std::string name;
  bool hasCounters = false;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};

// Rows are the lines with a colon; the two heading lines have none.
void parseNetDev(const std::string& text, std::vector<NetDevRow>& rows) {
  for (const std::string& line : splitString(text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    NetDevRow row;
    row.name = trim(line.substr(0, colon));
    if (row.name.empty()) continue;
    std::string numbers = line.substr(colon + 1);
    const char* p = numbers.c_str();
    uint64_t column[9];
    int n = 0;
    while (n < 9 && readU64(p, column[n])) ++n;
    if (n == 9) {
      row.hasCounters = true;
      row.rxBytes = column[0];
      row.txBytes = column[8];
    }
    rows.push_back(row);
  }
}

// Counts the CPUs of a kernel CPU list such as "0-3,6,8-9".
bool countCpuList(const std::string& text, int& count) {
  std::string list = trim(text);
  if (list.empty()) return false;
  uint64_t total = 0;
  for (const std::string& range : splitString(list, ",")) {
    const char* p = range.c_str();
    uint64_t first = 0;
    uint64_t last = 0;
    if (!readU64(p, first)) return false;
    last = first;
    if (*p == '-') {
      ++p;
      if (!readU64(p, last) || last < first) return false;
    }
    if (*p != '\0') return false;
    total += last - first + 1;
    if (total > 1u << 20) return false;  // far beyond any machine: not a CPU list
  }
  count = static_cast<int>(total);
  return true;
}

uint64_t blocksToKiB(uint64_t blocks, uint64_t blockSize) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(blocks) * blockSize / 1024);
}

}  // namespace

class SysStatOs_impl {
 public:
  explicit SysStatOs_impl(const std::string& root)
      : root_(root), socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

  const std::string root_;
  const AutoFd socket_;  // for the interface ioctls

  // One ioctl on the interface socket; -1 with errno on failure.
  int interfaceIoctl(unsigned long request, const std::string& name, struct ifreq& ifr) const {
    if (socket_.get() < 0) {
      errno = EBADF;
      return -1;
    }
    if (name.empty() || name.size() >= IFNAMSIZ) {
      errno = ENODEV;
      return -1;
    }
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name.c_str(), name.size());
    return ::ioctl(socket_.get(), request, &ifr) == 0 ? 0 : -1;
  }

  int readNetDev(std::vector<NetDevRow>& rows) const {
    std::string text;
    if (readFileText(root_ + "/proc/net/dev", text) != 0) return -1;
    parseNetDev(text, rows);
    return 0;
  }

  static int readFileText(const std::string& path, std::string& text) {
    AutoFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    std::string content;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    text.swap(content);
    return 0;
  }
};

SysStatOs::SysStatOs(const std::string& root) : impl_(new SysStatOs_impl(root)) {}

SysStatOs::~SysStatOs() { delete impl_; }

bool SysStatOs::isInitialized() const { return impl_->socket_.get() >= 0; }

int SysStatOs::readText(const std::string& relPath, std::string& text) const {
  return SysStatOs_impl::readFileText(impl_->root_ + relPath, text);
}

int SysStatOs::uptimeGet(double& seconds) const {
  std::string text;
  if (readText("/proc/uptime", text) != 0) return -1;
  const char* begin = text.c_str();
  char* end = nullptr;
  double v = strtod(begin, &end);
  if (end == begin || v < 0) {
    errno = EINVAL;
    return -1;
  }
  seconds = v;
  return 0;
}

int SysStatOs::memGet(SysMem& mem) const {
  std::string text;
  if (readText("/proc/meminfo", text) != 0) return -1;
  bool haveTotal = false;
  bool haveFree = false;
  uint64_t total = 0, free = 0, buffers = 0, cached = 0;
  for (const std::string& line : splitString(text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string rest = line.substr(colon + 1);
    const char* p = rest.c_str();
    uint64_t value = 0;
    if (!readU64(p, value)) continue;
    if (trim(p) == "kB" && __builtin_mul_overflow(value, 1024u, &value)) continue;
    if (key == "MemTotal") {
      total = value;
      haveTotal = true;
    } else if (key == "MemFree") {
      free = value;
      haveFree = true;
    } else if (key == "Buffers") {
      buffers = value;
    } else if (key == "Cached") {
      cached = value;
    }
  }
  if (!haveTotal || !haveFree) {
    errno = EINVAL;
    return -1;
  }
  // Buffers and page cache are given back on demand: they do not count as used.
  uint64_t notUsed = free;
  for (uint64_t part : {buffers, cached}) {
    if (__builtin_add_overflow(notUsed, part, &notUsed)) notUsed = UINT64_MAX;
  }
  mem.total = total;
  mem.actualUsed = notUsed < total ? total - notUsed : 0;
  return 0;
}

int SysStatOs::cpuCountGet(int& count) const {
  std::string text;
  if (readText("/sys/devices/system/cpu/online", text) != 0) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1 || n > (1 << 20)) {
      errno = EINVAL;
      return -1;
    }
    count = static_cast<int>(n);
    return 0;
  }
  if (!countCpuList(text, count)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int SysStatOs::cpuInfoListGet(std::vector<SysCpuInfo>& list) const {
  std::string text;
  if (readText("/proc/cpuinfo", text) != 0) return -1;
  std::vector<SysCpuInfo> found;
  for (const std::string& line : splitString(text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (key == "processor") {
      found.push_back(SysCpuInfo());
    } else if (!found.empty() && key == "vendor_id") {
      found.back().vendor = value;
    } else if (!found.empty() && key == "model name") {
      found.back().model = value;
    }
  }
  list.swap(found);
  return 0;
}

int SysStatOs::fileSystemListGet(std::vector<SysFileSystem>& list) const {
  AutoMntFile table(impl_->root_ + "/proc/self/mounts");
  if (table.get() == nullptr) return -1;
  std::vector<SysFileSystem> found;
  struct mntent entry;
  char buf[3 * PATH_MAX];
  while (getmntent_r(table.get(), &entry, buf, sizeof(buf)) != nullptr) {
    SysFileSystem fs;
    fs.dirName = entry.mnt_dir;
    fs.devName = entry.mnt_fsname;
    fs.typeName = entry.mnt_type;
    found.push_back(fs);
  }
  list.swap(found);
  return 0;
}

int SysStatOs::fileSystemUsageGet(const std::string& dirName, SysFileSystemUsage& usage) const {
  struct statvfs st;
  if (::statvfs(dirName.c_str(), &st) != 0) return -1;
  uint64_t blockSize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  SysFileSystemUsage u;
  u.total = blocksToKiB(st.f_blocks, blockSize);
  u.free = blocksToKiB(st.f_bfree, blockSize);
  u.avail = blocksToKiB(st.f_bavail, blockSize);
  uint64_t used = u.total > u.free ? u.total - u.free : 0;
  // Like df: the blocks reserved for the superuser are neither used nor available.
  double usable = static_cast<double>(used) + static_cast<double>(u.avail);
  u.usePercent = usable > 0 ? static_cast<double>(used) / usable : 0;
  usage = u;
  return 0;
}

int SysStatOs::netInterfaceListGet(std::vector<std::string>& names) const {
  std::vector<NetDevRow> rows;
  if (impl_->readNetDev(rows) != 0) return -1;
  std::vector<std::string> found;
  std::set<std::string> seen;
  for (const NetDevRow& row : rows) {
    if (seen.insert(row.name).second) found.push_back(row.name);
  }
  names.swap(found);
  return 0;
}

int SysStatOs::netInterfaceConfigGet(const std::string& name, SysNetInterfaceConfig& config) const {
  struct ifreq ifr;
  if (impl_->interfaceIoctl(SIOCGIFHWADDR, name, ifr) != 0) return -1;
  SysNetInterfaceConfig c;
  c.name = name;
  c.description = name;
  memcpy(c.hwaddr, ifr.ifr_hwaddr.sa_data, sizeof(c.hwaddr));
  if (impl_->interfaceIoctl(SIOCGIFADDR, name, ifr) == 0) {
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    c.address = sin.sin_family == AF_INET ? sin.sin_addr.s_addr : 0;
  } else if (errno != EADDRNOTAVAIL) {  // EADDRNOTAVAIL: no IPv4 address
    return -1;
  }
  config = c;
  return 0;
}

int SysStatOs::netInterfaceStatGet(const std::string& name, SysNetInterfaceStat& stat) const {
  std::vector<NetDevRow> rows;
  if (impl_->readNetDev(rows) != 0) return -1;
  for (const NetDevRow& row : rows) {
    if (row.name != name) continue;
    if (!row.hasCounters) {
      errno = EINVAL;
      return -1;
    }
    stat.rxBytes = row.rxBytes;
    stat.txBytes = row.txBytes;
    return 0;
  }
  errno = ENODEV;
  return -1;
}
