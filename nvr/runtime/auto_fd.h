// A file descriptor owned by a scope: closed on destruction. Closing is a
// plain close(2), so it may also be used inside a signal handler.
#ifndef QRVN_NVR_AUTO_FD_H
#define QRVN_NVR_AUTO_FD_H

#include <unistd.h>

class AutoFd {
 public:
  explicit AutoFd(int fd = -1) : fd_(fd) {}
  ~AutoFd() { reset(); }
  AutoFd(const AutoFd&) = delete;
  AutoFd& operator=(const AutoFd&) = delete;

  // The descriptor, -1 when none is held.
  int get() const { return fd_; }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the held descriptor and reports close's result (0 when none).
  int close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

#endif  // QRVN_NVR_AUTO_FD_H
