#include "tests/sim/sim_camera.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "nvr/runtime/common.h"
#include "tests/support/test_support.h"

#ifndef QRVN_SIM_CAMERA_BIN_DIR
#error "QRVN_SIM_CAMERA_BIN_DIR must name tests/sim/camera_bin"
#endif

namespace qrvnsim {

const char* const SimCamera::kCommandLog = "/var/log/sim_commands.log";

namespace {

const char* const kNamespaceEnv = "QRVN_TEST_IN_NAMESPACES";
const char* const kBase = "/srv/qrvn-sim";
const char* const kSshd = "/usr/sbin/sshd";
const uid_t kFirstUid = 61000;
const char kRecordEnd[] = "\x1e\n";  // ends every command in the command log

// Busybox applets linked into the camera's /bin; scripts of camera_bin
// replace any of them.
const char* const kApplets[] = {
    "cat",   "grep",    "sed",   "cp",     "rm",    "mv",     "head",   "tail",  "sleep",
    "killall", "ls",    "mkdir", "touch",  "wc",    "tr",     "cut",    "awk",   "sort",
    "uniq",  "date",    "ps",    "md5sum", "sha256sum", "uname", "ln",   "chmod", "dd",
    "find",  "xargs",   "basename", "dirname", "tee", "sync", "stat",   "expr",  "seq",
    "id",    "true",    "false", "env",    "rmdir", "diff",   "cmp",    "od",    "hexdump"};

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

// Runs argv (argv[0] an absolute path) and collects its standard output;
// the exit code, or -1 when it could not run.
int runProgram(const std::vector<std::string>& argv, std::string& out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(fds[1], 1);
    dup2(devnull, 2);
    close(fds[0]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool spill(const std::string& path, const std::string& content, int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  fchmod(fd, static_cast<mode_t>(mode));
  return close(fd) == 0;
}

// mkdir -p with root ownership and mode 0755 for every directory it makes.
bool makeDirs(const std::string& path) {
  std::string sofar;
  for (const std::string& part : splitString(path, "/")) {
    sofar += "/" + part;
    if (mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Copies a host file to dst, following symlinks; keeps the executable bit.
bool copyHostFile(const std::string& src, const std::string& dst) {
  struct stat st;
  if (stat(src.c_str(), &st) != 0) return false;
  if (!makeDirs(parentOf(dst))) return false;
  return spill(dst, qrvntest::readFile(src), static_cast<int>(st.st_mode & 0777));
}

// Copies a dynamically linked program and the libraries it needs to the
// same paths under root. The dynamic loader lists them itself (ldd's own
// output, without ldd's shell script and its checks, which cost several
// programs' starts per camera); ldd where this loader is missing.
bool copyProgram(const std::string& program, const std::string& root) {
  if (!copyHostFile(program, root + program)) return false;
  static const char* const kLoader = "/lib64/ld-linux-x86-64.so.2";
  std::vector<std::string> list = {"/usr/bin/ldd", program};
  if (access(kLoader, X_OK) == 0) list = {kLoader, "--list", program};
  std::string out;
  if (runProgram(list, out) != 0) return true;  // static
  for (const std::string& line : splitString(out, "\n")) {
    std::vector<std::string> words = splitString(line, " \t");
    for (const std::string& w : words) {
      if (!w.empty() && w[0] == '/') {
        if (!copyHostFile(w, root + w)) return false;
        break;
      }
    }
  }
  return true;
}

// Process-wide set-up inside the private mount namespace: a tmpfs over /srv
// for the root-owned chroots, sshd's privilege-separation directory, and
// private copies of /etc/passwd and /etc/shadow that can take camera users.
int prepareNamespace(std::string& err) {
  static bool done = false;
  static std::string failure;
  if (done) {
    err = failure;
    return failure.empty() ? 0 : -1;
  }
  done = true;
  if (getenv(kNamespaceEnv) == nullptr) {
    failure = "the simulated camera needs a private mount namespace (QRVN_IN_PRIVATE_NAMESPACES)";
  } else if (!makeDirs("/srv") || mount("qrvnsim", "/srv", "tmpfs", 0, "mode=0755") != 0) {
    failure = errnoText("mount tmpfs on /srv");
  } else if (!makeDirs("/run/sshd") || !makeDirs(std::string(kBase) + "/etc")) {
    failure = errnoText("mkdir");
  } else {
    for (const char* file : {"/etc/passwd", "/etc/shadow"}) {
      std::string copy = std::string(kBase) + file;
      if (!copyHostFile(file, copy) || chmod(copy.c_str(), strcmp(file, "/etc/shadow") ? 0644 : 0640) != 0 ||
          mount(copy.c_str(), file, nullptr, MS_BIND, nullptr) != 0) {
        failure = errnoText(std::string("private copy of ") + file);
        break;
      }
    }
  }
  err = failure;
  return failure.empty() ? 0 : -1;
}

// Adds user to the private passwd/shadow copies (or resets its password when
// it exists) and returns its uid; -1 on failure.
int ensureUser(const std::string& user, const std::string& password, std::string& err) {
  const char* hashed = crypt(password.c_str(), "$6$qrvnsimcamera$");
  std::string hash = hashed ? hashed : "";
  if (hash.empty() || hash[0] == '*') {
    err = "crypt failed";
    return -1;
  }
  std::string shadowLine = user + ":" + hash + ":19000:0:99999:7:::";
  std::string shadow = qrvntest::readFile("/etc/shadow");
  std::string kept;
  for (const std::string& line : splitString(shadow, "\n")) {
    if (line.compare(0, user.size() + 1, user + ":") != 0) kept += line + "\n";
  }
  if (!spill("/etc/shadow", kept + shadowLine + "\n", 0640)) {
    err = errnoText("write /etc/shadow");
    return -1;
  }
  if (struct passwd* pw = getpwnam(user.c_str())) return static_cast<int>(pw->pw_uid);
  uid_t uid = kFirstUid;
  while (getpwuid(uid) != nullptr) ++uid;
  std::string line = user + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::/:/bin/sh\n";
  if (!spill("/etc/passwd", qrvntest::readFile("/etc/passwd") + line, 0644)) {
    err = errnoText("write /etc/passwd");
    return -1;
  }
  return static_cast<int>(uid);
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Connects to port on loopback: 0 when it succeeds, else the errno
// (ECONNREFUSED: nothing listens; EINPROGRESS after 500 ms, so that a full
// accept queue does not hold the caller for the SYN retries).
int connectResult(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  struct timeval limit = {0, 500000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
  close(fd);
  return result;
}

bool accepts(int port) { return connectResult(port) == 0; }

struct ProcInfo {
  pid_t ppid;
  char state;
  std::string root;
};

std::map<pid_t, ProcInfo> scanProcesses() {
  std::map<pid_t, ProcInfo> procs;
  DIR* dir = opendir("/proc");
  if (!dir) return procs;
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string stat = qrvntest::readFile(base + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 > stat.size()) continue;
    ProcInfo info;
    info.state = stat[paren + 2];
    info.ppid = static_cast<pid_t>(atol(stat.c_str() + paren + 4));
    char link[4096];
    ssize_t n = readlink((base + "/root").c_str(), link, sizeof(link) - 1);
    if (n > 0) info.root.assign(link, static_cast<size_t>(n));
    procs[static_cast<pid_t>(pid)] = info;
  }
  closedir(dir);
  return procs;
}

}  // namespace

SimCamera::SimCamera(const SimCameraOptions& options)
    : options_(options), host_("127.0.0.1"), uid_(0), gid_(0), port_(-1), pid_(-1), built_(false) {
  static int counter = 0;
  dir_ = std::string(kBase) + "/" + options_.name + "-" + std::to_string(++counter);
  root_ = dir_ + "/root";
}

SimCamera::~SimCamera() { stop(); }

std::string SimCamera::hostKeyPath() const { return dir_ + "/ssh_host_ed25519_key"; }

std::string SimCamera::hostPath(const std::string& cameraPath) const {
  return root_ + (cameraPath.empty() || cameraPath[0] != '/' ? "/" : "") + cameraPath;
}

int SimCamera::buildTree(std::string& err) {
  if (prepareNamespace(err) != 0) return -1;
  int uid = ensureUser(options_.user, options_.password, err);
  if (uid < 0) return -1;
  uid_ = static_cast<uid_t>(uid);
  gid_ = static_cast<gid_t>(uid);
  if (!makeDirs(root_ + "/bin") || !makeDirs(root_ + "/etc/sim") || !makeDirs(root_ + "/var/log") ||
      !makeDirs(root_ + "/dev") || !makeDirs(root_ + "/usr/bin")) {
    err = errnoText("mkdir " + root_);
    return -1;
  }
  std::string out;
  if (runProgram({"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", options_.name, "-f",
                  hostKeyPath()},
                 out) != 0) {
    err = "ssh-keygen failed";
    return -1;
  }
  if (!copyProgram("/usr/bin/dash", root_) || !copyProgram("/usr/bin/scp", root_) ||
      !copyHostFile("/usr/bin/busybox", root_ + "/bin/busybox")) {
    err = errnoText("copying programs into " + root_);
    return -1;
  }
  if (!copyHostFile(root_ + "/usr/bin/dash", root_ + "/bin/dash")) {
    err = errnoText("copying dash");
    return -1;
  }
  // Programs the camera keeps in /sbin ("/sbin/fwupdate") are the stand-ins.
  if (symlink("bin", (root_ + "/sbin").c_str()) != 0) {
    err = errnoText("symlink /sbin");
    return -1;
  }
  for (const char* applet : kApplets) {
    if (symlink("busybox", (root_ + "/bin/" + applet).c_str()) != 0) {
      err = errnoText(std::string("symlink ") + applet);
      return -1;
    }
  }
  std::string u = std::to_string(uid_);
  std::string g = std::to_string(gid_);
  bool ok = spill(root_ + "/etc/passwd",
                  "root:x:0:0:root:/:/bin/sh\n" + options_.user + ":x:" + u + ":" + g + "::/:/bin/sh\n",
                  0644) &&
            spill(root_ + "/etc/group", "root:x:0:\n" + options_.user + ":x:" + g + ":\n", 0644);
  if (!ok) {
    err = errnoText("camera /etc");
    return -1;
  }
  // Character devices the camera's tools expect: null, zero, full, urandom.
  const struct {
    const char* name;
    unsigned minor;
  } devices[] = {{"null", 3}, {"zero", 5}, {"full", 7}, {"urandom", 9}};
  for (const auto& d : devices) {
    std::string node = root_ + "/dev/" + d.name;
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, d.minor)) != 0 || chmod(node.c_str(), 0666) != 0) {
      err = errnoText("mknod " + node);
      return -1;
    }
  }
  // The camera user owns /tmp (so SFTP can rename files the tests wrote) and
  // the command log.
  if (mkdir((root_ + "/tmp").c_str(), 0755) != 0 || chown((root_ + "/tmp").c_str(), uid_, gid_) != 0 ||
      !writeFile(kCommandLog, "", 0644, true)) {
    err = errnoText("camera /tmp");
    return -1;
  }
  if (!spill(askpassPath(), "#!/bin/sh\nprintf '%s\\n' '" + options_.password + "'\n", 0755)) {
    err = errnoText("write " + askpassPath());
    return -1;
  }
  DIR* dir = opendir(QRVN_SIM_CAMERA_BIN_DIR);
  if (!dir) {
    err = errnoText(std::string("opendir ") + QRVN_SIM_CAMERA_BIN_DIR);
    return -1;
  }
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string script = qrvntest::readFile(std::string(QRVN_SIM_CAMERA_BIN_DIR) + "/" + e->d_name);
    if (!installProgram(e->d_name, script)) {
      closedir(dir);
      err = errnoText(std::string("install ") + e->d_name);
      return -1;
    }
  }
  closedir(dir);
  built_ = true;
  return 0;
}

int SimCamera::start(std::string& err, int budgetMs) {
  err.clear();
  if (pid_ > 0) return 0;
  if (!built_ && buildTree(err) != 0) return -1;
  port_ = freePort();
  if (port_ <= 0) {
    err = errnoText("no free port");
    return -1;
  }
  std::string config = dir_ + "/sshd_config";
  std::ostringstream cfg;
  cfg << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << hostKeyPath() << "\n"
      << "PidFile none\n"
      << "UsePAM no\n"
      << "PasswordAuthentication yes\n"
      << "KbdInteractiveAuthentication no\n"
      << "PubkeyAuthentication no\n"
      << "PermitRootLogin no\n"
      << "AllowUsers " << options_.user << "\n"
      << "ChrootDirectory " << root_ << "\n"
      << "Subsystem sftp internal-sftp\n"
      << "MaxStartups 100:30:200\n"
      << "MaxSessions 100\n"
      << "UseDNS no\n"
      << "PrintMotd no\n"
      << "LogLevel INFO\n";
  if (!spill(config, cfg.str(), 0644)) {
    err = errnoText("write " + config);
    return -1;
  }
  std::string logPath = dir_ + "/sshd.log";
  std::vector<std::string> argv = {kSshd, "-D", "-e", "-r", "-f", config};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    err = errnoText("fork");
    return -1;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(devnull, 0);
    dup2(log, 1);
    dup2(log, 2);
    setsid();
    execv(kSshd, args.data());
    _exit(127);
  }
  pid_ = pid;
  Deadline deadline(budgetMs);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      err = "sshd exited at start: " + sshdLog();
      return -1;
    }
    if (accepts(port_)) return 0;
    if (deadline.expired()) {
      stop();
      err = "sshd did not accept within " + std::to_string(budgetMs) + " ms: " + sshdLog();
      return -1;
    }
    sleepMs(5);
  }
}

std::vector<pid_t> SimCamera::processes() const {
  std::vector<pid_t> found;
  std::map<pid_t, ProcInfo> procs = scanProcesses();
  std::set<pid_t> tree;
  if (pid_ > 0) tree.insert(pid_);
  // Descendants: repeat until no new child of the tree turns up.
  bool grew = true;
  for (int round = 0; grew && round < 200; ++round) {
    grew = false;
    for (const auto& p : procs) {
      if (tree.count(p.second.ppid) && !tree.count(p.first)) {
        tree.insert(p.first);
        grew = true;
      }
    }
  }
  for (const auto& p : procs) {
    if (p.second.state == 'Z') continue;
    if (tree.count(p.first) || p.second.root == root_) found.push_back(p.first);
  }
  return found;
}

// sshd leads its own process group (setsid at start). A connection child
// holds the listening socket from its fork until it closes it, so a fork
// that races with a kill of sshd alone leaves a child, re-parented to init,
// that still accepts. So the group is stopped first (a signal to a group
// also reaches a child being forked), then every process found is stopped
// until no new one turns up: stopped processes cannot fork, and with their
// parents alive the children that left the group (sshd's per-connection
// setsid) stay linked to sshd. Then everything is killed, and the stop waits
// until each process has exited (its descriptors closed) and the port
// refuses connections.
int SimCamera::stop() {
  if (pid_ <= 0) return 0;
  kill(-pid_, SIGSTOP);
  std::set<pid_t> doomed;
  bool grew = true;
  for (int round = 0; grew && round < 200; ++round) {
    grew = false;
    for (pid_t p : processes()) {
      if (doomed.insert(p).second) {
        kill(p, SIGSTOP);
        grew = true;
      }
    }
  }
  kill(-pid_, SIGKILL);
  Deadline deadline(5000);
  for (;;) {
    for (pid_t p : processes()) doomed.insert(p);
    std::map<pid_t, ProcInfo> procs = scanProcesses();
    bool exiting = false;
    for (pid_t p : doomed) {
      auto it = procs.find(p);
      if (it != procs.end() && it->second.state != 'Z') {
        kill(p, SIGKILL);
        exiting = true;
      }
      // Reap whatever is ours: sshd itself, and orphans when this process
      // is the namespace's init.
      waitpid(p, nullptr, WNOHANG);
    }
    if (!exiting || deadline.expired()) break;
    sleepMs(2);
  }
  waitpid(pid_, nullptr, 0);
  bool left = !processes().empty();
  pid_ = -1;
  while (connectResult(port_) != ECONNREFUSED && !deadline.expired()) sleepMs(2);
  return left || connectResult(port_) != ECONNREFUSED ? -1 : 0;
}

bool SimCamera::acceptsConnections() const { return port_ > 0 && accepts(port_); }

std::string SimCamera::hostKeyMd5() const {
  std::string out;
  if (runProgram({"/usr/bin/ssh-keygen", "-l", "-E", "md5", "-f", hostKeyPath()}, out) != 0) return "";
  for (const std::string& word : splitString(out, " \n")) {
    if (word.compare(0, 4, "MD5:") == 0) return word.substr(4);
  }
  return "";
}

bool SimCamera::writeFile(const std::string& cameraPath, const std::string& content, int mode,
                          bool cameraOwned) {
  std::string path = hostPath(cameraPath);
  if (!makeDirs(parentOf(path)) || !spill(path, content, mode)) return false;
  return !cameraOwned || chown(path.c_str(), uid_, gid_) == 0;
}

std::string SimCamera::readFile(const std::string& cameraPath) const { return qrvntest::readFile(hostPath(cameraPath)); }

bool SimCamera::exists(const std::string& cameraPath) const {
  struct stat st;
  return lstat(hostPath(cameraPath).c_str(), &st) == 0;
}

bool SimCamera::removeFile(const std::string& cameraPath) {
  return unlink(hostPath(cameraPath).c_str()) == 0 || errno == ENOENT;
}

bool SimCamera::setSwitch(const std::string& name, const std::string& value) {
  return writeFile("/etc/sim/" + name, value, 0644, false);
}

bool SimCamera::clearSwitch(const std::string& name) { return removeFile("/etc/sim/" + name); }

std::vector<std::string> SimCamera::commands() const {
  std::vector<std::string> out;
  std::string log = readFile(kCommandLog);
  size_t pos = 0;
  for (;;) {
    size_t end = log.find(kRecordEnd, pos);
    if (end == std::string::npos) break;
    out.push_back(log.substr(pos, end - pos));
    pos = end + strlen(kRecordEnd);
  }
  return out;
}

void SimCamera::clearCommands() { writeFile(kCommandLog, "", 0644, true); }

bool SimCamera::installProgram(const std::string& name, const std::string& script) {
  std::string path = root_ + "/bin/" + name;
  unlink(path.c_str());
  return spill(path, script, 0755);
}

std::string SimCamera::askpassPath() const { return dir_ + "/askpass"; }

std::string SimCamera::sshdLog() const { return qrvntest::readFile(dir_ + "/sshd.log"); }

}  // namespace qrvnsim
