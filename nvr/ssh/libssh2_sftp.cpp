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
  return SSH_RETRY(context, budgetMs, kWhenReached, [&] {
    handle = libssh2_sftp_open_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size()), flags, mode,
                                  LIBSSH2_SFTP_OPENFILE);
    return handle ? 0 : statusOf(sftp, libssh2_session_last_errno(context.session));
  });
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
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] {
    return statusOf(sftp, libssh2_sftp_unlink_ex(sftp, path.c_str(), static_cast<unsigned int>(path.size())));
  });
}

int timed_libssh2_sftp_rename_ex2(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& source,
                                  const std::string& target, long flags, int budgetMs) {
  return SSH_RETRY(context, budgetMs, kWhenExceeded, [&] {
    return statusOf(sftp, libssh2_sftp_rename_ex(sftp, source.c_str(), static_cast<unsigned int>(source.size()),
                                                 target.c_str(), static_cast<unsigned int>(target.size()), flags));
  });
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

int sftpWaitAndMoveDown(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                        ByteBuffer& buffer, int budgetMs) {
  sshretry::Budget budget(budgetMs);
  const std::string moved = path + "_tmp_sftp";
  int rc = timed_libssh2_sftp_unlink(context, sftp, moved, budgetMs);
  if (rc != 0 && rc != kNoSuchFile) {
    LOG_ERROR("timed_libssh2_sftp_unlink failure, res=" << rc);
    return -1;
  }
  for (;;) {
    if (budget.reached()) {
      LOG_ERROR("sftpWaitAndMoveDown timeout");
      return -1;
    }
    int renamed = timed_libssh2_sftp_rename_ex2(context, sftp, path, moved, kRenameFlags, budget.remainingMs());
    if (renamed == LIBSSH2_ERROR_EAGAIN && budget.reached()) {
      LOG_ERROR("sftpWaitAndMoveDown timeout");
      return -1;
    }
    if (renamed != 0 && renamed != kNoSuchFile) {
      LOG_ERROR("timed_libssh2_sftp_rename_ex2 failure, res=" << renamed);
      return -1;
    }
    if (budget.reached()) {
      LOG_ERROR("sftpWaitAndMoveDown timeout");
      return -1;
    }
    LIBSSH2_SFTP_ATTRIBUTES attrs;
    int stat = timed_libssh2_sftp_stat(context, sftp, moved, attrs, budget.remainingMs());
    if (stat == LIBSSH2_ERROR_EAGAIN && budget.reached()) {
      LOG_ERROR("sftpWaitAndMoveDown timeout");
      return -1;
    }
    if (stat != 0 && stat != kNoSuchFile) {
      LOG_ERROR("timed_libssh2_sftp_stat failure, res=" << stat);
      return -1;
    }
    if (renamed == 0 && stat == 0) {
      if (budget.reached()) {
        LOG_ERROR("sftpWaitAndMoveDown timeout");
        return -1;
      }
      rc = sftpRecv(context, sftp, moved, buffer, budget.remainingMs());
      if (rc != 0) {
        LOG_ERROR("sftpRecv failure, res=" << rc);
        return -1;
      }
      return 0;
    }
    sleepMs(1);
  }
}
