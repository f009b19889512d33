// The stop flag and its registry. The flag is set before the registry is
// walked, and a registration reads it under the registry mutex: a listener
// or socket registered at the moment of the stop is told either by the walk
// or by its own registration, possibly by both (onStop is idempotent, and a
// second shutdown of a socket does nothing).
#include "nvr/runtime/stop_signal.h"

#include <sys/socket.h>

#include <atomic>
#include <set>

#include "nvr/runtime/common_pthread.h"

namespace {

struct StopRegistry {
  AutoMutex mutex;
  std::set<IStopListener*> listeners;  // Guarded by mutex
  std::multiset<int> sockets;          // Guarded by mutex
};

std::atomic<bool> stopFlag{false};

// Made on first use and never destroyed: workers may still unregister while
// the process exits.
StopRegistry& registry() {
  static StopRegistry* r = new StopRegistry();
  return *r;
}

void shutDown(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace

void signalStop() {
  stopFlag.store(true);
  StopRegistry& r = registry();
  AutoLock guard(r.mutex);
  for (int fd : r.sockets) shutDown(fd);
  for (IStopListener* listener : r.listeners) listener->onStop();
}

bool isStopSignaled() { return stopFlag.load(); }

AutoStopListener::AutoStopListener(IStopListener& listener) : listener_(&listener) {
  StopRegistry& r = registry();
  AutoLock guard(r.mutex);
  r.listeners.insert(listener_);
  if (stopFlag.load()) listener_->onStop();
}

AutoStopListener::~AutoStopListener() {
  StopRegistry& r = registry();
  AutoLock guard(r.mutex);
  r.listeners.erase(listener_);
}

void watchSocketForStop(int fd) {
  StopRegistry& r = registry();
  AutoLock guard(r.mutex);
  r.sockets.insert(fd);
  if (stopFlag.load()) shutDown(fd);
}

void unwatchSocketForStop(int fd) {
  StopRegistry& r = registry();
  AutoLock guard(r.mutex);
  auto at = r.sockets.find(fd);
  if (at != r.sockets.end()) r.sockets.erase(at);
}
