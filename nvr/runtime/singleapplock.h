// An exclusive, process-wide lock file held for the life of an object, so
// that a second process of the same application can tell it is not alone.
#ifndef QRVN_NVR_SINGLEAPPLOCK_H
#define QRVN_NVR_SINGLEAPPLOCK_H

#include <string>

class SingleAppLock_impl;

class SingleAppLock {
 public:
  // Locks "/var/lock/QRVN.NVR.<name>.lock" (created 0644, a symbolic link is
  // not followed) without waiting. When the file cannot be opened or another
  // process holds the lock, reports fatally ("Another instance of
  // application is running") and stays unlocked.
  explicit SingleAppLock(const std::string& name);
  // When locked: releases the lock, closes and deletes the file.
  ~SingleAppLock();
  SingleAppLock(const SingleAppLock&) = delete;
  SingleAppLock& operator=(const SingleAppLock&) = delete;

  // True when construction took the lock.
  bool isLocked() const;
  // The lock file's path.
  const std::string& path() const;

 private:
  SingleAppLock_impl* const impl_;
};

#endif  // QRVN_NVR_SINGLEAPPLOCK_H
