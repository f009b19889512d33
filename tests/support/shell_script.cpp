#include "tests/support/shell_script.h"

#include <unistd.h>

#include "tests/support/test_support.h"

namespace qrvntest {

std::vector<std::vector<std::string>> availableShells() {
  std::vector<std::vector<std::string>> shells{{"/bin/sh"}};
  if (access("/bin/busybox", X_OK) == 0) shells.push_back({"/bin/busybox", "sh"});
  return shells;
}

int runShellScript(const std::vector<std::string>& shell, const std::string& script, const std::string& dir,
                   const std::string& stdoutPath, int budgetMs) {
  return runInChild(
      [&]() -> int {
        if (chdir(dir.c_str()) != 0) return 126;
        std::vector<char*> argv;
        for (const std::string& word : shell) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(const_cast<char*>("-c"));
        argv.push_back(const_cast<char*>(script.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        return 127;
      },
      stdoutPath.empty() ? "/dev/null" : stdoutPath, budgetMs);
}

}  // namespace qrvntest
