#include "nvr/rpc_link/rpc_frame.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <limits>

#include "nvr/runtime/common.h"

namespace {
const int kRejectedSize = -2;
}  // namespace

int addRpcFrame(struct evbuffer* output, const std::string& payload) {
  if (payload.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  uint32_t header = htonl(static_cast<uint32_t>(payload.size()));
  if (evbuffer_add(output, &header, sizeof header) != 0) return -1;
  if (!payload.empty() && evbuffer_add(output, payload.data(), payload.size()) != 0) return -1;
  return 0;
}

RpcFrameRead readRpcFrame(struct evbuffer* input, int& expectedSize, std::string& payload,
                          const RpcFrameTexts& texts, int maxSize) {
  size_t available = evbuffer_get_length(input);
  if (expectedSize == -1) {
    if (available < 4) return RpcFrameRead::kWaiting;
    uint32_t header = 0;
    int got = evbuffer_remove(input, &header, sizeof header);
    expectedSize = static_cast<int32_t>(ntohl(header));
    available -= got > 0 ? static_cast<size_t>(got) : 0;
    if (got != 4 || expectedSize < 0) {
      LOG_WARN(texts.sizeHeaderWarning);
      // Kept apart from -1 ("no length yet"): a length field of -1 must not
      // make the next four bytes count as a fresh length.
      expectedSize = kRejectedSize;
    }
  }
  if (expectedSize < 0) return RpcFrameRead::kRejected;
  if (expectedSize > maxSize) return RpcFrameRead::kTooLong;
  size_t size = static_cast<size_t>(expectedSize);
  if (available < size) return RpcFrameRead::kWaiting;
  if (available > size) LOG_WARN("RPC payload exceeded header size");
  payload.assign(size, '\0');
  if (size > 0) {
    int copied = evbuffer_remove(input, &payload[0], size);
    if (copied != expectedSize) {
      LOG_WARN(texts.copyWarningPrefix << ", copied " << (copied < 0 ? 0 : copied) << " of " << size);
      // The zero-filled rest stands: the buffer is always of the full size.
      if (copied > 0 && static_cast<size_t>(copied) < size) memset(&payload[copied], 0, size - copied);
    }
  }
  return RpcFrameRead::kComplete;
}
