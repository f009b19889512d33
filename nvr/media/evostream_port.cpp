// The check runs in libcurl's pre-request callback, on the thread of the
// request, with the process's shared socket diagnostics look-up.
//
// The listener, not the far end of the connection, is asked: a connection
// the server has not accepted yet has no owner of its own (the kernel
// reports root for it). The kernel hands a connection to the listener it
// would report here; a second listener of another user cannot join it (a
// shared port needs the same user).
#include "nvr/media/evostream_port.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "nvr/runtime/common.h"
#include "nvr/runtime/sock_diag.h"

namespace {

const int64_t kNoRefusal = -1;
const int64_t kUnknownOwner = -2;
const int64_t kWrongAddress = -3;

const char* const kLoopback = "127.0.0.1";

std::string listenerText() { return std::string("the listener at ") + kLoopback + ":" + std::to_string(kEvoApiPort); }

}  // namespace

EvostreamPortGuard::EvostreamPortGuard(int mode)
    : trustedUid_(mode == 2 ? static_cast<int64_t>(geteuid()) : -1), lastRefusal_(kNoRefusal) {}

int EvostreamPortGuard::admit(const char* ip, int port, bool mayPin) {
  if (ip == nullptr || strcmp(ip, kLoopback) != 0 || port != kEvoApiPort) {
    refuse(kWrongAddress, std::string("connected to ") + (ip ? ip : "?") + ":" + std::to_string(port) +
                              ", not to " + kLoopback + ":" + std::to_string(kEvoApiPort));
    return -1;
  }
  uid_t owner = 0;
  if (sharedLoopbackListenerOwner(port, owner) != 0) {
    const int err = errno;
    refuse(kUnknownOwner, "the owner of " + listenerText() + " is unknown (" + strerror(err) + ")");
    return -1;
  }
  int64_t trusted = trustedUid_.load();
  if (trusted < 0 && mayPin && trustedUid_.compare_exchange_strong(trusted, owner)) {
    trusted = owner;
    LOG_INFO("[EVO] the media server's user is uid " << owner << ", the owner of " << listenerText());
  }
  if (static_cast<int64_t>(owner) != trusted) {
    refuse(owner, listenerText() + " belongs to uid " + std::to_string(owner) + ", not to the media server's user (" +
                      (trusted < 0 ? std::string("none known yet") : "uid " + std::to_string(trusted)) + ")");
    return -1;
  }
  lastRefusal_.store(kNoRefusal);
  return 0;
}

void EvostreamPortGuard::refuse(int64_t kind, const std::string& why) {
  if (lastRefusal_.exchange(kind) == kind) return;
  LOG_ERROR("Media server request refused: " << why);
}
