// A POSIX record lock belongs to the process, so this guards against a second
// process, not against threads of this one. A process that dies without the
// destructor loses the lock to the kernel and leaves an empty file behind,
// which the next process simply locks again.
#include "nvr/runtime/singleapplock.h"

#include <fcntl.h>
#include <unistd.h>

#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"

class SingleAppLock_impl {
 public:
  explicit SingleAppLock_impl(const std::string& name);
  ~SingleAppLock_impl();

  std::string path_;
  bool locked_ = false;
  struct flock lock_ = {};
  AutoFd fd_;
};

SingleAppLock_impl::SingleAppLock_impl(const std::string& name)
    : path_("/var/lock/QRVN.NVR." + name + ".lock") {
  lock_.l_type = F_WRLCK;
  lock_.l_whence = SEEK_SET;
  lock_.l_start = 0;
  lock_.l_len = 0;  // the whole file, however long it grows
  lock_.l_pid = getpid();
  // O_NOFOLLOW: a link planted at the path must not make us create or
  // truncate a file elsewhere; O_CLOEXEC: children must not keep it open.
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd_.get() < 0) {
    LOG_FATAL("Another instance of application is running, " << fd_.get());
    return;
  }
  if (::fcntl(fd_.get(), F_SETLK, &lock_) != 0) {
    LOG_FATAL("Another instance of application is running");
    return;
  }
  locked_ = true;
}

SingleAppLock_impl::~SingleAppLock_impl() {
  if (!locked_) return;  // a refused lock's descriptor just closes
  lock_.l_type = F_UNLCK;
  ::fcntl(fd_.get(), F_SETLK, &lock_);
  fd_.reset();
  ::unlink(path_.c_str());
}

SingleAppLock::SingleAppLock(const std::string& name) : impl_(new SingleAppLock_impl(name)) {}

SingleAppLock::~SingleAppLock() { delete impl_; }

bool SingleAppLock::isLocked() const { return impl_->locked_; }

const std::string& SingleAppLock::path() const { return impl_->path_; }
