#include "tests/support/open_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>

#include "nvr/runtime/common.h"

namespace qrvntest {

OpenGate::OpenGate(const std::string& path)
    : group_(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY)) {
  initialized_ = group_.get() >= 0 &&
                 fanotify_mark(group_.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) == 0;
}

bool OpenGate::awaitOpen(int budgetMs) {
  if (!initialized_) return false;
  struct timespec start;
  monotonicNow(start);
  const size_t before = held_.size();
  for (;;) {
    // Several events may come in one read; each is held until the group closes.
    alignas(struct fanotify_event_metadata) char buf[4096];
    ssize_t n = read(group_.get(), buf, sizeof(buf));
    const struct fanotify_event_metadata* event = reinterpret_cast<const struct fanotify_event_metadata*>(buf);
    for (; n > 0 && FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
      if (event->fd >= 0) held_.emplace_back(new AutoFd(event->fd));
    }
    if (held_.size() > before) return true;
    const uint64_t elapsed = elapsedMsSince(start);
    if (elapsed >= static_cast<uint64_t>(budgetMs)) return false;
    struct pollfd pfd = {group_.get(), POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(budgetMs - elapsed));
  }
}

}  // namespace qrvntest
