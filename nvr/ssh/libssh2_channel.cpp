// Channels, remote commands and SCP.
//
// Reads never ask for more than the bytes still missing below a limit: an SCP
// download that read a full chunk would swallow scp's trailing status byte
// into the file (libssh2_loops.h).
#include "nvr/ssh/libssh2_channel.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "nvr/runtime/common.h"
#include "nvr/ssh/libssh2_loops.h"
#include "nvr/ssh/libssh2_retry.h"

namespace {
const int kChannelBudgetMs = 5000;
const size_t kReadChunk = 32768;

int streamId(bool stderrStream) { return stderrStream ? SSH_EXTENDED_DATA_STDERR : 0; }

// Sends end of file, waits for the peer's and frees an SCP channel.
void finishScpChannel(SshSessionContext& context, LIBSSH2_CHANNEL* channel) {
  int rc = timed_libssh2_channel_send_eof(context, channel, kChannelBudgetMs);
  if (rc != 0) LOG_ERROR("timed_libssh2_channel_send_eof failure, res=" << rc);
  rc = timed_libssh2_channel_wait_eof(context, channel, kChannelBudgetMs);
  if (rc != 0) LOG_ERROR("timed_libssh2_channel_wait_eof failure, res=" << rc);
  rc = timed_libssh2_channel_free(context, channel, kChannelBudgetMs);
  if (rc != 0) LOG_ERROR("libssh2_channel_free failure, res=" << rc);
}

// Closes the channel and waits for the peer's close within the budget, then
// reads the exit status that arrived before it: 0 with the status (-1 for a
// signal), else the failed step's result.
int closeAndReadExitStatus(SshSessionContext& context, LIBSSH2_CHANNEL* channel, const sshretry::Budget& budget,
                           int& exitStatus) {
  int rc = timed_libssh2_channel_close(context, channel, budget.remainingMs());
  if (rc != 0) {
    LOG_ERROR("timed_libssh2_channel_close failure, res=" << rc);
    return rc;
  }
  rc = timed_libssh2_channel_wait_closed(context, channel, budget.remainingMs());
  if (rc != 0) {
    LOG_ERROR("timed_libssh2_channel_wait_closed failure, res=" << rc);
    return rc;
  }
  char* signal = nullptr;
  size_t signalLength = 0;
  libssh2_channel_get_exit_signal(channel, &signal, &signalLength, nullptr, nullptr, nullptr, nullptr);
  if (signal) {
    LOG_ERROR("Remote command ended by signal " << std::string(signal, signalLength));
    libssh2_free(context.session, signal);
    exitStatus = -1;
    return 0;
  }
  exitStatus = libssh2_channel_get_exit_status(channel);
  return 0;
}

// The source side's end of one SCP file: a zero byte, answered by the sink
// with a zero byte once the file is written and closed (1 or 2 and a message
// line when it failed). Then end of file both ways and scp's exit status.
int completeScpUpload(SshSessionContext& context, LIBSSH2_CHANNEL* channel, const sshretry::Budget& budget) {
  int rc = timed_libssh2_channel_write_ex_all(context, channel, false, ByteBuffer(1, 0), budget.remainingMs());
  if (rc != 0) {
    LOG_ERROR("SCP end of file not sent, res=" << rc);
    return rc;
  }
  char ack = 1;
  rc = timed_libssh2_channel_read_ex(context, channel, false, &ack, 1, budget.remainingMs());
  if (rc != 1) {
    LOG_ERROR("SCP upload not acknowledged, res=" << rc);
    return rc < 0 ? rc : -1;
  }
  if (ack != 0) {
    char message[256];
    int n = timed_libssh2_channel_read_ex(context, channel, false, message, sizeof(message) - 1,
                                          budget.remainingMs());
    std::string text(message, n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    LOG_ERROR("SCP upload refused by the camera: " << text);
    return -1;
  }
  rc = timed_libssh2_channel_send_eof(context, channel, budget.remainingMs());
  if (rc != 0) {
    LOG_ERROR("timed_libssh2_channel_send_eof failure, res=" << rc);
    return rc;
  }
  rc = timed_libssh2_channel_wait_eof(context, channel, budget.remainingMs());
  if (rc != 0) {
    LOG_ERROR("timed_libssh2_channel_wait_eof failure, res=" << rc);
    return rc;
  }
  int exitStatus = -1;
  rc = closeAndReadExitStatus(context, channel, budget, exitStatus);
  if (rc != 0) return rc;
  if (exitStatus != 0) {
    LOG_ERROR("SCP upload failed, remote scp exit status=" << exitStatus);
    return -1;
  }
  return 0;
}

// The last libssh2 error of the session, for calls that return a pointer.
int lastErrno(const SshSessionContext& context) { return libssh2_session_last_errno(context.session); }
}  // namespace

int timed_libssh2_channel_open_session(SshSessionContext& context, LIBSSH2_CHANNEL*& channel, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenReached, [&] {
    static const char kType[] = "session";
    channel = libssh2_channel_open_ex(context.session, kType, sizeof(kType) - 1, 262144, 32768, nullptr, 0);
    return channel ? 0 : lastErrno(context);
  });
}

int timed_libssh2_channel_exec(SshSessionContext& context, LIBSSH2_CHANNEL* channel, const std::string& command,
                               int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] {
    return libssh2_channel_process_startup(channel, "exec", 4, command.c_str(),
                                           static_cast<unsigned int>(command.size()));
  });
}

int timed_libssh2_channel_read_ex(SshSessionContext& context, LIBSSH2_CHANNEL* channel, bool stderrStream,
                                  char* buffer, size_t size, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] {
    return static_cast<int>(libssh2_channel_read_ex(channel, streamId(stderrStream), buffer, size));
  });
}

int timed_libssh2_channel_write_ex(SshSessionContext& context, LIBSSH2_CHANNEL* channel, bool stderrStream,
                                   const char* data, size_t count, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] {
    return static_cast<int>(libssh2_channel_write_ex(channel, streamId(stderrStream), data, count));
  });
}

int timed_libssh2_channel_flush_ex(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int stream,
                                   int budgetMs) {
  int rc = SSH_RETRY(context, budgetMs, kWhenExceeded, [&] { return libssh2_channel_flush_ex(channel, stream); });
  return rc >= 0 ? 0 : rc;
}

int timed_libssh2_channel_send_eof(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] { return libssh2_channel_send_eof(channel); });
}

int timed_libssh2_channel_wait_eof(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] { return libssh2_channel_wait_eof(channel); });
}

int timed_libssh2_channel_close(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] { return libssh2_channel_close(channel); });
}

int timed_libssh2_channel_wait_closed(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] { return libssh2_channel_wait_closed(channel); });
}

int timed_libssh2_channel_free(SshSessionContext& context, LIBSSH2_CHANNEL* channel, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] { return libssh2_channel_free(channel); });
}

int timed_libssh2_scp_send(SshSessionContext& context, const std::string& path, int mode, int64_t size,
                           LIBSSH2_CHANNEL*& channel, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenReached, [&] {
    channel = libssh2_scp_send64(context.session, path.c_str(), mode, size, 0, 0);
    return channel ? 0 : lastErrno(context);
  });
}

int timed_libssh2_scp_recv(SshSessionContext& context, const std::string& path, libssh2_struct_stat& stat,
                           LIBSSH2_CHANNEL*& channel, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenReached, [&] {
    channel = libssh2_scp_recv2(context.session, path.c_str(), &stat);
    return channel ? 0 : lastErrno(context);
  });
}

int timed_libssh2_channel_write_ex_all(SshSessionContext& context, LIBSSH2_CHANNEL* channel, bool stderrStream,
                                       const ByteBuffer& data, int budgetMs) {
  return sshloop::writeAll(
      context, data, budgetMs,
      [&](const char* bytes, size_t count, int ms) {
        return timed_libssh2_channel_write_ex(context, channel, stderrStream, bytes, count, ms);
      },
      "timed_libssh2_channel_write_ex failure", QRVN_UNIT, __LINE__);
}

int timed_libssh2_channel_read_ex_all(SshSessionContext& context, LIBSSH2_CHANNEL* channel, bool stderrStream,
                                      ByteBuffer& buffer, int limit, int budgetMs) {
  return sshloop::readAll(
      context, buffer, limit, kReadChunk, budgetMs,
      [&](char* bytes, size_t size, int ms) {
        return timed_libssh2_channel_read_ex(context, channel, stderrStream, bytes, size, ms);
      },
      "timed_libssh2_channel_read_ex failure", QRVN_UNIT, __LINE__);
}

AutoSshChannel::AutoSshChannel(SshSessionContext& context, LIBSSH2_CHANNEL*& channel, bool& ok)
    : context_(&context), channel_(nullptr), opened_(false), oneBudget_(false), deadline_(0) {
  open(channel, kChannelBudgetMs, ok);
}

AutoSshChannel::AutoSshChannel(SshSessionContext& context, LIBSSH2_CHANNEL*& channel, int budgetMs, bool& ok)
    : context_(&context), channel_(nullptr), opened_(false), oneBudget_(true), deadline_(budgetMs) {
  open(channel, budgetMs, ok);
}

int AutoSshChannel::closeBudgetMs() const {
  return oneBudget_ ? deadline_.remainingMs() : kChannelBudgetMs;
}

void AutoSshChannel::open(LIBSSH2_CHANNEL*& channel, int budgetMs, bool& ok) {
  ok = false;
  channel = nullptr;
  int rc = timed_libssh2_channel_open_session(*context_, channel_, budgetMs);
  if (rc != 0) {
    LOG_ERROR("timed_libssh2_channel_open_session failure, res=" << rc);
    channel_ = nullptr;
    return;
  }
  opened_ = true;
  channel = channel_;
  ok = true;
}

AutoSshChannel::~AutoSshChannel() {
  if (!opened_ || context_->invalidated.load()) return;
  int rc = timed_libssh2_channel_flush_ex(*context_, channel_, 0, closeBudgetMs());
  if (rc < 0) LOG_ERROR("timed_libssh2_channel_flush_ex failure, res=" << rc);
  rc = timed_libssh2_channel_close(*context_, channel_, closeBudgetMs());
  if (rc != 0) LOG_ERROR("timed_libssh2_channel_close failure, res=" << rc);
  rc = timed_libssh2_channel_free(*context_, channel_, closeBudgetMs());
  if (rc != 0) LOG_ERROR("timed_libssh2_channel_free failure, res=" << rc);
}

namespace {
// One output stream of a remote command as sshExec reads it: kept up to
// kCommandOutputMaxBytes into text when the caller wants it, else read and
// dropped; bytes counts all the stream carried either way.
struct CommandStream {
  CommandStream(bool stderrStream, std::string* text) : stderrStream(stderrStream), text(text) {}
  const bool stderrStream;
  std::string* const text;  // the caller's; null: dropped
  std::string kept;
  uint64_t bytes = 0;
  bool ended = false;
  bool overCap = false;  // kept, and longer than its cap (logged)
};

// Reads both output streams of a started command as their data comes, each
// to its end, within the budget. Reading one stream to its end before the
// other would stall a command whose unread stream has filled the channel's
// window. 0 when both ended; -37 when the budget ran out; -1 for an
// invalidated session, a failed read or wait, or a kept stream past its cap
// (which alone is logged here, as the stream's overCap).
int readCommandStreams(SshSessionContext& context, LIBSSH2_CHANNEL* channel, CommandStream (&streams)[2],
                       const sshretry::Budget& budget) {
  std::unique_ptr<char[]> block(new char[kReadChunk]);
  const size_t cap = static_cast<size_t>(kCommandOutputMaxBytes);
  for (;;) {
    if (sshretry::refuseInvalidated(context, QRVN_UNIT, __LINE__)) return -1;
    bool progressed = false;
    for (CommandStream& s : streams) {
      if (s.ended) continue;
      // A kept stream asks for one byte past its cap at most: that byte
      // tells an output that is too long, and the rest is never taken in.
      const size_t want = s.text ? std::min(kReadChunk, cap + 1 - s.kept.size()) : kReadChunk;
      const ssize_t n = libssh2_channel_read_ex(channel, streamId(s.stderrStream), block.get(), want);
      if (n == LIBSSH2_ERROR_EAGAIN) continue;
      if (n < 0) {
        LOG_ERROR("timed_libssh2_channel_read_ex failure, res=" << n);
        return -1;
      }
      progressed = true;
      if (n == 0) {
        s.ended = true;
        continue;
      }
      s.bytes += static_cast<uint64_t>(n);
      if (!s.text) continue;
      s.kept.append(block.get(), static_cast<size_t>(n));
      if (s.kept.size() > cap) {
        s.overCap = true;
        LOG_ERROR("sshExec output over " << kCommandOutputMaxBytes << " bytes on "
                                         << (s.stderrStream ? "standard error" : "standard output")
                                         << ", reading stopped");
        return -1;
      }
    }
    if (streams[0].ended && streams[1].ended) return 0;
    if (budget.reached()) return LIBSSH2_ERROR_EAGAIN;
    if (!progressed && sshretry::waitSessionProgress(context, budget.remainingMs()) == -1) {
      LOG_ERROR("timedWaitSessionSocket failure, res=-1");
      return -1;
    }
  }
}

// sshExec's body; exitStatus null leaves the exit status unread.
int execOnChannel(SshSessionContext& context, const std::string& command, CommandStream (&streams)[2],
                  int* exitStatus, int budgetMs) {
  sshretry::Budget budget(budgetMs);
  LIBSSH2_CHANNEL* channel = nullptr;
  bool ok = false;
  AutoSshChannel owner(context, channel, budgetMs, ok);
  if (!ok) {
    LOG_ERROR("AutoSshChannel ctor failure");
    return -1;
  }
  int rc = timed_libssh2_channel_exec(context, channel, command, budget.remainingMs());
  if (rc != 0) {
    LOG_ERROR("timed_libssh2_channel_exec failure");
    return rc;
  }
  if (budget.reached()) {
    LOG_ERROR("sshExec timeout");
    return LIBSSH2_ERROR_EAGAIN;
  }
  rc = readCommandStreams(context, channel, streams, budget);
  // Standard output is handed over once it was read whole, standard error
  // only when both were.
  CommandStream& out = streams[0];
  CommandStream& err = streams[1];
  if (out.ended && out.text) out.text->swap(out.kept);
  if (rc != 0) {
    if (!out.overCap && !err.overCap) LOG_ERROR("timed_libssh2_channel_read_ex_all failure, res=" << rc);
    // A command that outlived the budget is a time-out, not a failure.
    return budget.reached() ? LIBSSH2_ERROR_EAGAIN : -1;
  }
  if (err.text) err.text->swap(err.kept);
  if (!exitStatus) return 0;
  return closeAndReadExitStatus(context, channel, budget, *exitStatus);
}
}  // namespace

int sshExec(SshSessionContext& context, const std::string& command, std::string* out, std::string* err,
            int budgetMs) {
  CommandStream streams[2] = {{false, out}, {true, err}};
  return execOnChannel(context, command, streams, nullptr, budgetMs);
}

int sshExecStatus(SshSessionContext& context, const std::string& command, std::string* out, std::string* err,
                  int& exitStatus, int budgetMs) {
  CommandStream streams[2] = {{false, out}, {true, err}};
  int status = -1;
  int rc = execOnChannel(context, command, streams, &status, budgetMs);
  if (rc == 0) exitStatus = status;
  return rc;
}

int sshExecCounted(SshSessionContext& context, const std::string& command, uint64_t& outBytes,
                   uint64_t& errBytes, int& exitStatus, int budgetMs) {
  CommandStream streams[2] = {{false, nullptr}, {true, nullptr}};
  int status = -1;
  int rc = execOnChannel(context, command, streams, &status, budgetMs);
  if (rc != 0) return rc;
  outBytes = streams[0].bytes;
  errBytes = streams[1].bytes;
  exitStatus = status;
  return 0;
}

AutoScpSend::AutoScpSend(SshSessionContext& context, const ByteBuffer& data, const std::string& path,
                         int budgetMs, int& result)
    : AutoScpSend(context, data, path, 0666, budgetMs, result) {}

AutoScpSend::AutoScpSend(SshSessionContext& context, const ByteBuffer& data, const std::string& path, int mode,
                         int budgetMs, int& result)
    : opened_(false), context_(&context), channel_(nullptr) {
  sshretry::Budget budget(budgetMs);
  result = timed_libssh2_scp_send(context, path, mode, static_cast<int64_t>(data.size()), channel_, budgetMs);
  if (result != 0) {
    LOG_ERROR("timed_libssh2_scp_send failure, res=" << result);
    return;
  }
  opened_ = true;
  result = LIBSSH2_ERROR_EAGAIN;
  if (budget.reached()) {
    LOG_ERROR("scpSend timeout");
    return;
  }
  result = timed_libssh2_channel_write_ex_all(context, channel_, false, data, budget.remainingMs());
  if (result != 0) LOG_ERROR("timed_libssh2_channel_write_ex_all failure, res=" << result);
}

AutoScpSend::~AutoScpSend() {
  if (opened_ && !context_->invalidated.load()) finishScpChannel(*context_, channel_);
}

int AutoScpSend::finish(int budgetMs) {
  if (!opened_) {
    LOG_ERROR("AutoScpSend::finish without an open upload");
    return -1;
  }
  opened_ = false;  // whatever happens below, the destructor has nothing left to do
  sshretry::Budget budget(budgetMs);
  int rc = completeScpUpload(*context_, channel_, budget);
  if (context_->invalidated.load()) return rc != 0 ? rc : -1;
  int freed = timed_libssh2_channel_free(*context_, channel_, budget.remainingMs());
  if (freed != 0) LOG_ERROR("libssh2_channel_free failure, res=" << freed);
  return rc != 0 ? rc : freed;
}

AutoScpRecv::AutoScpRecv(SshSessionContext& context, ByteBuffer& buffer, const std::string& path, int budgetMs,
                         int& result)
    : opened_(false), context_(&context), channel_(nullptr) {
  buffer.clear();
  sshretry::Budget budget(budgetMs);
  libssh2_struct_stat stat;
  memset(&stat, 0, sizeof(stat));
  result = timed_libssh2_scp_recv(context, path, stat, channel_, budgetMs);
  if (result != 0) {
    LOG_ERROR("timed_libssh2_scp_recv failure, res=" << result);
    return;
  }
  opened_ = true;
  result = -1;
  int64_t size = static_cast<int64_t>(stat.st_size);
  if (size < 1 || size > kMaxDownloadBytes) {
    LOG_ERROR("Invalid remote file size, expected not more than 30mb, got=" << size);
    return;
  }
  result = LIBSSH2_ERROR_EAGAIN;
  if (budget.reached()) {
    LOG_ERROR("scpRecv timeout");
    return;
  }
  buffer.reserve(static_cast<size_t>(size));
  result = timed_libssh2_channel_read_ex_all(context, channel_, false, buffer, static_cast<int>(size),
                                             budget.remainingMs());
  if (result != 0) {
    LOG_ERROR("timed_libssh2_channel_read_ex_all failure, res=" << result);
  } else if (static_cast<int64_t>(buffer.size()) != size) {
    // The stream ended early: a short file must not pass for a whole one.
    LOG_ERROR("SCP download incomplete, got=" << buffer.size() << ", expected=" << size);
    result = -1;
  }
}

AutoScpRecv::~AutoScpRecv() {
  if (opened_ && !context_->invalidated.load()) finishScpChannel(*context_, channel_);
}
