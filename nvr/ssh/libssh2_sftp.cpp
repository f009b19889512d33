// SFTP wrappers and file operations.
//
// Waiting for a file costs one small request per millisecond or so; that is
// the price of not having a notification from the camera.
#include "nvr/ssh/libssh2_sftp.h"

#include <string.h>


#include "nvr/runtime/common.h"
#include "nvr/ssh/libssh2_loops.h"
#include "nvr/ssh/libssh2_retry.h"

namespace {
const int kSftpBudgetMs = 5000;
// libssh2 keeps about four times the size of each read in flight; 64 KiB
// reads keep enough requests going for bulk downloads (16 KiB reads ran at a
// third of the speed on loopback), and the size must stay the same for the
// whole file: libssh2 does not widen its read-ahead mid-file.
const size_t kReadChunk = 65536;
const unsigned long kReadFlags = LIBSSH2_FXF_READ;
const unsigned long kWriteFlags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
const long kRenameFlags =
    LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
const int kNoSuchFile = LIBSSH2_FX_NO_SUCH_FILE;

// The server's status in place of libssh2's "SFTP protocol error".
int statusOf(LIBSSH2_SFTP* sftp, int rc) {
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp) return static_cast<int>(libssh2_sftp_last_error(sftp));
  return rc;
}

// One libssh2 call of an operation, its -31 replaced by the server's status.
// A non-blocking call sends the request and then answers -37 until the
// server's answer is in; calling again (with the same arguments) goes on
// with the same request.
int openOnce(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags,
             long mode, LIBSSH2_SFTP_HANDLE*& handle) {
  handle = libssh2_sftp_open_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()), flags, mode,
                                LIBSSH2_SFTP_OPENFILE);
  return handle ? 0 : statusOf(sftp, libssh2_session_last_errno(context.session));
}

int unlinkOnce(LIBSSH2_SFTP* sftp, const std::string& path) {
  return statusOf(sftp, libssh2_sftp_unlink_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size())));
}

int renameOnce(LIBSSH2_SFTP* sftp, const std::string& source, const std::string& target, long flags) {
  return statusOf(sftp, libssh2_sftp_rename_ex(sftp, source.c_str(), static_cast<unsigned int>(source.size()),
                                               target.c_str(), static_cast<unsigned int>(target.size()), flags));
}

// Reads and writes keep -31 so that their loops see a failure; the status
// goes to the log.
int logRefusal(LIBSSH2_SFTP* sftp, int rc, const char* what) {
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp) {
    LOG_ERROR(what << " refused by the server, sftp status=" << libssh2_sftp_last_error(sftp));
  }
  return rc;
}
}  // namespace

int timed_libssh2_sftp_init(SshSessionContext& context, LIBSSH2_SFTP*& sftp, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenReached, [&] {
    sftp = libssh2_sftp_init(context.session);
    return sftp ? 0 : libssh2_session_last_errno(context.session);
  });
}

int timed_libssh2_sftp_open_ex2(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                                unsigned long flags, long mode, LIBSSH2_SFTP_HANDLE*& handle, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenReached, [&] { return openOnce(context, sftp, path, flags, mode, handle); });
}

int timed_libssh2_sftp_read(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle,
                            char* buffer, size_t size, int budgetMs) {
  int rc = SSH_RETRY(context, budgetMs, kWhenExceeded,
                     [&] { return static_cast<int>(libssh2_sftp_read(handle, buffer, size)); });
  return logRefusal(sftp, rc, "timed_libssh2_sftp_read");
}

int timed_libssh2_sftp_write(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle,
                             const char* data, size_t count, int budgetMs) {
  int rc = SSH_RETRY(context, budgetMs, kWhenExceeded,
                     [&] { return static_cast<int>(libssh2_sftp_write(handle, data, count)); });
  return logRefusal(sftp, rc, "timed_libssh2_sftp_write");
}

int timed_libssh2_sftp_close_handle(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle,
                                    int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded,
                   [&] { return statusOf(sftp, libssh2_sftp_close_handle(handle)); });
}

int timed_libssh2_sftp_stat(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                            LIBSSH2_SFTP_ATTRIBUTES& attrs, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] {
    return statusOf(sftp, libssh2_sftp_stat_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()),
                                               LIBSSH2_SFTP_STAT, &attrs));
  });
}

int timed_libssh2_sftp_unlink(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                              int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] { return unlinkOnce(sftp, path); });
}

int timed_libssh2_sftp_rename_ex2(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& source,
                                  const std::string& target, long flags, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] { return renameOnce(sftp, source, target, flags); });
}

int timed_libssh2_sftp_shutdown(SshSessionContext& context, LIBSSH2_SFTP* sftp, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] { return statusOf(sftp, libssh2_sftp_shutdown(sftp)); });
}

int timed_libssh2_sftp_mkdir(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path, long mode,
                             int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] {
    return statusOf(sftp, libssh2_sftp_mkdir_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()), mode));
  });
}

int timed_libssh2_sftp_rmdir(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                             int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] {
    return statusOf(sftp, libssh2_sftp_rmdir_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size())));
  });
}

int timed_libssh2_sftp_write_all(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle,
                                 const ByteBuffer& data, int budgetMs) {
  return sshloop::writeAll(
      context, data, budgetMs,
      [&](const char* bytes, size_t count, int ms) {
        return timed_libssh2_sftp_write(context, sftp, handle, bytes, count, ms);
      },
      "timed_libssh2_sftp_write failure", QRVN_UNIT, __LINE__);
}

int timed_libssh2_sftp_read_all(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle,
                                ByteBuffer& buffer, int limit, int budgetMs) {
  return sshloop::readAll(
      context, buffer, limit, kReadChunk, budgetMs,
      [&](char* bytes, size_t size, int ms) { return timed_libssh2_sftp_read(context, sftp, handle, bytes, size, ms); },
      "timed_libssh2_sftp_read failure", QRVN_UNIT, __LINE__);
}

namespace {
// Finishes the closes left unfinished on sftp (see SshSessionContext) within
// budgetMs: 0 when none is left, -37 when the budget ran out first. A close
// that ends in an error is dropped: libssh2 has released the handle or the
// session is failing anyway.
int finishUnclosedHandles(SshSessionContext& context, LIBSSH2_SFTP* sftp, int budgetMs) {
  Deadline deadline(budgetMs);
  auto& unclosed = context.unclosedSftpHandles;
  for (auto it = unclosed.begin(); it != unclosed.end();) {
    if (it->first != sftp) {
      ++it;
      continue;
    }
    int rc = timed_libssh2_sftp_close_handle(context, sftp, it->second, deadline.remainingMs());
    if (rc == LIBSSH2_ERROR_EAGAIN) return rc;
    if (rc != 0) LOG_ERROR("timed_libssh2_sftp_close_handle failure, res=" << rc);
    it = unclosed.erase(it);
  }
  return 0;
}
}  // namespace

AutoSftpSession::AutoSftpSession(SshSessionContext& context, LIBSSH2_SFTP*& sftp, int& result)
    : opened_(false), context_(&context), sftp_(nullptr) {
  sftp = nullptr;
  result = timed_libssh2_sftp_init(context, sftp_, kSftpBudgetMs);
  if (result != 0) {
    LOG_ERROR("timed_libssh2_sftp_init failure, res=" << result);
    sftp_ = nullptr;
    return;
  }
  opened_ = true;
  sftp = sftp_;
}

AutoSftpSession::~AutoSftpSession() {
  if (!opened_ || context_->invalidated.load()) return;
  Deadline deadline(kSftpBudgetMs);
  if (finishUnclosedHandles(*context_, sftp_, deadline.remainingMs()) != 0) {
    LOG_ERROR("Unclosed SFTP handles left at shutdown");
  }
  int rc = timed_libssh2_sftp_shutdown(*context_, sftp_, deadline.remainingMs());
  if (rc != 0) LOG_ERROR("timed_libssh2_sftp_shutdown failure, res=" << rc);
}

AutoSftpHandle::AutoSftpHandle(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                               unsigned long flags, LIBSSH2_SFTP_HANDLE*& handle, int budgetMs, int& result)
    : opened_(false), context_(&context), sftp_(sftp), deadline_(budgetMs), handle_(nullptr) {
  handle = nullptr;
  result = finishUnclosedHandles(context, sftp, budgetMs);
  if (result == 0) {
    result = timed_libssh2_sftp_open_ex2(context, sftp, path, flags, 0666, handle_, deadline_.remainingMs());
  }
  if (result != 0) {
    LOG_ERROR("timed_libssh2_sftp_open_ex2 failure, res=" << result);
    handle_ = nullptr;
    return;
  }
  opened_ = true;
  handle = handle_;
}

AutoSftpHandle::~AutoSftpHandle() {
  if (!opened_ || context_->invalidated.load()) return;
  int rc = timed_libssh2_sftp_close_handle(*context_, sftp_, handle_, deadline_.remainingMs());
  if (rc != 0) LOG_ERROR("timed_libssh2_sftp_close_handle failure, res=" << rc);
  if (rc == LIBSSH2_ERROR_EAGAIN) context_->unclosedSftpHandles.emplace_back(sftp_, handle_);
}

namespace {
// One whole-file transfer: opens path with flags, runs transfer(handle,
// remaining ms) and closes the file on return, all within the one budget.
template <typename Transfer>
int transferFile(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags,
                 int budgetMs, const char* openFailure, const char* transferFailure, Transfer transfer) {
  sshretry::Budget budget(budgetMs);
  LIBSSH2_SFTP_HANDLE* handle = nullptr;
  int rc = 0;
  AutoSftpHandle file(context, sftp, path, flags, handle, budgetMs, rc);
  if (rc != 0) {
    LOG_ERROR(openFailure << ", res=" << rc);
    return -1;
  }
  if (budget.reached()) {
    LOG_ERROR("AutoSftpHandle timeout");
    return -1;
  }
  rc = transfer(handle, budget.remainingMs());
  if (rc != 0) {
    LOG_ERROR(transferFailure << ", res=" << rc);
    return -1;
  }
  return 0;
}
}  // namespace

int sftpSend(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path, const ByteBuffer& data,
             int budgetMs) {
  return transferFile(context, sftp, path, kWriteFlags, budgetMs, "Failed to create SFTP upload handle",
                      "Failed to upload file with SFTP", [&](LIBSSH2_SFTP_HANDLE* handle, int ms) {
                        return timed_libssh2_sftp_write_all(context, sftp, handle, data, ms);
                      });
}

int sftpRecv(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path, ByteBuffer& buffer,
             int budgetMs) {
  return transferFile(context, sftp, path, kReadFlags, budgetMs, "Failed to create SFTP download handle",
                      "Failed to download file with SFTP", [&](LIBSSH2_SFTP_HANDLE* handle, int ms) {
                        return timed_libssh2_sftp_read_all(context, sftp, handle, buffer, 0, ms);
                      });
}

int sftpWaitForFilesExist(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::vector<std::string>& paths,
                          int budgetMs) {
  sshretry::Budget budget(budgetMs);
  size_t index = 0;
  int remaining = budgetMs;
  while (index < paths.size()) {
    LIBSSH2_SFTP_ATTRIBUTES attrs;
    int rc = timed_libssh2_sftp_stat(context, sftp, paths[index], attrs, remaining);
    if (rc == LIBSSH2_ERROR_EAGAIN && budget.reached()) {
      LOG_ERROR("sftpWaitForFilesExist timeout");
      return -1;
    }
    if (rc != 0 && rc != kNoSuchFile) {
      LOG_ERROR("timed_libssh2_sftp_stat failure, res=" << rc);
      return -1;
    }
    if (budget.reached()) {
      LOG_ERROR("sftpWaitForFilesExist timeout");
      return -1;
    }
    if (rc == kNoSuchFile) {
      sleepMs(1);
      index = 0;
    } else {
      ++index;
    }
    remaining = budget.remainingMs();
  }
  return 0;
}

namespace {
// An SFTP request sent now whose answer is taken later. libssh2 keeps one
// request in flight per kind of operation and matches answers by request
// id, and the server answers in order, so requests of different kinds can
// travel together and share one round trip.
template <typename Call>
class SentAhead {
 public:
  SentAhead(Call call, sshretry::GiveUp rule) : call_(call), rule_(rule), rc_(call_()) {}
  // The answer, waited for within budgetMs (asked for once only).
  int answer(SshSessionContext& context, int budgetMs) {
    if (rc_ == LIBSSH2_ERROR_EAGAIN) rc_ = sshretry::retry(context, budgetMs, rule_, call_, QRVN_UNIT, __LINE__);
    return rc_;
  }

 private:
  Call call_;
  sshretry::GiveUp rule_;
  int rc_;
};

template <typename Call>
SentAhead<Call> sendAhead(Call call, sshretry::GiveUp rule) {
  return SentAhead<Call>(call, rule);
}

void closeNow(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle, int budgetMs) {
  int rc = timed_libssh2_sftp_close_handle(context, sftp, handle, budgetMs);
  if (rc != 0) LOG_ERROR("timed_libssh2_sftp_close_handle failure, res=" << rc);
  if (rc == LIBSSH2_ERROR_EAGAIN) context.unclosedSftpHandles.emplace_back(sftp, handle);
}

// Downloads the moved file through its open handle and closes it.
int readMovedFile(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle, ByteBuffer& buffer,
                  const SftpFileLength& length, const sshretry::Budget& budget) {
  auto whole = [&length](const ByteBuffer& bytes) {
    const size_t n = length.lengthOf ? length.lengthOf(bytes) : 0;
    return n != 0 && bytes.size() >= n;
  };
  int rc = LIBSSH2_ERROR_EAGAIN;
  if (!budget.reached()) {
    rc = sshloop::readAll(
        context, buffer, 0, length.firstRead ? length.firstRead : kReadChunk, budget.remainingMs(),
        [&](char* bytes, size_t size, int ms) { return timed_libssh2_sftp_read(context, sftp, handle, bytes, size, ms); },
        whole, "timed_libssh2_sftp_read failure", QRVN_UNIT, __LINE__);
  }
  if (rc != 0) {
    LOG_ERROR("Failed to download file with SFTP, res=" << rc);
    closeNow(context, sftp, handle, budget.remainingMs());
    LOG_ERROR("sftpRecv failure, res=-1");
    return -1;
  }
  // The close is waited for: libssh2 frees a handle only once its close is
  // answered, and a session that is abandoned in between would keep it.
  closeNow(context, sftp, handle, budget.remainingMs());
  return 0;
}
}  // namespace

int sftpWaitAndMoveDown(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                        ByteBuffer& buffer, int budgetMs, const SftpFileLength& length) {
  sshretry::Budget budget(budgetMs);
  const std::string moved = path + "_tmp_sftp";
  if (sshretry::refuseInvalidated(context, QRVN_UNIT, __LINE__)) return -1;
  if (finishUnclosedHandles(context, sftp, budgetMs) != 0) {
    LOG_ERROR("sftpWaitAndMoveDown timeout");
    return -1;
  }
  // The first pass removes a leftover copy; every pass moves the file and
  // opens the moved copy. The requests go out together and the server runs
  // them in order, so the open finds the file that the rename just moved,
  // or nothing while the camera has not written the next one.
  for (bool firstPass = true;; firstPass = false) {
    if (budget.reached()) {
      LOG_ERROR("sftpWaitAndMoveDown timeout");
      return -1;
    }
    if (sshretry::refuseInvalidated(context, QRVN_UNIT, __LINE__)) return -1;
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    auto removal = sendAhead([&] { return firstPass ? unlinkOnce(sftp, moved) : 0; }, sshretry::kWhenExceeded);
    auto move = sendAhead([&] { return renameOnce(sftp, path, moved, kRenameFlags); }, sshretry::kWhenExceeded);
    auto open =
        sendAhead([&] { return openOnce(context, sftp, moved, kReadFlags, 0666, handle); }, sshretry::kWhenReached);
    // Every answer is taken (or its wait gave up) before anything is decided.
    const int removed = removal.answer(context, budget.remainingMs());
    const int renamed = move.answer(context, budget.remainingMs());
    const int opened = open.answer(context, budget.remainingMs());
    if (opened != 0) handle = nullptr;
    const bool timedOut =
        removed == LIBSSH2_ERROR_EAGAIN || renamed == LIBSSH2_ERROR_EAGAIN || opened == LIBSSH2_ERROR_EAGAIN;
    if (!timedOut && removed != 0 && removed != kNoSuchFile) {
      LOG_ERROR("timed_libssh2_sftp_unlink failure, res=" << removed);
    } else if (!timedOut && renamed != 0 && renamed != kNoSuchFile) {
      LOG_ERROR("timed_libssh2_sftp_rename_ex2 failure, res=" << renamed);
    } else if (timedOut) {
      LOG_ERROR("sftpWaitAndMoveDown timeout");
    } else if (renamed == 0 && opened != 0) {
      // Moved but not readable: the download's own failure.
      LOG_ERROR("timed_libssh2_sftp_open_ex2 failure, res=" << opened);
      LOG_ERROR("Failed to create SFTP download handle, res=" << opened);
      LOG_ERROR("sftpRecv failure, res=-1");
      return -1;
    } else if (renamed == 0) {
      return readMovedFile(context, sftp, handle, buffer, length, budget);
    } else {
      // Nothing to move yet; a copy under the temporary name that the
      // camera made itself is not ours.
      if (handle) closeNow(context, sftp, handle, budget.remainingMs());
      sleepMs(1);
      continue;
    }
    if (handle) closeNow(context, sftp, handle, budget.remainingMs());
    return -1;
  }
}
