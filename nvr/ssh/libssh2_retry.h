// Internal to the SSH layer: the retry rule shared by every channel, SCP and
// SFTP wrapper. Not part of any caller's contract.
//
// A wrapper refuses an invalidated session at once, then calls libssh2 until
// it stops answering EAGAIN, waiting on the session's socket between tries.
// The budget is one deadline on the monotonic clock. The wrappers that
// create an object give up once the budget is reached; the others only once
// it is exceeded by a whole millisecond, so at exactly the budget they make
// one more wait of 0 ms.
#ifndef QRVN_NVR_LIBSSH2_RETRY_H
#define QRVN_NVR_LIBSSH2_RETRY_H

#include <limits.h>

#include "nvr/runtime/common.h"
#include "nvr/ssh/libssh2_session.h"

namespace sshretry {

enum GiveUp { kWhenReached, kWhenExceeded };

// One operation's budget.
class Budget {
 public:
  explicit Budget(int budgetMs) : deadline_(budgetMs), grace_(budgetMs < INT_MAX ? budgetMs + 1 : budgetMs) {}
  int remainingMs() const { return deadline_.remainingMs(); }
  bool reached() const { return deadline_.expired(); }
  bool exceeded() const { return grace_.expired(); }
  bool over(GiveUp rule) const { return rule == kWhenReached ? reached() : exceeded(); }

 private:
  Deadline deadline_;
  Deadline grace_;
};

// Logs "Session invalidated" and answers true when the context is abandoned.
bool refuseInvalidated(const SshSessionContext& context, const char* unit, int line);

// Waits at most ms for the socket in the direction the session is blocked
// on, or for inbound data when it reports none (a peer's window adjustment
// arrives inbound). Logs nothing: 0 ready, -37 time-out, -1 failed.
int waitSessionProgress(const SshSessionContext& context, int ms);

// Runs call() (a libssh2 call giving an int result or error code) under the
// rule above. Logs "timedWaitSessionSocket failure, res=" for a failed wait.
template <typename Call>
int retry(SshSessionContext& context, int budgetMs, GiveUp rule, Call call, const char* unit, int line) {
  if (refuseInvalidated(context, unit, line)) return -1;
  Budget budget(budgetMs);
  for (;;) {
    int rc = call();
    if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
    if (budget.over(rule)) return LIBSSH2_ERROR_EAGAIN;
    int wait = timedWaitSessionSocket(context.session, context.socket, budget.remainingMs());
    if (wait != 0) {
      logError("timedWaitSessionSocket failure, res=" + std::to_string(wait), false, unit, line);
      return wait;
    }
  }
}

}  // namespace sshretry

#define SSH_RETRY(context, budgetMs, rule, call) \
  ::sshretry::retry((context), (budgetMs), ::sshretry::rule, call, QRVN_UNIT, __LINE__)

#endif  // QRVN_NVR_LIBSSH2_RETRY_H
