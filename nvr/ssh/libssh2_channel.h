// Channels, remote commands and SCP on an authenticated session.
//
// Every wrapper takes the session's context first and its budget in
// milliseconds last, refuses an invalidated context with "Session
// invalidated" and -1, retries while libssh2 would block with a socket wait
// between tries, and returns -37 when the budget ran out (see
// libssh2_session.h for the result convention). A channel belongs to the
// thread that uses its session.
#ifndef QRVN_NVR_LIBSSH2_CHANNEL_H
#define QRVN_NVR_LIBSSH2_CHANNEL_H

#include <libssh2.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "nvr/runtime/common.h"
#include "nvr/ssh/libssh2_session.h"

typedef std::vector<unsigned char> ByteBuffer;

// The largest file a camera may hand over (SCP and SFTP alike): less than
// 30 MiB, so a camera cannot make the daemon allocate without bound.
const int kMaxDownloadBytes = 31457279;

// The most bytes sshExec keeps of each output stream that its caller wants.
// Every command whose output the system reads answers with a line or a few
// (an identity, a status word, the slot holder's three lines) or nothing;
// files, however large, come by SCP or SFTP. A command that prints more
// there fails. Output the caller does not want is read and dropped without
// limit.
const int kCommandOutputMaxBytes = 1 << 20;

// Channel and SCP wrappers. The object-creating ones (open, SCP send and
// receive) store the pointer into their out-parameter and give up once the
// budget is reached; the others once it is exceeded. stderrStream false is
// stream 0 (standard output), true the extended stream 1 (standard error).
int timed_libssh2_channel_open_session(SshSessionContext& context, LIBSSH2_CHANNEL*& channel, int budgetMs);
int timed_libssh2_channel_exec(SshSessionContext& context, LIBSSH2_CHANNEL* channel, const std::string& command,
                               int budgetMs);
// Bytes read, 0 at the end of the stream, or an error.
int timed_libssh2_channel_read_ex(SshSessionContext& context, LIBSSH2_CHANNEL* channel, bool stderrStream,
                                  char* buffer, size_t size, int budgetMs);
// Bytes written (0 or more), or an error.
int timed_libssh2_channel_write_ex(SshSessionContext& context, LIBSSH2_CHANNEL* channel, bool stderrStream,
                                   const char* data, size_t count, int budgetMs);
// Any result of 0 or more is returned as 0.
int timed_libssh2_channel_flush_ex(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int stream,
                                   int budgetMs);
int timed_libssh2_channel_send_eof(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int budgetMs);
int timed_libssh2_channel_wait_eof(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int budgetMs);
int timed_libssh2_channel_close(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int budgetMs);
int timed_libssh2_channel_wait_closed(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int budgetMs);
int timed_libssh2_channel_free(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int budgetMs);
// Opens an SCP upload of size bytes with the mode (times 0).
int timed_libssh2_scp_send(SshSessionContext& context, const std::string& path, int mode, int64_t size,
                           LIBSSH2_CHANNEL*& channel, int budgetMs);
// Opens an SCP download and fills the file's stat record.
int timed_libssh2_scp_recv(SshSessionContext& context, const std::string& path, libssh2_struct_stat& stat,
                           LIBSSH2_CHANNEL*& channel, int budgetMs);

// Writes all of data: 0 when every byte was accepted, -37 when the budget
// ran out (also while the peer accepted nothing), -1 when the context is
// invalidated or a write failed (a write that gave up counts as failed).
int timed_libssh2_channel_write_ex_all(SshSessionContext& context, LIBSSH2_CHANNEL* channel, bool stderrStream,
                                       const ByteBuffer& data, int budgetMs);
// Replaces buffer with the stream's bytes: 0 at the end of the stream or
// once limit bytes are read (never more than limit), -37 when the budget ran
// out, -1 when the context is invalidated, a read failed, or, with no limit
// (limit <= 0), the stream brought more than kMaxDownloadBytes. The buffer
// grows with what arrives: a caller that knows the size reserves it.
int timed_libssh2_channel_read_ex_all(SshSessionContext& context, LIBSSH2_CHANNEL* channel, bool stderrStream,
                                      ByteBuffer& buffer, int limit, int budgetMs);

// A session channel. The destructor flushes, closes and frees it unless
// the context is invalidated.
class AutoSshChannel {
 public:
  // Opens within 5000 ms; each closing step then has 5000 ms of its own.
  // channel receives the channel (null on failure); ok tells success.
  AutoSshChannel(SshSessionContext& context, LIBSSH2_CHANNEL*& channel, bool& ok);
  // Opens, and later closes, within the one budget of budgetMs from now:
  // the closing steps get only what is left of it (a try each once it is
  // used up, leaving an unfinished close to the session's own teardown).
  AutoSshChannel(SshSessionContext& context, LIBSSH2_CHANNEL*& channel, int budgetMs, bool& ok);
  ~AutoSshChannel();
  AutoSshChannel(const AutoSshChannel&) = delete;
  AutoSshChannel& operator=(const AutoSshChannel&) = delete;

 private:
  void open(LIBSSH2_CHANNEL*& channel, int budgetMs, bool& ok);
  // The budget of one closing step.
  int closeBudgetMs() const;

  SshSessionContext* context_;
  LIBSSH2_CHANNEL* channel_;
  bool opened_;
  bool oneBudget_;     // the closing steps share deadline_
  Deadline deadline_;  // of the whole channel when oneBudget_
};

// Runs command on the camera and reads its standard output and its standard
// error as their data comes, each to its end, all within budgetMs, opening
// and closing the channel included. 0 on success (the exit status is not
// read); -1 for a failed channel or read, the request's result for a failed
// exec, -37 when the budget ran out. A null output is read and dropped, with
// no limit. A given output is replaced only when its stream was read whole,
// and standard error only when standard output was too. A given stream of
// more than kCommandOutputMaxBytes is a failed read (-1, one log line): the
// reading stops there and the channel is closed without taking in the rest.
int sshExec(SshSessionContext& context, const std::string& command, std::string* out, std::string* err,
            int budgetMs);
// sshExec that also closes the channel within the budget and reads the
// command's exit status, for commands whose failure shows only there. On 0,
// exitStatus is the command's exit code, or -1 when a signal ended it.
int sshExecStatus(SshSessionContext& context, const std::string& command, std::string* out, std::string* err,
                  int& exitStatus, int budgetMs);
// sshExecStatus for a command judged by whether it printed anything: both
// outputs are read to their end and dropped, with no limit. On 0, outBytes
// and errBytes are the bytes each stream carried and exitStatus is set.
int sshExecCounted(SshSessionContext& context, const std::string& command, uint64_t& outBytes,
                   uint64_t& errBytes, int& exitStatus, int budgetMs);

// Uploads data as the remote file path (mode 0666, or the given mode)
// within budgetMs. result 0 when every byte was handed to the channel, else
// the failed step's result. The destructor sends end of file, waits for the
// peer's and frees the channel (5000 ms each) unless the context is
// invalidated or finish() ran.
class AutoScpSend {
 public:
  AutoScpSend(SshSessionContext& context, const ByteBuffer& data, const std::string& path, int budgetMs,
              int& result);
  AutoScpSend(SshSessionContext& context, const ByteBuffer& data, const std::string& path, int mode,
              int budgetMs, int& result);
  ~AutoScpSend();
  AutoScpSend(const AutoScpSend&) = delete;
  AutoScpSend& operator=(const AutoScpSend&) = delete;

  // Completes a successful upload within budgetMs: ends the file as the SCP
  // protocol asks, waits for the remote scp to acknowledge it (written and
  // closed), sends end of file, waits for the peer's and for its exit status,
  // and frees the channel. 0 only when the remote scp took the whole file and
  // exited 0; -1 for a refusal or a non-zero exit, else the failed step's
  // result. Call it once, after a constructor result of 0.
  int finish(int budgetMs);

 private:
  bool opened_;
  SshSessionContext* context_;
  LIBSSH2_CHANNEL* channel_;
};

// Downloads the remote file path into buffer within budgetMs. Files of 1 to
// kMaxDownloadBytes bytes are accepted; result 0 means buffer holds exactly
// the file. The destructor finishes the channel like AutoScpSend's.
class AutoScpRecv {
 public:
  AutoScpRecv(SshSessionContext& context, ByteBuffer& buffer, const std::string& path, int budgetMs,
              int& result);
  ~AutoScpRecv();
  AutoScpRecv(const AutoScpRecv&) = delete;
  AutoScpRecv& operator=(const AutoScpRecv&) = delete;

 private:
  bool opened_;
  SshSessionContext* context_;
  LIBSSH2_CHANNEL* channel_;
};

#endif  // QRVN_NVR_LIBSSH2_CHANNEL_H
