#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <fstream>
#include <sstream>
#include <vector>

#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"

namespace qrvntest {

namespace {
const char* const kInsideEnv = "QRVN_TEST_IN_NAMESPACES";

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// Waits for pid within budgetMs; kills it (SIGKILL) when the budget runs out.
int waitChild(pid_t pid, int budgetMs) {
  Deadline deadline(budgetMs);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (deadline.expired()) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      fprintf(stderr, "child %d killed after %d ms\n", static_cast<int>(pid), budgetMs);
      return status;
    }
    sleepMs(2);
  }
}
}  // namespace

namespace {
// In a forked child: runs argv[0] (PATH searched); 127 when it cannot.
int execArgv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  return 127;
}
}  // namespace

int runProgramInChild(const std::vector<std::string>& argv, const std::string& stdoutPath, int budgetMs) {
  return runInChild([&] { return execArgv(argv); }, stdoutPath, budgetMs);
}

int runProgramOnTerminal(const std::vector<std::string>& argv, std::string& output, int budgetMs) {
  return runInChildOnTerminal([&] { return execArgv(argv); }, output, budgetMs);
}

std::vector<std::string> pidsNamed(const std::string& name) {
  std::vector<std::string> pids;
  for (const std::string& entry : listDir("/proc")) {
    if (entry[0] < '1' || entry[0] > '9') continue;
    if (readFile("/proc/" + entry + "/comm") != name + "\n") continue;
    // "<pid> (<comm>) <state> ...": a zombie has ended, only its parent has
    // not reaped it (an orphan's parent is the namespace's init, the test).
    const std::string stat = readFile("/proc/" + entry + "/stat");
    const size_t end = stat.rfind(") ");
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z') continue;
    pids.push_back(entry);
  }
  return pids;
}

int countProcesses(const std::string& name) { return static_cast<int>(pidsNamed(name).size()); }

int listenWithoutAccepting(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &size) != 0)
    return -1;
  return ntohs(address.sin_port);
}

std::vector<ProcTcpSocket> procTcpSockets() {
  // "sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ..."
  std::vector<ProcTcpSocket> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    ProcTcpSocket s{};
    int timeout = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> s.uid >> timeout >> s.inode))
      continue;
    s.localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    s.remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    s.state = std::stoi(state, nullptr, 16);
    s.rxQueue = static_cast<unsigned>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    sockets.push_back(s);
  }
  return sockets;
}

int acceptQueue(int port) {
  int found = -1;
  for (const ProcTcpSocket& s : procTcpSockets()) {
    if (s.state == kTcpListen && s.localPort == port) found = std::max(found, static_cast<int>(s.rxQueue));
  }
  return found;
}

char processState(const std::string& pid) {
  // "<pid> (<comm>) <state> ...": the comm may hold blanks and parentheses.
  const std::string stat = readFile("/proc/" + pid + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

long peakResidentKiB(const std::string& pid) {
  const std::string status = readFile("/proc/" + pid + "/status");
  const size_t at = status.find("\nVmHWM:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 7, nullptr, 10);
}

bool resetPeakResident(const std::string& pid) { return writeFile("/proc/" + pid + "/clear_refs", "5"); }

UmaskScope::UmaskScope(mode_t mask) : old_(umask(mask)) {}

UmaskScope::~UmaskScope() { umask(old_); }

int permissionsOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

::testing::AssertionResult waitUntil(const std::function<bool()>& pred, int budgetMs) {
  Deadline deadline(budgetMs);
  for (;;) {
    if (pred()) return ::testing::AssertionSuccess();
    if (deadline.expired()) break;
    sleepMs(2);
  }
  return ::testing::AssertionFailure() << "condition not met within " << budgetMs << " ms";
}

TempDir::TempDir() {
  char pattern[] = "/tmp/qrvntest.XXXXXX";
  const char* p = mkdtemp(pattern);
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  if (!path_.empty()) nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool runAsUser(uid_t uid, const std::function<void()>& body) {
  bool ran = false;
  // The raw system calls change this thread alone; the C library's wrappers
  // would change every thread of the process.
  std::thread user([&] {
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0)
      return;
    ran = true;
    body();
  });
  user.join();
  return ran;
}

bool readFileAsUser(uid_t uid, const std::string& path, std::string& content, std::string& reason) {
  content.clear();
  reason = "uid " + std::to_string(uid) + " could not be taken";
  runAsUser(uid, [&] {
    AutoFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      reason = strerror(errno);
      return;
    }
    reason.clear();
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd.get(), chunk, sizeof(chunk))) > 0) content.append(chunk, static_cast<size_t>(n));
    if (n < 0) reason = strerror(errno);
  });
  return reason.empty();
}

int runInChild(const std::function<int()>& body, const std::string& stdoutPath, int budgetMs) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!stdoutPath.empty()) {
      int fd = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
      close(fd);
    }
    int rc = body();
    fflush(stdout);
    _exit(rc);
  }
  return waitChild(pid, budgetMs);
}

int runInChildOnTerminal(const std::function<int()>& body, std::string& output, int budgetMs) {
  output.clear();
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  const char* slaveName = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  int slave = slaveName ? open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  struct termios raw;
  if (slave < 0 || tcgetattr(slave, &raw) != 0) {
    if (slave >= 0) close(slave);
    close(master);
    return -1;
  }
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, 1);
    int rc = body();
    fflush(stdout);
    _exit(rc);
  }
  close(slave);
  if (pid < 0) {
    close(master);
    return -1;
  }
  // The master reads until every holder of the slave has closed it (EIO),
  // or until the budget is spent.
  Deadline deadline(budgetMs);
  char buf[4096];
  for (;;) {
    struct pollfd pfd = {master, POLLIN, 0};
    int ready = poll(&pfd, 1, deadline.remainingMs());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = read(master, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(master);
  return waitChild(pid, deadline.remainingMs());
}

ChildProgram::~ChildProgram() {
  if (pid_ > 0 && status_ == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int ChildProgram::start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                        const std::string& consolePath, bool ownProcessGroup) {
  if (pid_ > 0) return -1;
  // Output buffered here would otherwise be written twice, by the child too.
  fflush(stdout);
  fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) return -1;
  if (pid_ == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int fd = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    if (ownProcessGroup) setpgid(0, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return 0;
}

int ChildProgram::waitExit(int budgetMs) {
  if (pid_ <= 0) return -1;
  waitUntil(
      [&] {
        int status = 0;
        if (status_ == -1 && waitpid(pid_, &status, WNOHANG) == pid_)
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        return status_ != -1;
      },
      budgetMs);
  return status_;
}

void ChildProgram::signal(int sig) {
  if (pid_ > 0 && status_ == -1) kill(pid_, sig);
}

bool ChildProgram::running() { return pid_ > 0 && waitExit(0) == -1; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return static_cast<bool>(out);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string selfDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

struct sockaddr_in ipv4Address(const char* ip, uint16_t port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

bool inPrivateNamespaces() { return getenv(kInsideEnv) != nullptr; }

int runInNamespaces(int budgetMs) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  // The child brings up loopback (with multicast routed on it) and then
  // execs the test binary for this one test.
  std::string script = std::string("ip link set lo up && ip link set lo multicast on && "
                                    "ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && exec \"$0\" \"$1\"");
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv(kInsideEnv, "1", 1);
    execlp("unshare", "unshare", "-n", "-p", "-f", "--mount-proc", "sh", "-c", script.c_str(), exe,
           filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = waitChild(pid, budgetMs);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace qrvntest
