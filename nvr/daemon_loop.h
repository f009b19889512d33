// The daemon's event loop: its base and the callbacks main hands to libevent
// and to the crash handler. All but the libevent log and fatal callbacks and
// the crash callback run on the loop thread.
#ifndef QRVN_NVR_DAEMON_LOOP_H
#define QRVN_NVR_DAEMON_LOOP_H

#include <event2/event.h>
#include <stdint.h>
#include <time.h>

#include <string>

class MinidumpDescriptor;
class RPCTransport;
class RPCJSONRequestHandler;
class WorkQueue;

// One libevent base with three priorities (0 most urgent), made with the
// epoll back end avoided. Usable from worker threads once libevent's
// pthreads locking is on.
class AutoEventBase {
 public:
  AutoEventBase();
  ~AutoEventBase();
  AutoEventBase(const AutoEventBase&) = delete;
  AutoEventBase& operator=(const AutoEventBase&) = delete;

  bool isInitialized() const { return base_ != nullptr; }
  struct event_base* get() const { return base_; }

 private:
  struct event_base* base_;
};

// The launch timer's argument: what the "nvrConnection" notification needs.
struct LaunchCtx {
  RPCTransport* transport;
  WorkQueue* queue;
  int controllerPort;
  const std::string* nameFrom;
  bool verbose;
};

// The watchdog timer's argument. Only the loop thread touches it.
struct WatchdogCtx {
  struct event_base* base;
  RPCJSONRequestHandler* handler;
  WorkQueue* queue1;
  WorkQueue* queue2;
  int pingsTimeoutMs;
  bool draining;
  struct timespec drainingSince;
  // The pending counts of the last "Waiting for workqueues to drain" line,
  // when one was written.
  bool drainReported = false;
  int32_t lastPending1 = 0;
  int32_t lastPending2 = 0;
};

// SIGHUP, SIGQUIT, SIGINT, SIGTERM: leave the loop at once. arg: the base.
void onExitSignal(evutil_socket_t signal, short events, void* arg);
// libevent's own messages, into the log. Any thread inside libevent.
void onLibeventLog(int severity, const char* message);
// A fatal libevent error: logged fatally; libevent then ends the process.
void onLibeventFatal(int error);
// After a minidump was written: logs where, to the console and the tee file
// as the log settings say (async-signal-safe), and passes the flag on.
bool onCrashReport(const MinidumpDescriptor& descriptor, void* context, bool succeeded);
// Once, on the loop's first pass: queue the "nvrConnection" notification.
// arg: the LaunchCtx.
void onLaunchTimer(evutil_socket_t fd, short events, void* arg);
// Every 10 ms: the terminate flag, "quit" and the controller's pings turn
// into the end of the loop, draining the work queues first where wanted.
// arg: the WatchdogCtx.
void onWatchdogTimer(evutil_socket_t fd, short events, void* arg);

#endif  // QRVN_NVR_DAEMON_LOOP_H
