// A logged-in SSH session on a simulated camera, built from the SSH layer
// the way the camera connect builds it: socket, session in non-blocking
// mode, handshake, password login and, when asked, an SFTP instance.
#ifndef QRVN_TESTS_NVR_SSH_TEST_SESSION_H
#define QRVN_TESTS_NVR_SSH_TEST_SESSION_H

#include <functional>
#include <memory>
#include <string>

#include "nvr/ssh/libssh2_api.h"
#include "tests/sim/sim_camera.h"

namespace qrvntest {

// Initialises libssh2 once per process.
void ensureLibssh2();

// What body wrote to standard output (the log lines of the layer).
std::string capturedLog(const std::function<void()>& body);
inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SshTestSession {
 public:
  SshTestSession() : sftp(nullptr) {}
  // Connects to host:port and creates a non-blocking session owned by
  // session, without a handshake; 0 or -1 with the failing step in err.
  int prepare(const std::string& host, int port, std::string& err);
  // prepare, then the handshake (5000 ms).
  int connect(const std::string& host, int port, std::string& err);
  // connect, then logs in; withSftp also starts SFTP.
  int open(const qrvnsim::SimCamera& camera, std::string& err, bool withSftp = true);
  int open(const qrvnsim::SimCamera& camera, const std::string& password, std::string& err, bool withSftp);

  // Declared in the order of creation; destroyed in the reverse order.
  SshSessionContext context;
  std::unique_ptr<AutoSocket> socket;
  std::unique_ptr<AutoSshSession> session;
  std::unique_ptr<AutoSftpSession> sftpSession;
  LIBSSH2_SFTP* sftp;
};

}  // namespace qrvntest

#endif  // QRVN_TESTS_NVR_SSH_TEST_SESSION_H
