#include "update/package_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nvr/runtime/auto_fd.h"

namespace {

const char* const kDirTemplate = "veyra-update-pkg.XXXXXX";

std::string tempRoot() {
  const char* env = getenv("TMPDIR");
  if (env != nullptr && env[0] == '/') return env;
  return "/tmp";
}

// The last component of path (path is the name of a regular file, so it
// does not end in a slash).
std::string lastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies everything from in to out; 0 or -1 with errno set.
int copyBytes(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    const char* p = buf;
    while (n > 0) {
      ssize_t w = write(out, p, static_cast<size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -1;
      p += w;
      n -= w;
    }
  }
}

}  // namespace

int AutoPrivateCopy::create(const char* source) {
  remove();
  // O_NONBLOCK: a FIFO put in place of the file must not hang the open; it
  // is refused below. The flag has no effect on reading a regular file.
  AutoFd in(open(source, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) return -1;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  std::string name = lastComponent(source);
  std::string pattern = tempRoot() + "/" + kDirTemplate;
  if (mkdtemp(&pattern[0]) == nullptr) return -1;  // mkdtemp makes it 0700
  dir_ = pattern;
  path_ = dir_ + "/" + name;
  AutoFd out(open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int rc = out.get() < 0 ? -1 : copyBytes(in.get(), out.get());
  if (rc == 0 && out.close() != 0) rc = -1;
  if (rc != 0) {
    int err = errno;
    out.reset();
    remove();
    errno = err;
  }
  return rc;
}

void AutoPrivateCopy::remove() {
  if (!path_.empty()) unlink(path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
  release();
}

void AutoPrivateCopy::release() {
  path_.clear();
  dir_.clear();
}
