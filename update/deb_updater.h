// The Debian-package updater of qrvn.update: the checks that decide whether
// a file is an update package of the product, and the installation through
// sudo, dpkg and apt-get.
//
// The checks work on a private copy of the package (see package_copy.h),
// and the installation installs that same copy. Every tool is run through
// PATH with the package path as one argument (see tool_run.h).
#ifndef QRVN_UPDATE_DEB_UPDATER_H
#define QRVN_UPDATE_DEB_UPDATER_H

#include "update/package_copy.h"

// One updater: whether it accepts a file, and how it installs it.
struct updater_entry {
  const char* name;
  // Non-zero when the updater accepts the file at path; it then leaves in
  // copy the private copy that it checked and that run is to install.
  // Refusals print their own message (if any) on standard error.
  int (*check)(const char* path, AutoPrivateCopy& copy);
  // Installs the file at path (the checked copy); the result becomes the
  // background process's exit status.
  int (*run)(const char* path);
};

// The updaters the program asks; exactly one row, {"dpkg", deb_check, deb_install}.
extern const updater_entry kUpdaters[];

// 1 when path names an acceptable package of the product: at least five
// characters ending in ".deb" (case-sensitive), copied privately into copy,
// and the copy passes deb_validate. Else 0; a wrong name is refused without
// a message, a copy that cannot be made with one.
int deb_check(const char* path, AutoPrivateCopy& copy);

// Password-less sudo for dpkg and apt-get, an intact archive, the maintainer
// domain in the Maintainer field and the package word in the Package field:
// 1 valid, 0 not. The tool and archive checks say why on standard error
// (the archive check with dpkg-deb's raw wait status); a package of another
// maintainer or without the package word is refused without a message.
int deb_validate(const char* path);

// The raw wait status of "sudo -n -l <tool>": 0 when the current user may
// run tool without a password.
int sudo_check_nopasswd(const char* tool);

// Installs path: "dpkg -i", "apt-get install -fqy", "dpkg --configure
// --pending", each through "sudo -E -n --" with DEBIAN_FRONTEND=noninteractive
// and DEBIAN_PRIORITY=critical, one after another whatever each outcome.
// Everything goes into a new log file "veyra-update-XXXXXXXXXX.log" in the
// working directory, which standard output and standard error then point to.
// Returns the raw wait status of the last step (of the run as a whole), or
// -1 when the log file cannot be created (nothing is installed then).
int deb_install(const char* path);

#endif  // QRVN_UPDATE_DEB_UPDATER_H
