// SFTP on an authenticated session: time-bounded wrappers of libssh2's SFTP
// calls and four file operations (whole-file download and upload, waiting
// for files to exist, and taking a file that a camera program rewrites).
//
// The wrappers follow the channel wrappers' rule (libssh2_channel.h); where
// libssh2 reports -31 (the server answered with an error status) they return
// the server's SFTP status code instead, a positive number (2: no such file,
// 3: permission denied). The read and write wrappers are the exception: they
// keep -31, so a whole-file loop never takes a status for a byte count.
// An SFTP instance and its handles belong to the thread of their session.
#ifndef QRVN_NVR_LIBSSH2_SFTP_H
#define QRVN_NVR_LIBSSH2_SFTP_H

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <string>
#include <vector>

#include "nvr/ssh/libssh2_channel.h"

int timed_libssh2_sftp_init(SshSessionContext& context, LIBSSH2_SFTP*& sftp, int budgetMs);
int timed_libssh2_sftp_open_ex2(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                                unsigned long flags, long mode, LIBSSH2_SFTP_HANDLE*& handle, int budgetMs);
// Bytes read, 0 at the end of the file, or a negative error (-31 refused).
int timed_libssh2_sftp_read(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle,
                            char* buffer, size_t size, int budgetMs);
// Bytes written, or a negative error (-31 refused).
int timed_libssh2_sftp_write(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle,
                             const char* data, size_t count, int budgetMs);
int timed_libssh2_sftp_close_handle(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle,
                                    int budgetMs);
// Follows links; attrs is filled on success.
int timed_libssh2_sftp_stat(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                            LIBSSH2_SFTP_ATTRIBUTES& attrs, int budgetMs);
int timed_libssh2_sftp_unlink(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                              int budgetMs);
int timed_libssh2_sftp_rename_ex2(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& source,
                                  const std::string& target, long flags, int budgetMs);
int timed_libssh2_sftp_shutdown(SshSessionContext& context, LIBSSH2_SFTP* sftp, int budgetMs);
int timed_libssh2_sftp_mkdir(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path, long mode,
                             int budgetMs);
int timed_libssh2_sftp_rmdir(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                             int budgetMs);

// Writes all of data to the open file: 0, -37 when the budget ran out
// (also while the server accepted nothing), -1 when invalidated or a write
// failed.
int timed_libssh2_sftp_write_all(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle,
                                 const ByteBuffer& data, int budgetMs);
// Replaces buffer with the file's bytes: 0 at the end of the file or once
// limit bytes are read (never more), -37 when the budget ran out, -1 when
// invalidated, a read failed, or the file is larger than kMaxDownloadBytes.
int timed_libssh2_sftp_read_all(SshSessionContext& context, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* handle,
                                ByteBuffer& buffer, int limit, int budgetMs);

// The session's SFTP instance, started within 5000 ms; shut down by the
// destructor unless the context is invalidated, within 5000 ms that first
// finish the closes its handles left unfinished.
class AutoSftpSession {
 public:
  // sftp receives the instance (null on failure), result the start's result.
  AutoSftpSession(SshSessionContext& context, LIBSSH2_SFTP*& sftp, int& result);
  ~AutoSftpSession();
  AutoSftpSession(const AutoSftpSession&) = delete;
  AutoSftpSession& operator=(const AutoSftpSession&) = delete;

 private:
  bool opened_;
  SshSessionContext* context_;
  LIBSSH2_SFTP* sftp_;
};

// One open remote file (mode 0666 when created). Opening, using and closing
// it share the one budget given here: the destructor closes it (unless the
// context is invalidated) within what is left, with one try once nothing
// is left; a close still unanswered then is finished before the next open
// on the same instance (inside that open's budget) or at its shutdown.
class AutoSftpHandle {
 public:
  AutoSftpHandle(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path, unsigned long flags,
                 LIBSSH2_SFTP_HANDLE*& handle, int budgetMs, int& result);
  ~AutoSftpHandle();
  AutoSftpHandle(const AutoSftpHandle&) = delete;
  AutoSftpHandle& operator=(const AutoSftpHandle&) = delete;

 private:
  bool opened_;
  SshSessionContext* context_;
  LIBSSH2_SFTP* sftp_;
  Deadline deadline_;
  LIBSSH2_SFTP_HANDLE* handle_;
};

// Writes data as the remote file (created or truncated): 0 or -1. A failed
// upload may leave the file truncated or partly written.
int sftpSend(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path, const ByteBuffer& data,
             int budgetMs);
// Replaces buffer with the remote file (at most kMaxDownloadBytes): 0 or
// -1. After an open failure the buffer is left as it was.
int sftpRecv(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path, ByteBuffer& buffer,
             int budgetMs);
// 0 once every path exists in one pass (restarting after 1 ms at the first
// path while one is missing); -1 on a failed stat or when the budget is used
// up, even when the last stat found the list complete.
int sftpWaitForFilesExist(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::vector<std::string>& paths,
                          int budgetMs);
// What a caller knows of a file that tells its own length: the download
// asks for firstRead bytes at a time and ends as soon as lengthOf(the bytes
// so far) is non-zero and that many bytes are in, without a read that finds
// the end (or earlier, at the file's end). The default reads to the end.
struct SftpFileLength {
  size_t firstRead = 0;                                // 0: bulk reads
  size_t (*lengthOf)(const ByteBuffer& head) = nullptr;  // 0 while not known
};

// Waits for path, renames it to path + "_tmp_sftp" (replacing the previous
// copy) and downloads the moved file: 0 with buffer holding it, else -1 with
// the buffer untouched unless the download itself failed. The removal of the
// old copy, the rename and the open travel together (one round trip).
int sftpWaitAndMoveDown(SshSessionContext& context, LIBSSH2_SFTP* sftp, const std::string& path,
                        ByteBuffer& buffer, int budgetMs, const SftpFileLength& length = SftpFileLength());

#endif  // QRVN_NVR_LIBSSH2_SFTP_H
