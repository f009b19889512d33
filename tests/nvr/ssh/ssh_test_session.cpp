#include "tests/nvr/ssh/ssh_test_session.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/log_capture.h"

namespace qrvntest {

void ensureLibssh2() {
  static std::once_flag once;
  std::call_once(once, [] {
    bool initialized = false;
    bool ok = false;
    initLibssh2(initialized, ok);
  });
}

std::string capturedLog(const std::function<void()>& body) {
  LogCapture capture;
  body();
  return capture.text();
}

int SshTestSession::prepare(const std::string& host, int port, std::string& err) {
  ensureLibssh2();
  int fd = -1;
  bool ok = false;
  socket.reset(new AutoSocket(host, port, fd, ok));
  if (!ok) {
    err = "socket";
    return -1;
  }
  if (sshSessionCreate(context, fd) != 0) {
    err = "session init";
    return -1;
  }
  session.reset(new AutoSshSession(context));
  return 0;
}

int SshTestSession::connect(const std::string& host, int port, std::string& err) {
  if (prepare(host, port, err) != 0) return -1;
  int rc = timed_libssh2_session_handshake(context.session, context.socket, 5000);
  if (rc != 0) {
    err = "handshake " + std::to_string(rc);
    return -1;
  }
  return 0;
}

int SshTestSession::open(const qrvnsim::SimCamera& camera, std::string& err, bool withSftp) {
  return open(camera, camera.password(), err, withSftp);
}

int SshTestSession::open(const qrvnsim::SimCamera& camera, const std::string& password, std::string& err,
                         bool withSftp) {
  if (connect(camera.host(), camera.port(), err) != 0) return -1;
  int rc = session->userauthPassword(camera.user(), password);
  if (rc != 0) {
    err = "login " + std::to_string(rc);
    return rc;
  }
  if (!withSftp) return 0;
  sftpSession.reset(new AutoSftpSession(context, sftp, rc));
  if (rc != 0) {
    err = "sftp " + std::to_string(rc);
    return -1;
  }
  return 0;
}

}  // namespace qrvntest
