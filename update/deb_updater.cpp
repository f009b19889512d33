#include "update/deb_updater.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nvr/runtime/auto_fd.h"
#include "update/tool_run.h"
#include "update/update_settings.h"

const updater_entry kUpdaters[] = {
    {"dpkg", deb_check, deb_install},
};

namespace {

const char* const kDebSuffix = ".deb";
const size_t kMinPathLength = 5;
const int kLogAttempts = 100;

void printValidityError() {
  int err = errno;
  fprintf(stderr, "ERROR: Failed checking package validity: %d - %s\n", err, strerror(err));
}

// Reads one control field of the package with dpkg-deb -f. 0 with the first
// line of the answer; 1 when the tool ran but gave no line or failed; -1
// when it could not be started (errno set).
int readControlField(const char* path, const char* field, std::string& value) {
  bool gotLine = false;
  int status = -1;
  if (runToolFirstLine({"dpkg-deb", "-f", path, field}, value, gotLine, status) != 0) return -1;
  return gotLine && status == 0 ? 0 : 1;
}

// The whole of text to fd; 0 or -1.
int writeText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Creates a new file from the log template in the working directory, each X
// replaced by a random letter or digit, and opens it (mode 0600). Done here
// rather than by mkstemp, which fills only six X, and in one step with
// O_EXCL, so no name is ever opened twice. The descriptor, or -1.
int createLogFile() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string pattern = kLogTemplate;
  for (int attempt = 0; attempt < kLogAttempts; ++attempt) {
    std::string name = pattern;
    unsigned char random[64];
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) return -1;
    size_t used = 0;
    for (char& c : name) {
      if (c == 'X' && used < sizeof(random)) c = kAlphabet[random[used++] % (sizeof(kAlphabet) - 1)];
    }
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Creates the log file and points standard output and standard error at it
// (standard input at /dev/null), so that nothing of the caller's terminal or
// pipes is held by the installation. 0 or -1.
int openInstallLog() {
  AutoFd log(createLogFile());
  if (log.get() < 0) return -1;
  AutoFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return -1;
  fflush(nullptr);
  if (dup2(devNull.get(), 0) < 0 || dup2(log.get(), 1) < 0 || dup2(log.get(), 2) < 0) return -1;
  return 0;
}

}  // namespace

int sudo_check_nopasswd(const char* tool) {
  return runTool({"sudo", "-n", "-l", tool}, -1, -1);
}

int deb_validate(const char* path) {
  if (sudo_check_nopasswd("dpkg") != 0 || sudo_check_nopasswd("apt-get") != 0) {
    fprintf(stderr, "ERROR: Passwordless sudo access to dpkg and apt-get for user (uid=%d) is REQUIRED!\n",
            static_cast<int>(getuid()));
    return 0;
  }
  int status = runTool({"dpkg-deb", "-c", path}, -1, -1);
  if (status != 0) {
    // The raw wait status (512 for dpkg-deb's exit code 2) is the fixed
    // content of this message; callers match on it.
    fprintf(stderr, "ERROR: Failed checking package integrity: %d\n", status);
    return 0;
  }
  std::string maintainer;
  int rc = readControlField(path, "Maintainer", maintainer);
  if (rc < 0) {
    printValidityError();
    return 0;
  }
  // A package of another maker, or without a readable Maintainer field, is
  // refused without a word of its own: the caller sees only "no updater
  // found".
  if (rc != 0 || maintainer.find(kMaintainerDomain) == std::string::npos) return 0;
  std::string package;
  if (readControlField(path, "Package", package) != 0) {
    printValidityError();
    return 0;
  }
  return package.find(kPackageWord) != std::string::npos ? 1 : 0;
}

int deb_check(const char* path, AutoPrivateCopy& copy) {
  if (path == nullptr) return 0;
  size_t length = strlen(path);
  size_t suffixLength = strlen(kDebSuffix);
  // A name that is not "<name>.deb" is refused silently, like the package
  // checks below.
  if (length < kMinPathLength || strcmp(path + length - suffixLength, kDebSuffix) != 0) return 0;
  if (copy.create(path) != 0) {
    int err = errno;
    fprintf(stderr, "ERROR: cannot copy package: %s: %s (%d)\n", path, strerror(err), err);
    return 0;
  }
  return deb_validate(copy.path().c_str());
}

int deb_install(const char* path) {
  // Replacing earlier values: a caller's "readline" frontend would wait
  // for answers nobody can give.
  setenv("DEBIAN_FRONTEND", "noninteractive", 1);
  setenv("DEBIAN_PRIORITY", "critical", 1);
  if (openInstallLog() != 0) return -1;
  std::string date;
  bool gotLine = false;
  int dateStatus = 0;
  runToolFirstLine({"date"}, date, gotLine, dateStatus);
  writeText(1, "Starting update at " + date + " ...\n");
  const std::vector<std::vector<std::string>> steps = {
      {"sudo", "-E", "-n", "--", "dpkg", "-i", path},
      {"sudo", "-E", "-n", "--", "apt-get", "install", "-fqy"},
      {"sudo", "-E", "-n", "--", "dpkg", "--configure", "--pending"},
  };
  int status = 0;
  for (const std::vector<std::string>& step : steps) status = runTool(step, 1, 2);
  return status;
}
