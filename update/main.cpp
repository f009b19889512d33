// qrvn.update: installs an update package of the product in the background.
//
//   qrvn.update <updatefile>
//
// The foreground checks the file and reports a refusal with a message and an
// exit code the caller reads: 1 usage, 10 the file cannot be examined, 11 not
// a regular file, 12 no updater accepts it, 57 the background process cannot
// be created. Otherwise it starts the installation in a detached child (a
// session of its own, so it outlives the caller's terminal and process group)
// and exits 0 at once without waiting for it. The child's only record is the
// log file it creates in the working directory.
//
// The updater checks a private copy of the package and the child installs
// that copy and removes it at the end, so a file changed after the checks is
// never what gets installed.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update/deb_updater.h"
#include "update/update_settings.h"

namespace {

const int kExitUsage = 1;
const int kExitCannotStat = 10;
const int kExitNotRegular = 11;
const int kExitNoUpdater = 12;
const int kExitNoFork = 57;

// The background process: detach, install, clean up. Its exit status is read
// by nobody; 0 when the last step succeeded.
int runInBackground(const updater_entry& updater, AutoPrivateCopy& copy) {
  if (setsid() < 0) {
    int err = errno;
    printf("WARN: setsid() failed: (%d) - %s\n", err, strerror(err));
    fflush(stdout);
  }
  int status = updater.run(copy.path().c_str());
  copy.remove();
  return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("Quorvane %s v%s updater utility\n", kUpdateProduct, kUpdateVersion);
    printf("Usage: %s <updatefile>\n", argv[0] != nullptr ? argv[0] : "qrvn.update");
    return kExitUsage;
  }
  const char* path = argv[1];
  struct stat st;
  if (stat(path, &st) != 0) {
    int err = errno;
    fprintf(stderr, "ERROR: cannot stat file: %s: %s (%d)\n", path, strerror(err), err);
    return kExitCannotStat;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "ERROR: %s is not a regular file!\n", path);
    return kExitNotRegular;
  }
  const updater_entry& updater = kUpdaters[0];
  AutoPrivateCopy copy;
  if (updater.check(path, copy) == 0) {
    fprintf(stderr, "ERROR: no updater found for '%s'!\n", path);
    return kExitNoUpdater;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return kExitNoFork;
  if (pid > 0) {
    copy.release();  // the child installs it and removes it
    return 0;
  }
  return runInBackground(updater, copy);
}
