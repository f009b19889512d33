// The RPC frame, the same in both directions: a signed 32-bit big-endian
// payload length, then the payload (a message text without a terminating
// zero). One frame travels each way on a connection.
#ifndef QRVN_NVR_RPC_FRAME_H
#define QRVN_NVR_RPC_FRAME_H

#include <stdint.h>

#include <limits>
#include <string>

#include <event2/buffer.h>

// Appends one frame holding payload to output. 0, or -1 when the payload is
// longer than a frame can say or the buffer refuses the bytes.
int addRpcFrame(struct evbuffer* output, const std::string& payload);

// What one pass of readRpcFrame found.
enum class RpcFrameRead {
  kWaiting,   // more bytes are needed
  kRejected,  // the length is negative: nothing more is read on this connection
  kTooLong,   // the length is above the reader's limit: the payload is not read
  kComplete,  // payload holds the frame's payload
};

// The warning texts of the side that reads (request or response).
struct RpcFrameTexts {
  const char* sizeHeaderWarning;  // a negative or unreadable length
  const char* copyWarningPrefix;  // "Failed to copy full <x> from evbuffer"
};

// One pass over input, called from a read callback: takes the length once
// four bytes are there (expectedSize, -1 before), then the payload once it is
// whole. Bytes past the frame are left in input with the warning "RPC payload
// exceeded header size". A length above maxSize gives kTooLong on every pass
// (expectedSize holds it) and nothing is logged: the caller ends the
// connection. Loop thread of the buffer event's base.
RpcFrameRead readRpcFrame(struct evbuffer* input, int& expectedSize, std::string& payload,
                          const RpcFrameTexts& texts, int maxSize = std::numeric_limits<int32_t>::max());

#endif  // QRVN_NVR_RPC_FRAME_H
