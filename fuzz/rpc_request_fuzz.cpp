// libFuzzer target for the request handler's parse-and-check path: any local
// process may send any JSON to the RPC port. The handler runs with real work
// queues that are full (their one worker held, the bound of pending jobs
// reached), so a request that passes its checks ends at a refused enqueue and
// no job runs.
// Checks besides memory safety: the answer is one of the three synchronous
// answers, and a refused request never gets the empty answer.
#include <stdint.h>

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "nvr/rpc/rpc_request_handler.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"
#include "nvr/runtime/workqueue.h"

namespace {

std::atomic<bool> released{false};

// Holds its worker until the run ends.
class HeldJob : public IJobRoutine {
 public:
  std::string getMeta() const override { return "held"; }
  int32_t run() override {
    while (!released) sleepMs(10);
    return 0;
  }
};

WorkQueue* fullQueue() {
  bool ok = false;
  WorkQueue* queue = new WorkQueue(1, ok);
  fuzzCheck(ok);
  int accepted = 0;
  while (queue->enqueueWithoutFuture(std::make_shared<HeldJob>()) == 0) fuzzCheck(++accepted <= 100);
  return queue;
}

WorkQueue* queue1 = nullptr;
WorkQueue* queue2 = nullptr;

// At exit the held jobs are let go and the queues stopped, so nothing is
// left for the leak check.
void releaseQueues() {
  released = true;
  delete queue1;
  delete queue2;
}

const std::string kNvrId = "nvr@fuzz";
const std::string kTag = "fuzz";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logToConsole = false;  // every refused request logs an error line
  queue1 = fullQueue();
  queue2 = fullQueue();
  atexit(releaseQueues);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses the logging switches, so the masking copies of
  // the request log are reached as well.
  const bool verbose = size > 0 && (data[0] & 1);
  const bool logStrip = size > 0 && (data[0] & 2);
  const std::string request(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);

  // A new handler per input: "quit" would refuse every later request.
  RPCJSONRequestHandler handler(nullptr, queue1, queue2, nullptr, nullptr, nullptr, 9000, kNvrId, kTag, 7443, verbose,
                                logStrip);
  std::string answer = kRpcAnswerErr;
  int rc = handler.handleRequest(request, answer);
  fuzzCheck(answer == kRpcAnswerErr || answer == kRpcAnswerAccepted || answer == kRpcAnswerTerminating);
  fuzzCheck(rc == 0 || answer != kRpcAnswerAccepted);
  return 0;
}
