// A simulated camera for the tests: one real OpenSSH sshd on 127.0.0.1 with
// its own port and ed25519 host key, whose logins land in a chroot that holds
// the camera's files and small stand-in programs.
//
// The chroot must be root-owned all the way up and outside /tmp, and the
// camera user must exist in /etc/passwd and /etc/shadow. So the first camera
// of a process mounts a tmpfs over /srv and bind-mounts copies of the two
// files over the originals; this is only allowed inside the private mount
// namespace that QRVN_IN_PRIVATE_NAMESPACES() gives a test (the host stays
// untouched, and everything vanishes with the namespace).
//
// Inside the chroot: dash behind a login shell (/bin/sh) that appends every
// command to the command log, busybox applets for the usual tools, the real
// scp with its libraries, and every script of tests/sim/camera_bin installed
// into /bin. Stand-in scripts read switch files under /etc/sim/ to choose
// their error paths. The camera user is an unprivileged uid: the daemon sends
// commands such as "kill -1 1" and a chroot does not isolate processes.
//
// Not thread-safe: one test thread drives its cameras.
#ifndef QRVN_TESTS_SIM_SIM_CAMERA_H
#define QRVN_TESTS_SIM_SIM_CAMERA_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qrvnsim {

struct SimCameraOptions {
  std::string name = "cam";        // label of the camera's directory and host key
  std::string user = "camuser";    // login name (shared by cameras of one process)
  std::string password = "campass";
};

class SimCamera {
 public:
  explicit SimCamera(const SimCameraOptions& options = SimCameraOptions());
  // Stops the sshd and everything it started.
  ~SimCamera();
  SimCamera(const SimCamera&) = delete;
  SimCamera& operator=(const SimCamera&) = delete;

  // Builds the chroot (first call only), then starts sshd and waits at most
  // budgetMs until it accepts connections. 0, or -1 with the reason in err.
  int start(std::string& err, int budgetMs = 10000);
  // Kills sshd (its process group) and every process it started or that
  // runs in the chroot, reaps them and waits until the port refuses
  // connections. Idempotent. 0, or -1 when a process survived or the port
  // still accepts.
  int stop();
  bool running() const { return pid_ > 0; }
  // True when a connect to the camera's port succeeds within 500 ms.
  bool acceptsConnections() const;
  pid_t pid() const { return pid_; }

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }

  // Path of the camera's private host key.
  std::string hostKeyPath() const;
  // The key's MD5 fingerprint as ssh-keygen -l -E md5 prints it, without the
  // "MD5:" prefix ("aa:bb:...", lower-case); empty on failure.
  std::string hostKeyMd5() const;

  // The chroot directory on the host, and a camera path mapped into it.
  const std::string& root() const { return root_; }
  std::string hostPath(const std::string& cameraPath) const;

  // Writes a camera file (parent directories made as needed), owned by the
  // camera user when cameraOwned. false on failure.
  bool writeFile(const std::string& cameraPath, const std::string& content, int mode = 0644,
                 bool cameraOwned = true);
  // Reads a camera file; empty when it cannot be read.
  std::string readFile(const std::string& cameraPath) const;
  bool exists(const std::string& cameraPath) const;
  bool removeFile(const std::string& cameraPath);

  // Switch files that stand-in scripts read: /etc/sim/<name>.
  bool setSwitch(const std::string& name, const std::string& value = "1");
  bool clearSwitch(const std::string& name);

  // Every command the login shell ran, oldest first.
  std::vector<std::string> commands() const;
  void clearCommands();

  // Installs (or replaces) a stand-in program into the camera's /bin.
  bool installProgram(const std::string& name, const std::string& script);

  // Pids of sshd, its descendants and every process in the chroot.
  std::vector<pid_t> processes() const;

  // A program that prints the camera's password: OpenSSH clients log in with
  // it when run with SSH_ASKPASS=<it> and SSH_ASKPASS_REQUIRE=force.
  std::string askpassPath() const;

  // The sshd's own log (its standard error).
  std::string sshdLog() const;

  // Camera path of the command log.
  static const char* const kCommandLog;

 private:
  int buildTree(std::string& err);

  SimCameraOptions options_;
  std::string host_;
  std::string dir_;   // root-owned directory of config, key and log
  std::string root_;  // the chroot: dir_ + "/root"
  uid_t uid_;
  gid_t gid_;
  int port_;
  pid_t pid_;
  bool built_;
};

}  // namespace qrvnsim

#endif  // QRVN_TESTS_SIM_SIM_CAMERA_H
