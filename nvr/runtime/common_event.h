// Resource wrappers over libevent: one plain event (timer or signal) and one
// socket buffer event.
//
// The daemon runs one thread-safe event base on its loop thread; worker
// threads add and delete timers on it and create buffer events for it. A
// buffer event is always freed on the loop thread: when its owner lets go of
// it on another thread, the free is handed to the loop and awaited for at
// most 5000 ms. Once the daemon's stop is signaled (stop_signal.h), the loop
// has returned and the owner's thread frees it itself.
#ifndef QRVN_NVR_COMMON_EVENT_H
#define QRVN_NVR_COMMON_EVENT_H

#include <pthread.h>
#include <sys/time.h>

#include <event2/bufferevent.h>
#include <event2/event.h>

// One event (a timer, or a signal event) with a priority.
class AutoEvent {
 public:
  // Creates the event on base (fd: a signal number, or -1 for a pure timer;
  // flags: 0 one-shot, EV_PERSIST repeating, EV_SIGNAL|EV_PERSIST signal) and
  // sets its priority (0 most urgent). The event is not armed. ok (when
  // given) is true exactly when the event exists; arg is not owned.
  AutoEvent(struct event_base* base, evutil_socket_t fd, short flags, event_callback_fn callback,
            void* arg, int priority, bool* ok = nullptr);
  // Deletes and frees the event. A callback of it that runs on the loop
  // thread at that moment is waited for; a pending one never runs.
  ~AutoEvent();
  AutoEvent(const AutoEvent&) = delete;
  AutoEvent& operator=(const AutoEvent&) = delete;

  // Arms the event to fire after timeoutMs (the period of a persistent
  // timer; 0 fires on the next loop pass). 0, or -1 when libevent refuses,
  // the event does not exist or timeoutMs is negative. Any thread.
  int add(int timeoutMs);
  // Arms the event without a time-out (signal events). 0 or -1. Any thread.
  int add();
  // Makes the event run once on the next loop pass, without a time-out (a
  // hand-over of work to the loop thread). Nothing when the event does not
  // exist. Any thread.
  void activate();
  // Disarms the event; it stays and can be armed again. 0 or -1. Any thread
  // (from another thread it waits for a callback of the event that runs).
  int del();

 private:
  struct event* event_;  // owned; null when creation failed
};

struct DeferredFreeContext;

// Loop-thread callback of a deferred free: frees the context's buffer event
// and signals the waiting thread. arg is the DeferredFreeContext.
void onDeferredBufferEventFree(evutil_socket_t fd, short events, void* arg);

// One socket buffer event, created close-on-free and thread-safe; its
// callbacks run on the loop thread.
class AutoBufferEvent {
 public:
  // Creates the buffer event on base for fd (an accepted socket, or -1 when
  // bufferevent_socket_connect makes one later), sets timeoutMs as read and
  // write time-out, priority 0 and the callbacks (writeCallback may be null).
  // The socket belongs to the buffer event from then on. loopThread is the
  // thread that runs the base's loop. Failures are logged; check
  // isInitialized().
  AutoBufferEvent(pthread_t loopThread, struct event_base* base, evutil_socket_t fd, int timeoutMs,
                  bufferevent_data_cb readCallback, bufferevent_data_cb writeCallback,
                  bufferevent_event_cb eventCallback, void* arg);
  // Frees the buffer event on the loop thread: at once when called there,
  // otherwise through a one-shot event awaited for at most 5000 ms, or on
  // this thread once the daemon's stop is signaled (no loop runs then). When
  // that runs out, or libevent refuses the one-shot event (logged, no
  // wait), the buffer event is left unfreed (socket open) but with its
  // callbacks cleared and reading and writing disabled, so nothing calls
  // back into the departed owner.
  ~AutoBufferEvent();
  AutoBufferEvent(const AutoBufferEvent&) = delete;
  AutoBufferEvent& operator=(const AutoBufferEvent&) = delete;

  bool isInitialized() const { return initialized_; }
  // The buffer event when initialised, else null. Not owned by the caller.
  struct bufferevent* get() const { return initialized_ ? bev_ : nullptr; }
  // bufferevent_enable with flags (EV_READ, EV_WRITE) when initialised.
  void enable(short flags);

 private:
  void deferredFree();

  pthread_t loopThread_;
  struct event_base* base_;
  struct bufferevent* bev_;  // owned
  bool initialized_;
  struct timeval timeout_;
};

#endif  // QRVN_NVR_COMMON_EVENT_H
