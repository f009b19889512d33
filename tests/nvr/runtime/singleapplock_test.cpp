// SingleAppLock: one holder per name across processes, file mode, links.
#include "nvr/runtime/singleapplock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nvr/runtime/common.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::readFile;
using qrvntest::runInChild;

std::string uniqueName(const char* tag) {
  return std::string("test-") + tag + "-" + std::to_string(getpid());
}

class SingleAppLockTest : public qrvntest::TempDirTest {};

TEST_F(SingleAppLockTest, HeldUntilDestroyedAndRefusedToAnotherProcess) {
  const std::string name = uniqueName("held");
  std::string lockPath;
  {
    SingleAppLock lock(name);
    ASSERT_TRUE(lock.isLocked());
    lockPath = lock.path();
    EXPECT_EQ("/var/lock/QRVN.NVR." + name + ".lock", lockPath);
    struct stat st;
    ASSERT_EQ(0, lstat(lockPath.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_mode & 0133) << std::oct << st.st_mode;  // no execute, no group/other write

    std::string out = tmp_.file("second");
    int status = runInChild(
        [&] {
          SingleAppLock second(name);
          return (!second.isLocked() && isTerminateSignaled()) ? 0 : 1;
        },
        out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::string log = readFile(out);
    EXPECT_NE(std::string::npos,
              log.find(" in nvr/singleapplock:"))
        << log;
    EXPECT_NE(std::string::npos,
              log.find(" Another instance of application is running ALL THREADS SIGNALED TO TERMINATE\n"))
        << log;
    // The refused process must not have removed the holder's file.
    EXPECT_EQ(0, access(lockPath.c_str(), F_OK));
  }
  EXPECT_NE(0, access(lockPath.c_str(), F_OK));

  // Free again: another process takes it.
  int status = runInChild([&] { return SingleAppLock(name).isLocked() ? 0 : 1; }, "");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(SingleAppLockTest, StaleFileOfADeadProcessIsTakenOver) {
  const std::string name = uniqueName("stale");
  int status = runInChild(
      [&] {
        new SingleAppLock(name);  // never destroyed: the process leaves holding it
        return 0;
      },
      "");
  ASSERT_TRUE(WIFEXITED(status));
  SingleAppLock lock(name);
  EXPECT_TRUE(lock.isLocked());
}

TEST_F(SingleAppLockTest, DoesNotFollowALinkAtThePath) {
  const std::string name = uniqueName("link");
  const std::string lockPath = "/var/lock/QRVN.NVR." + name + ".lock";
  const std::string target = tmp_.file("victim");
  ASSERT_TRUE(qrvntest::writeFile(target, "precious"));
  ASSERT_EQ(0, symlink(target.c_str(), lockPath.c_str()));
  std::string out = tmp_.file("out");
  int status = runInChild(
      [&] {
        SingleAppLock lock(name);
        return lock.isLocked() ? 1 : 0;
      },
      out);
  unlink(lockPath.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos,
            readFile(out).find("Another instance of application is running, -1 ALL THREADS SIGNALED"))
      << readFile(out);
  EXPECT_EQ("precious", readFile(target));
}

}  // namespace
