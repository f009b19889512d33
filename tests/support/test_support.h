// Shared helpers of the test suites: bounded waiting, temporary directories,
// children for tests that change process-wide state, and private namespaces
// for tests that need fixed ports or kill processes by name.
#ifndef QRVN_TESTS_SUPPORT_TEST_SUPPORT_H
#define QRVN_TESTS_SUPPORT_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qrvntest {

// Polls pred until it holds or budgetMs (monotonic) have passed.
::testing::AssertionResult waitUntil(const std::function<bool()>& pred, int budgetMs);

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Fixture owning one TempDir.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir tmp_;
};

// Runs body in a forked child whose standard output goes to stdoutPath (when
// not empty) and returns the child's wait status. Use for code that changes
// process-wide state (logger settings, the terminate flag) or that crashes.
// The child is killed when it runs longer than budgetMs.
int runInChild(const std::function<int()>& body, const std::string& stdoutPath,
               int budgetMs = 30000);

// Runs body in a forked child whose standard output is a terminal (a new
// pseudo-terminal in raw mode, so no line end is rewritten) and returns the
// child's wait status; output receives all the child wrote there. The child
// is killed when it runs longer than budgetMs.
int runInChildOnTerminal(const std::function<int()>& body, std::string& output, int budgetMs = 30000);
// Runs the program argv[0] (found through PATH) with its arguments as
// runInChildOnTerminal does with a body.
int runProgramOnTerminal(const std::vector<std::string>& argv, std::string& output, int budgetMs = 30000);

// Runs the program argv[0] (found through PATH) with its arguments, as
// runInChild does with a body: standard output to stdoutPath, killed past
// budgetMs. The child's wait status (exit status 127 when it cannot start).
int runProgramInChild(const std::vector<std::string>& argv, const std::string& stdoutPath,
                      int budgetMs = 30000);

// A program run in the background (fork and exec), for tests of a whole
// program: it runs in dir with its standard output and error in a console
// file, its exit status is waited for within a budget, and one still running
// on destruction is killed (SIGKILL) and reaped.
class ChildProgram {
 public:
  ChildProgram() = default;
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Starts program with args in dir, its console in consolePath (truncated);
  // with ownProcessGroup, in a process group of its own so that a terminal's
  // Ctrl-C reaches only the test. The child exits 126 when it cannot enter
  // dir or open the console, 127 when the exec fails. 0, or -1 when fork
  // failed (or a program was started already).
  int start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
            const std::string& consolePath, bool ownProcessGroup = false);
  // The exit status once the program ended within budgetMs; -1 while it
  // runs (or was never started), -2 when a signal ended it.
  int waitExit(int budgetMs);
  // Sends sig while the program runs (never to a reaped pid).
  void signal(int sig);
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs body on a thread of its own whose credentials are uid (group uid, no
// supplementary groups), and waits for it: the sockets, files and threads it
// makes belong to uid, as if another user's program made them, while the
// rest of the process keeps its own. Needs root. False (body not run) when
// the credentials could not be taken.
bool runAsUser(uid_t uid, const std::function<void()>& body);
// Reads the whole file at path with uid's credentials (runAsUser): true with
// content, or false with reason the system's error text ("Permission
// denied") or why the credentials could not be taken.
bool readFileAsUser(uid_t uid, const std::string& path, std::string& content, std::string& reason);

// The pids of the live processes whose comm is name (zombies left out), and
// their number.
std::vector<std::string> pidsNamed(const std::string& name);
int countProcesses(const std::string& name);
// The state letter of process pid from /proc ('R', 'S', 'Z' for a zombie,
// ...); 0 when there is no such process (it ended and was reaped).
char processState(const std::string& pid);
// The peak resident set (VmHWM) of process pid in KiB; -1 when unreadable.
long peakResidentKiB(const std::string& pid);
// Sets the peak resident set of process pid back to its current resident
// set (clear_refs), so that the peak afterwards shows what grew since. False
// when the kernel refused.
bool resetPeakResident(const std::string& pid);

// Sets the process's file-creation mask for a scope, then restores the old
// one. Children forked meanwhile start with mask.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// The permission bits (07777) of path, links followed; -1 when it cannot be
// examined.
int permissionsOf(const std::string& path);

// A TCP port on 127.0.0.1 that takes connections and never serves them: it
// listens (backlog 16) and never accepts, so the kernel completes each
// connection and keeps it queued, and the peer waits for ever. fd receives
// the listening socket (closed when reset). The port, or -1.
int listenWithoutAccepting(int& fd);

// TCP states as /proc/net/tcp shows them.
const int kTcpEstablished = 1;
const int kTcpListen = 10;

// One row of /proc/net/tcp.
struct ProcTcpSocket {
  int localPort;
  int remotePort;
  int state;         // TCP state: kTcpEstablished, kTcpListen, ...
  unsigned rxQueue;  // for a listener: the connections waiting in its accept queue
  unsigned uid;
  unsigned long inode;
};
// The IPv4 TCP sockets of this network namespace, as /proc/net/tcp lists them.
std::vector<ProcTcpSocket> procTcpSockets();
// Connections waiting in the accept queue of the socket listening on port
// in this network namespace; -1 when none listens there.
int acceptQueue(int port);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes a whole file; false on failure.
bool writeFile(const std::string& path, const std::string& content);
// The names in a directory (without "." and ".."), sorted; empty when it
// cannot be read.
std::vector<std::string> listDir(const std::string& dir);
// The directory of the running test executable.
std::string selfDir();
// Runs a shell command line (sh -c) and returns its standard output.
std::string commandOutput(const std::string& command);
// The IPv4 socket address of a dotted ip and a port.
struct sockaddr_in ipv4Address(const char* ip, uint16_t port);

// True inside the private namespaces that runInNamespaces() creates.
bool inPrivateNamespaces();
// Re-runs the current test in fresh network, pid and mount namespaces
// (unshare -n -p -f --mount-proc) with loopback up and multicast routed on it,
// and returns the child's exit status (0 = the test passed there).
int runInNamespaces(int budgetMs = 240000);

// The set-up of a fixture whose camera (anything with int start(std::string&
// err)) runs inside the test's private namespaces: outside them nothing is
// started (the body re-runs itself inside) and false comes back; inside, the
// camera starts, or the test fails fatally and false comes back.
template <typename Camera>
bool startCameraInNamespaces(Camera& camera) {
  if (!inPrivateNamespaces()) return false;
  std::string err;
  if (camera.start(err) == 0) return true;
  [&] { FAIL() << "the camera did not start: " << err; }();
  return false;
}

}  // namespace qrvntest

// Put first in a test body that needs its own namespaces: outside them, the
// test re-runs itself inside and reports that run's outcome.
#define QRVN_IN_PRIVATE_NAMESPACES()                                   \
  do {                                                                 \
    if (!::qrvntest::inPrivateNamespaces()) {                          \
      ASSERT_EQ(0, ::qrvntest::runInNamespaces()) << "namespaced run"; \
      return;                                                          \
    }                                                                  \
  } while (0)

#endif  // QRVN_TESTS_SUPPORT_TEST_SUPPORT_H
