// libFuzzer target for the RPC frame reader and the password masking of the
// texts it hands on: any local process may connect to the RPC port and send
// any bytes. The first input byte picks how the bytes arrive (in one piece or
// in small pieces, as a socket may deliver them), the second the length limit
// (the server's, or a small one the input can reach); the reader runs after
// each piece as the read callback does. Checks besides memory safety: a
// complete frame's payload has exactly the announced size and is within the
// limit, a rejected or too long length stays so, masking a text twice
// changes nothing more, and a logged text stays within its bound.
#include <stdint.h>

#include <memory>
#include <string>

#include <event2/buffer.h>

#include "fuzz/fuzz_check.h"
#include "nvr/rpc_link/rpc_frame.h"
#include "nvr/rpc_link/rpc_mask.h"
#include "nvr/rpc_link/rpc_transport.h"
#include "nvr/runtime/common.h"

namespace {

const RpcFrameTexts kTexts = {"Invalid request size header", "Failed to copy full request from evbuffer"};

void checkMask(const std::string& text) {
  const std::string masked = maskRpcSecrets(text);
  fuzzCheck(maskRpcSecrets(masked) == masked);
  const std::string logged = rpcLogText(text);
  fuzzCheck(logged.size() <= kLogTextLimit + 40);
  fuzzCheck(logged.size() > kLogTextLimit || logged == masked);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logToConsole = false;  // every refused length would log a warning
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0] == 0 ? size : data[0] % 16 + 1;
  const int maxSize = data[1] == 0 ? RPCTransport::kMaxRequestSize : data[1];
  data += 2;
  size -= 2;
  std::unique_ptr<evbuffer, void (*)(evbuffer*)> input(evbuffer_new(), evbuffer_free);
  if (!input) return 0;
  int expectedSize = -1;
  bool rejected = false;
  bool tooLong = false;
  for (size_t offset = 0; offset < size; offset += piece) {
    const size_t length = size - offset < piece ? size - offset : piece;
    fuzzCheck(evbuffer_add(input.get(), data + offset, length) == 0);
    std::string payload;
    const RpcFrameRead read = readRpcFrame(input.get(), expectedSize, payload, kTexts, maxSize);
    if (rejected) fuzzCheck(read == RpcFrameRead::kRejected);
    if (tooLong) fuzzCheck(read == RpcFrameRead::kTooLong);
    if (read == RpcFrameRead::kRejected) {
      fuzzCheck(expectedSize < 0);
      rejected = true;
    } else if (read == RpcFrameRead::kTooLong) {
      fuzzCheck(expectedSize > maxSize);
      tooLong = true;
    } else if (read == RpcFrameRead::kComplete) {
      fuzzCheck(expectedSize >= 0 && expectedSize <= maxSize && payload.size() == static_cast<size_t>(expectedSize));
      checkMask(payload);
      expectedSize = -1;  // the next frame's length follows, as on a reused buffer
    }
  }
  checkMask(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
