// The end of the daemon's run: the stop and the work queues' termination.
//
// Jobs use the objects main owns (NvrApi, the RPC transport, the media
// server client, the event base), so none may go while a worker runs. The
// stop (stop_signal.h) makes every job that waits on a peer give up at once,
// which lets the queues stop well within their budgets. A worker that still
// outlives its budget may be using any of those objects: the process then
// ends on the spot instead of tearing them down under it.
#ifndef QRVN_NVR_DAEMON_SHUTDOWN_H
#define QRVN_NVR_DAEMON_SHUTDOWN_H

class WorkQueue;

// Budgets of the queues' termination, in the order they are stopped.
const int kQueue2StopMs = 300;
const int kQueue1StopMs = 2500;

// Signals the stop, then terminates queue2 within kQueue2StopMs and queue1
// within kQueue1StopMs (each may be null; queue1 also when queue2 failed).
// Returns 0 when both stopped in time. Otherwise, after the fatal line
// "WorkQueue2 termination failed" or "WorkQueue1 termination failed", the
// process exits with status 255 and the call never returns: every log line
// is written through already, and nothing is destroyed. Main thread, after
// the event loop has returned (or when it never ran).
int stopWorkQueuesOrExit(WorkQueue* queue1, WorkQueue* queue2);

#endif  // QRVN_NVR_DAEMON_SHUTDOWN_H
