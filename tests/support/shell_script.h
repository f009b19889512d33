// Runs a shell command line the way a camera's SSH server would (shell -c
// text), for tests that prove what a generated command does.
#ifndef QRVN_TESTS_SUPPORT_SHELL_SCRIPT_H
#define QRVN_TESTS_SUPPORT_SHELL_SCRIPT_H

#include <string>
#include <vector>

namespace qrvntest {

// The shells to try: /bin/sh, and BusyBox's ash (what the cameras run) when
// it is installed. Each is an argv prefix to which "-c", script are added.
std::vector<std::vector<std::string>> availableShells();

// Runs shell -c script in directory dir with standard output to stdoutPath
// (discarded when empty); the wait status, or -1. Killed after budgetMs.
int runShellScript(const std::vector<std::string>& shell, const std::string& script, const std::string& dir,
                   const std::string& stdoutPath = "", int budgetMs = 10000);

}  // namespace qrvntest

#endif  // QRVN_TESTS_SUPPORT_SHELL_SCRIPT_H
