// The daemon's stop: once its event loop has ended, main signals the stop so
// that every job still waiting on a peer gives up at once, and the work
// queues can stop within their budgets.
//
// The stop is one process-wide flag, set once and never cleared, plus a
// registry of listeners told about it. Blocking waits reach it in one of two
// ways: a wait on a socket registers the socket (AutoStopSocket), which is
// shut down in both directions at the stop, so a poll on it, or a library's
// own poll (libssh2, libcurl), wakes with an error or the end of the stream;
// a wait on a condition registers a listener that ends the wait; short
// polling loops read the flag.
//
// Contract with main: signalStop() is called only after the event loop has
// returned, so whoever sees the stop also knows that no loop callback runs
// any more (a buffer event may then be freed on any thread).
//
// Lock order: the registry mutex, then whatever a listener's onStop takes;
// the logger's mutexes innermost.
#ifndef QRVN_NVR_STOP_SIGNAL_H
#define QRVN_NVR_STOP_SIGNAL_H

// Sets the stop flag and tells every registered listener. Any thread, any
// number of times (the listeners hear it once per call; onStop must be
// idempotent).
void signalStop();
// True once signalStop() was called.
bool isStopSignaled();

// Told about the stop, on the thread that signals it, under the registry
// mutex: must not block, and must not register or unregister listeners.
class IStopListener {
 public:
  virtual ~IStopListener() {}
  virtual void onStop() = 0;
};

// Registers a listener for its own lifetime. When the stop was signaled
// already, the listener is told at once, in the constructor. After the
// destructor has returned, onStop is neither running nor called again.
class AutoStopListener {
 public:
  explicit AutoStopListener(IStopListener& listener);
  ~AutoStopListener();
  AutoStopListener(const AutoStopListener&) = delete;
  AutoStopListener& operator=(const AutoStopListener&) = delete;

 private:
  IStopListener* listener_;
};

// Shuts fd down (both directions) at the stop; when the stop was signaled
// already, at once. The socket must stay open until it is unwatched: a
// closed number may be reused at any moment. Any thread.
void watchSocketForStop(int fd);
// Ends the watch of fd; call before closing it. Any thread.
void unwatchSocketForStop(int fd);

// Watches one socket for its own lifetime (fd -1: nothing). Destroy it
// before the socket is closed.
class AutoStopSocket {
 public:
  explicit AutoStopSocket(int fd) : fd_(fd) {
    if (fd_ >= 0) watchSocketForStop(fd_);
  }
  ~AutoStopSocket() {
    if (fd_ >= 0) unwatchSocketForStop(fd_);
  }
  AutoStopSocket(const AutoStopSocket&) = delete;
  AutoStopSocket& operator=(const AutoStopSocket&) = delete;

 private:
  int fd_;
};

#endif  // QRVN_NVR_STOP_SIGNAL_H
