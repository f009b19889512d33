// Sockets and sessions of the SSH layer: the TCP connection to a camera, the
// record that ties a libssh2 session to its socket, the wait on that socket,
// the session wrappers, the session owner and the parallel handshakes.
//
// Results are libssh2's own ints: 0 (or a count) on success, -37
// (LIBSSH2_ERROR_EAGAIN) when the budget ran out, -1 for an invalidated
// session or a failed socket wait, another negative libssh2 code as libssh2
// gave it. Budgets are milliseconds on the monotonic clock.
//
// A session, its context and everything opened on it are used by one thread
// at a time; only the invalidated flag may be set from another thread.
#ifndef QRVN_NVR_LIBSSH2_SESSION_H
#define QRVN_NVR_LIBSSH2_SESSION_H

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "nvr/runtime/common_pthread.h"

// One libssh2 session, the socket it runs on (owned by an AutoSocket) and
// the flag that abandons it. Setting invalidated (any thread, never cleared)
// makes every channel, SCP and SFTP wrapper return -1 at once without
// traffic, and their destructors skip their closing calls.
struct SshSessionContext {
  SshSessionContext() : session(nullptr), socket(-1), invalidated(false) {}
  SshSessionContext(const SshSessionContext&) = delete;
  SshSessionContext& operator=(const SshSessionContext&) = delete;

  LIBSSH2_SESSION* session;  // not owned: AutoSshSession frees it
  int socket;
  std::atomic<bool> invalidated;
  // SFTP handles whose close ran out of budget, with their SFTP instance.
  // libssh2 frees a handle only once the server has answered its close, so
  // the next file opened on that instance, or the instance's shutdown,
  // finishes these first. Used by the session's thread only.
  std::vector<std::pair<LIBSSH2_SFTP*, LIBSSH2_SFTP_HANDLE*>> unclosedSftpHandles;
};

// A non-blocking IPv4 TCP connection with at most 10 s of connect waiting.
// At the daemon's stop (stop_signal.h) it is shut down in both directions,
// so that nothing on it waits for the camera any more.
class AutoSocket {
 public:
  // socket receives the connected descriptor, or -1 when any step failed
  // (the descriptor is then closed); ok tells the same. Every failure is
  // logged.
  AutoSocket(const std::string& host, int port, int& socket, bool& ok);
  // Closes the descriptor when connected.
  ~AutoSocket();
  AutoSocket(const AutoSocket&) = delete;
  AutoSocket& operator=(const AutoSocket&) = delete;

  bool isConnected() const { return connected_; }

 private:
  // A failed construction: the watch ended, the descriptor closed.
  void abandon();

  bool connected_;
  int socket_;
};

// Waits at most timeoutMs until the socket is ready in a direction the
// session is blocked on: 0, -37 after logging "select timeout", or -1 after
// logging "select error=" + the wait's result.
int timedWaitSessionSocket(LIBSSH2_SESSION* session, int socket, int timeoutMs);

// The session wrappers retry every 1 ms while libssh2 would block, and give
// up with -37 once more than budgetMs have passed. They log nothing. The
// handshake also stops reading at the budget when the peer never lets
// libssh2 block (endless text instead of a greeting).
int timed_libssh2_session_handshake(LIBSSH2_SESSION* session, int socket, int budgetMs);
int timed_libssh2_session_disconnect(LIBSSH2_SESSION* session, const std::string& description, int budgetMs);
int timed_libssh2_session_free(LIBSSH2_SESSION* session, int budgetMs);
int timed_libssh2_userauth_password(LIBSSH2_SESSION* session, const std::string& user,
                                    const std::string& password, int budgetMs);

// The session's MD5 host-key hash as 16 two-digit lower-case hexadecimal
// numbers joined by ":" (47 characters): 0, or -1 when libssh2 has none.
int sshHostKeyMd5(LIBSSH2_SESSION* session, std::string& text);

// Owns a context's libssh2 session: disconnects ("bye") and frees it on
// destruction, also when the session was invalidated. Does not null the
// context's session pointer.
class AutoSshSession {
 public:
  // An empty holder that owns nothing; sshSessionInit fills it.
  AutoSshSession();
  // Takes over the session the caller created and stored in context.
  explicit AutoSshSession(SshSessionContext& context);
  ~AutoSshSession();
  AutoSshSession(const AutoSshSession&) = delete;
  AutoSshSession& operator=(const AutoSshSession&) = delete;

  // Password login within 5000 ms: 0 when logged in, else libssh2's result.
  int userauthPassword(const std::string& user, const std::string& password);

 private:
  friend void sshSessionInit(AutoSshSession& holder, int socket, SshSessionContext& context,
                             std::string& hostKeyMd5, bool& ok);
  bool close_;
  SshSessionContext* context_;
};

// Creates a non-blocking libssh2 session for socket and stores both in
// context: 0, or -1 (session left null) when libssh2 cannot create one.
// Logs nothing; the caller owns the session from then on (AutoSshSession).
int sshSessionCreate(SshSessionContext& context, int socket);

// Creates a non-blocking session on socket into context and holder, runs the
// handshake within 5000 ms and, on success, marks holder for closing, sets ok
// and writes the host key's MD5 text (empty, ok still true, when libssh2 has
// no hash). holder must be empty. Failures are logged.
void sshSessionInit(AutoSshSession& holder, int socket, SshSessionContext& context, std::string& hostKeyMd5,
                    bool& ok);

// One handshake on a thread of its own.
class SshHandshakeJob : public IThreadRoutine {
 public:
  SshHandshakeJob(LIBSSH2_SESSION* session, int socket, int budgetMs, int* result)
      : session_(session), socket_(socket), budgetMs_(budgetMs), result_(result) {}
  ~SshHandshakeJob() override {}
  // Runs the handshake, stores its result in the slot and returns it.
  int run() override;

 private:
  LIBSSH2_SESSION* session_;
  int socket_;
  int budgetMs_;
  int* result_;
};

// Runs the handshakes of count sessions at the same time, each with the
// whole budget: 0 when all succeeded, -1 when a thread did not start, else
// the result of the first failed session in array order. Every thread has
// been joined when it returns.
int timed_libssh2_session_handshake_many(LIBSSH2_SESSION* const* sessions, const int* sockets, int count,
                                         int budgetMs);

#endif  // QRVN_NVR_LIBSSH2_SESSION_H
