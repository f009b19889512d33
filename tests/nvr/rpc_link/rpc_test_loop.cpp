#include "tests/nvr/rpc_link/rpc_test_loop.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <signal.h>

#include "nvr/rpc_link/rpc_transport.h"
#include "nvr/runtime/common.h"
#include "tests/support/test_support.h"

namespace qrvntest {

int RecordingHandler::handleRequest(const std::string& request, std::string& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
  if (setAnswer_) response = answer_;
  return result_;
}

void RecordingHandler::answerWith(const std::string* answer, int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  setAnswer_ = answer != nullptr;
  answer_ = answer ? *answer : std::string();
  result_ = result;
}

std::vector<std::string> RecordingHandler::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t RecordingHandler::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

RpcTestLoop::RpcTestLoop(IRPCRequestHandler* handler, int firstPort, bool verbose, int controllerPort)
    : transport_(new RPCTransport), controllerPort_(controllerPort) {
  // As the daemon does: a peer that goes away while we write must not end
  // the process.
  signal(SIGPIPE, SIG_IGN);
  evthread_use_pthreads();
  base_ = event_base_new();
  if (!base_ || event_base_priority_init(base_, 3) != 0) {
    initResult_ = -1;
    return;
  }
  thread_ = std::thread([=] { run(handler, firstPort, verbose); });
  waitUntil([this] { return initResult_.load() != -2; }, 10000);
}

void RpcTestLoop::run(IRPCRequestHandler* handler, int firstPort, bool verbose) {
  initResult_ = transport_->initFromPort(pthread_self(), base_, handler, verbose, controllerPort_, firstPort);
  event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
  if (!keepTransport_) transport_.reset();  // on the loop thread: connections freed at once
  exited_ = true;
}

void RpcTestLoop::stopThread() {
  if (!thread_.joinable()) return;
  // A break that comes before the loop has started is forgotten: repeat it.
  waitUntil(
      [this] {
        event_base_loopbreak(base_);
        return exited_.load();
      },
      10000);
  thread_.join();
}

void RpcTestLoop::leaveLoop() {
  keepTransport_ = true;
  stopThread();
}

RpcTestLoop::~RpcTestLoop() {
  stopThread();
  transport_.reset();
  if (base_) event_base_free(base_);
}

int RpcTestLoop::port() const {
  int port = 0;
  if (!transport_ || transport_->getPort(port) != 0) return 0;
  return port;
}

void ControllerFixture::SetUp() {
  std::string err;
  port_ = controller_.listen(0, err);
  ASSERT_GT(port_, 0) << err;
  ASSERT_EQ(0, loop_.initResult());
}

}  // namespace qrvntest
