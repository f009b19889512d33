// Internal to the SSH layer: the whole-buffer loops that the channel and the
// SFTP wrappers share. Not part of any caller's contract.
//
// Both keep one deadline for the call. The write loop hands libssh2 all that
// is left and advances by what it accepted; when nothing was accepted it
// waits for the peer (its window) instead of spinning or calling a partial
// upload complete. The read loop never asks for more than is missing below
// the limit, and without a limit refuses data past kMaxDownloadBytes.
#ifndef QRVN_NVR_LIBSSH2_LOOPS_H
#define QRVN_NVR_LIBSSH2_LOOPS_H

#include <stddef.h>

#include <algorithm>
#include <memory>
#include <string>

#include "nvr/runtime/common.h"
#include "nvr/ssh/libssh2_channel.h"
#include "nvr/ssh/libssh2_retry.h"

namespace sshloop {

// writeOne(data, count, budgetMs) is one time-bounded write: bytes accepted
// or a negative error, which is logged as failure + ", res=" + result.
template <typename WriteOne>
int writeAll(SshSessionContext& context, const ByteBuffer& data, int budgetMs, WriteOne writeOne,
             const char* failure, const char* unit, int line) {
  if (sshretry::refuseInvalidated(context, unit, line)) return -1;
  sshretry::Budget budget(budgetMs);
  size_t offset = 0;
  while (offset < data.size()) {
    int n = writeOne(reinterpret_cast<const char*>(data.data()) + offset, data.size() - offset,
                     budget.remainingMs());
    if (n < 0) {
      logError(std::string(failure) + ", res=" + std::to_string(n), false, unit, line);
      return -1;
    }
    offset += static_cast<size_t>(n);
    if (offset >= data.size()) return 0;
    if (budget.reached()) return LIBSSH2_ERROR_EAGAIN;
    if (n == 0) {
      int wait = sshretry::waitSessionProgress(context, budget.remainingMs());
      if (wait == -1) {
        logError("timedWaitSessionSocket failure, res=-1", false, unit, line);
        return -1;
      }
    }
  }
  return 0;
}

// readOne(buffer, size, budgetMs) is one time-bounded read: bytes read, 0 at
// the end, or a negative error, logged as failure + ", res=" + result. Reads
// go through one block of maxChunk bytes (or the limit when smaller). The
// loop also ends with 0 once complete(buffer) says the data is whole (a
// format that tells its own length), without the read that finds the end.
template <typename ReadOne, typename Complete>
int readAll(SshSessionContext& context, ByteBuffer& buffer, int limit, size_t maxChunk, int budgetMs,
            ReadOne readOne, Complete complete, const char* failure, const char* unit, int line) {
  if (sshretry::refuseInvalidated(context, unit, line)) return -1;
  buffer.clear();
  const bool limited = limit > 0 && limit <= kMaxDownloadBytes;
  size_t chunk = limited ? std::min(maxChunk, static_cast<size_t>(limit)) : maxChunk;
  // Without a limit, one byte past the cap tells oversized data.
  size_t cap = limited ? static_cast<size_t>(limit) : static_cast<size_t>(kMaxDownloadBytes) + 1;
  std::unique_ptr<char[]> block(new char[chunk]);
  sshretry::Budget budget(budgetMs);
  for (;;) {
    size_t want = std::min(chunk, cap - buffer.size());
    int n = readOne(block.get(), want, budget.remainingMs());
    if (n < 0) {
      logError(std::string(failure) + ", res=" + std::to_string(n), false, unit, line);
      return -1;
    }
    if (n > 0) {
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(block.get());
      buffer.insert(buffer.end(), bytes, bytes + n);
      if (limited && buffer.size() >= cap) return 0;
      if (buffer.size() > static_cast<size_t>(kMaxDownloadBytes)) {
        logError("Remote data exceeds the 30mb limit, refused after " + std::to_string(buffer.size()) + " bytes",
                 false, unit, line);
        return -1;
      }
      if (complete(static_cast<const ByteBuffer&>(buffer))) return 0;
    }
    if (budget.reached()) return LIBSSH2_ERROR_EAGAIN;
    if (n == 0) return 0;
  }
}

// Reads to the end of the data (or the limit).
template <typename ReadOne>
int readAll(SshSessionContext& context, ByteBuffer& buffer, int limit, size_t maxChunk, int budgetMs,
            ReadOne readOne, const char* failure, const char* unit, int line) {
  return readAll(
      context, buffer, limit, maxChunk, budgetMs, readOne, [](const ByteBuffer&) { return false; }, failure, unit,
      line);
}

}  // namespace sshloop

#endif  // QRVN_NVR_LIBSSH2_LOOPS_H
