// The private copy of an update package that qrvn.update checks and installs.
//
// The checks run in the foreground and the installation later in a detached
// child, as root through sudo. Working on the caller's path would let anyone
// who can write that file (or its directory) swap it between the checks and
// the installation. The copy lives in a new directory of mode 0700 under
// $TMPDIR (when it is an absolute path) or /tmp, so only the caller (and
// root) can reach it; what was checked is what gets installed. Its path is
// absolute, so no tool can take it for an option.
#ifndef QRVN_UPDATE_PACKAGE_COPY_H
#define QRVN_UPDATE_PACKAGE_COPY_H

#include <string>

class AutoPrivateCopy {
 public:
  AutoPrivateCopy() = default;
  // Removes the copy and its directory unless release() was called.
  ~AutoPrivateCopy() { remove(); }
  AutoPrivateCopy(const AutoPrivateCopy&) = delete;
  AutoPrivateCopy& operator=(const AutoPrivateCopy&) = delete;

  // Copies the regular file at source (links followed) into a new private
  // directory, keeping its last path component, mode 0600. Refuses anything
  // but a regular file without blocking on it (a FIFO swapped in).
  // 0, or -1 with errno set and nothing left behind.
  int create(const char* source);
  // The copy's absolute path; empty before create() succeeded.
  const std::string& path() const { return path_; }
  // Removes the copy and its directory now.
  void remove();
  // Forgets the copy without removing it: another process owns it now.
  void release();

 private:
  std::string dir_;
  std::string path_;
};

#endif  // QRVN_UPDATE_PACKAGE_COPY_H
