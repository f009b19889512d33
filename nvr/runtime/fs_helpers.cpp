#include "nvr/runtime/fs_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// A folder this process makes gets exactly kMkdirDeepMode, whatever the
// umask: the mkdir's mode can only be narrowed by it, and the fchmod then
// sets the rest. The fchmod goes through a descriptor that follows no link,
// so a link swapped in after the mkdir changes nothing. Folders that exist
// already are left as they are.
void makeIfMissing(const std::string& dir) {
  if (dir.empty()) return;  // the root part of an absolute path
  if (::access(dir.c_str(), F_OK) == 0 || ::mkdir(dir.c_str(), kMkdirDeepMode) != 0) return;
  AutoFd made(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.get() >= 0) ::fchmod(made.get(), kMkdirDeepMode);
}

// Opens path for writing without waiting and without emptying it: created
// new (created true) or an existing file opened as it is. The open never
// waits: a FIFO nobody reads fails at once, and one somebody reads is
// opened but then refused by the caller, as is a device. Symbolic links are
// followed, as any path the caller names. The descriptor, or -1 with errno
// set.
int openForWriting(const std::string& path, int mode, bool& created) {
  created = false;
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A file removed between the two opens is simply created on the next try.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::open(path.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return -1;
}

// Whether the open descriptor fd is a regular file, its status in st;
// false with reason set ("not a regular file" or the system's error text).
bool isRegularFile(int fd, struct stat& st, std::string& reason) {
  if (::fstat(fd, &st) != 0) {
    reason = strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    return false;
  }
  return true;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

const uint32_t kBmpHeaderBytes = 54;
const uint32_t kBmpPixelsPerMetre = 3780;

}  // namespace

int mkdirDeep(const std::string& path, std::string& normalised, bool backslash) {
  if (path.size() > kMkdirDeepMaxPath) {
    LOG_ERROR("Path too long");
    return -1;
  }
  // unixPath is what gets created; result is the text handed back.
  std::string unixPath;
  for (size_t i = 0; i < path.size(); ++i) {
    if (!isSeparator(path[i])) {
      unixPath.push_back(path[i]);
    } else if (i == 0 || !isSeparator(path[i - 1])) {
      unixPath.push_back('/');
    }
  }
  if (!unixPath.empty() && unixPath.back() == '/') unixPath.pop_back();
  for (size_t i = 0; i < unixPath.size(); ++i) {
    if (unixPath[i] == '/') makeIfMissing(unixPath.substr(0, i));
  }
  makeIfMissing(unixPath);
  if (backslash) {
    for (char& c : unixPath) {
      if (c == '/') c = '\\';
    }
  }
  normalised = unixPath;
  return 0;
}

int isSameFilesystem(const std::string& path1, const std::string& path2, bool& same) {
  same = true;
  struct stat st1;
  struct stat st2;
  const std::string* paths[2] = {&path1, &path2};
  struct stat* stats[2] = {&st1, &st2};
  for (int i = 0; i < 2; ++i) {
    int res = ::stat(paths[i]->c_str(), stats[i]);
    if (res != 0) {
      int err = errno;
      char buf[128];
      LOG_ERROR("Failed to stat " << *paths[i] << ": " << res << ", "
                                  << strerror_r(err, buf, sizeof(buf)));
      return -1;
    }
  }
  same = st1.st_dev == st2.st_dev;
  return 0;
}

int writeGreyBmp(const char* path, const std::vector<uint8_t>& pixels, int width, int height) {
  if (width < 0 || height < 0 ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > pixels.size()) {
    LOG_ERROR("Invalid bitmap size " << width << "x" << height << " for " << pixels.size()
                                     << " pixels, file=" << (path ? path : ""));
    return -1;
  }
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  const size_t padding = w % 4;  // pads each 3 * w byte row to a multiple of 4
  const uint64_t fileSize = kBmpHeaderBytes + h * (3 * w + padding);
  if (fileSize > 0xffffffffull) {
    LOG_ERROR("Invalid bitmap size " << width << "x" << height << ", file=" << path);
    return -1;
  }
  std::string file;
  file.reserve(fileSize);
  file += "BM";
  put32(file, static_cast<uint32_t>(fileSize));
  put16(file, 0);
  put16(file, 0);
  put32(file, kBmpHeaderBytes);
  put32(file, 40);
  put32(file, static_cast<uint32_t>(width));
  put32(file, static_cast<uint32_t>(height));  // positive: rows stored bottom-up
  put16(file, 1);
  put16(file, 24);
  put32(file, 0);
  put32(file, 0);
  put32(file, kBmpPixelsPerMetre);
  put32(file, kBmpPixelsPerMetre);
  put32(file, 0);
  put32(file, 0);
  for (size_t row = h; row-- > 0;) {
    for (size_t col = 0; col < w; ++col) file.append(3, static_cast<char>(pixels[row * w + col]));
    file.append(padding, '\0');
  }

  bool opened = false;
  std::string reason;
  if (writeWholeFile(path ? path : "", file.data(), file.size(), 0644, opened, reason) != 0) {
    if (opened) {
      LOG_ERROR("Failed to write a file=" << path);
    } else {
      LOG_ERROR("Failed to open a file=" << (path ? path : ""));
    }
    return -1;
  }
  return 0;
}

int readRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& data, bool& opened,
                    std::string& reason) {
  data.clear();
  opened = false;
  reason.clear();
  AutoFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    reason = strerror(errno);
    return -1;
  }
  opened = true;
  struct stat st;
  if (!isRegularFile(fd.get(), st, reason)) return -1;
  const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    reason = tooLarge;
    return -1;
  }
  data.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reason = strerror(errno);
    if (n > 0 && data.size() + static_cast<size_t>(n) > maxBytes) reason = tooLarge;  // grew since the stat
    if (!reason.empty()) {
      data.clear();
      return -1;
    }
    if (n == 0) return 0;
    data.insert(data.end(), chunk, chunk + n);
  }
}

namespace {

// The whole-file write of both public writers. With exactMode a new file
// gets exactly mode and an existing one is narrowed to it; without, the
// permissions are what the open's mode less the umask made of a new file,
// and an existing file's are left as they are.
int writeWhole(const std::string& path, const void* data, size_t size, int mode, bool exactMode, bool& opened,
               std::string& reason) {
  opened = false;
  reason.clear();
  bool created = false;
  AutoFd fd(openForWriting(path, mode, created));
  if (fd.get() < 0) {
    reason = strerror(errno);
    return -1;
  }
  opened = true;
  // Only a regular file is written: a FIFO or a device would take the bytes
  // elsewhere or hold the writer. It is emptied only once known to be a
  // regular file. The writes are then the ordinary blocking ones.
  struct stat st;
  if (!isRegularFile(fd.get(), st, reason)) return -1;
  const mode_t current = st.st_mode & 07777;
  const mode_t wanted = !exactMode ? current : created ? static_cast<mode_t>(mode) : current & mode;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if ((wanted != current && ::fchmod(fd.get(), wanted) != 0) || (!created && ::ftruncate(fd.get(), 0) != 0) ||
      flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    reason = strerror(errno);
    return -1;
  }
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd.get(), bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = n == 0 ? strerror(EIO) : strerror(errno);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (fd.close() != 0) {
    reason = strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace

int writeWholeFile(const std::string& path, const void* data, size_t size, int mode, bool& opened,
                   std::string& reason) {
  return writeWhole(path, data, size, mode, true, opened, reason);
}

int writeWholeFileUmasked(const std::string& path, const void* data, size_t size, bool& opened,
                          std::string& reason) {
  return writeWhole(path, data, size, 0666, false, opened, reason);
}
