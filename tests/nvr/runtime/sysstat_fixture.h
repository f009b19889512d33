// A fake root for the host-statistics tests: /proc and /sys files written
// into a temporary directory that SysStatOs and TPXSysInfo read instead of
// the real ones.
#ifndef QRVN_TESTS_NVR_SYSSTAT_FIXTURE_H
#define QRVN_TESTS_NVR_SYSSTAT_FIXTURE_H

#include <sys/stat.h>

#include <string>

#include "tests/support/test_support.h"

namespace qrvntest {

class FakeRoot {
 public:
  const std::string& path() const { return dir_.path(); }
  // Writes relPath (such as "/proc/stat") below the root, making its
  // directories; false on failure.
  bool put(const std::string& relPath, const std::string& content) const {
    for (size_t slash = relPath.find('/', 1); slash != std::string::npos;
         slash = relPath.find('/', slash + 1)) {
      mkdir((dir_.path() + relPath.substr(0, slash)).c_str(), 0755);
    }
    return writeFile(dir_.path() + relPath, content);
  }

 private:
  TempDir dir_;
};

// A /proc/net/dev text with one row per {name, rx bytes, tx bytes}.
struct NetDevRowText {
  const char* name;
  unsigned long long rx;
  unsigned long long tx;
};
inline std::string netDevText(std::initializer_list<NetDevRowText> rows) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  for (const NetDevRowText& r : rows) {
    text += std::string(r.name) + ": " + std::to_string(r.rx) + " 7 0 0 0 0 0 0 " +
            std::to_string(r.tx) + " 9 0 0 0 0 0 0\n";
  }
  return text;
}

}  // namespace qrvntest

#endif  // QRVN_TESTS_NVR_SYSSTAT_FIXTURE_H
