// libevent wrappers on a fresh thread-safe base with three priorities per
// test; buffer events over a UNIX socket pair.
#include "nvr/runtime/common_event.h"

#include <dlfcn.h>
#include <event2/thread.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "nvr/runtime/common.h"
#include "nvr/runtime/common_pthread.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

// Fault injection at the library seam: while set, libevent refuses to arm
// the one-shot event of a deferred buffer-event free; every other call goes
// through to libevent.
std::atomic<bool> gRefuseDeferredFree(false);

extern "C" int event_add(struct event* ev, const struct timeval* tv) {
  using EventAdd = int (*)(struct event*, const struct timeval*);
  static const EventAdd real = reinterpret_cast<EventAdd>(dlsym(RTLD_NEXT, "event_add"));
  if (gRefuseDeferredFree.load() && event_get_callback(ev) == onDeferredBufferEventFree) return -1;
  return real(ev, tv);
}

namespace {

using qrvntest::LogCapture;
using qrvntest::waitUntil;

const int kWaitMs = 10000;

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, evthread_use_pthreads());
    base_ = event_base_new();
    ASSERT_NE(nullptr, base_);
    ASSERT_EQ(0, event_base_priority_init(base_, 3));
  }
  void TearDown() override {
    if (base_) event_base_free(base_);
  }
  // Runs the loop on this thread for at most ms.
  void runLoopFor(int ms) {
    struct timeval tv = msToTimeval(ms);
    event_base_loopexit(base_, &tv);
    event_base_dispatch(base_);
  }
  struct event_base* base_ = nullptr;
};

struct Fired {
  struct event_base* base;
  std::vector<int> tags;
  int stopAfter;
};

struct Tagged {
  Fired* fired;
  int tag;
};

void onFire(evutil_socket_t, short, void* arg) {
  Tagged* t = static_cast<Tagged*>(arg);
  t->fired->tags.push_back(t->tag);
  if (static_cast<int>(t->fired->tags.size()) == t->fired->stopAfter)
    event_base_loopbreak(t->fired->base);
}

struct TimerCase {
  const char* name;
  short flags;
  int timeoutMs;
  int expectedFires;
};

void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

class AutoEventTimerTest : public EventTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(AutoEventTimerTest, Fires) {
  const TimerCase& c = GetParam();
  Fired fired{base_, {}, c.expectedFires};
  Tagged tag{&fired, 1};
  bool ok = false;
  AutoEvent ev(base_, -1, c.flags, onFire, &tag, 1, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(0, ev.add(c.timeoutMs));
  runLoopFor(kWaitMs);
  EXPECT_EQ(static_cast<size_t>(c.expectedFires), fired.tags.size());
}

INSTANTIATE_TEST_SUITE_P(Timers, AutoEventTimerTest,
                         ::testing::Values(TimerCase{"ZeroFiresOnNextPass", 0, 0, 1},
                                           TimerCase{"PersistentRepeats", EV_PERSIST, 10, 3}),
                         [](const ::testing::TestParamInfo<TimerCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(EventTest, MoreUrgentPriorityRunsFirst) {
  Fired fired{base_, {}, 2};
  Tagged low{&fired, 2};
  Tagged high{&fired, 0};
  AutoEvent lowEvent(base_, -1, 0, onFire, &low, 2);
  AutoEvent highEvent(base_, -1, 0, onFire, &high, 0);
  ASSERT_EQ(0, lowEvent.add(0));
  ASSERT_EQ(0, highEvent.add(0));
  runLoopFor(kWaitMs);
  EXPECT_EQ((std::vector<int>{0, 2}), fired.tags);
}

TEST_F(EventTest, SignalEventAddedWithoutTimeout) {
  Fired fired{base_, {}, 1};
  Tagged tag{&fired, SIGUSR1};
  AutoEvent ev(base_, SIGUSR1, EV_SIGNAL | EV_PERSIST, onFire, &tag, 0);
  ASSERT_EQ(0, ev.add());
  raise(SIGUSR1);
  runLoopFor(kWaitMs);
  EXPECT_EQ((std::vector<int>{SIGUSR1}), fired.tags);
}

TEST_F(EventTest, RefusedEventReportsNotOkAndCannotBeAdded) {
  bool ok = true;
  {
    // libevent refuses a signal event that also asks for reading.
    AutoEvent ev(base_, SIGUSR2, EV_SIGNAL | EV_READ, onFire, nullptr, 0, &ok);
    EXPECT_EQ(-1, ev.add(10));
    EXPECT_EQ(-1, ev.add());
  }
  EXPECT_FALSE(ok);
}

TEST_F(EventTest, NegativeTimeoutIsRefused) {
  AutoEvent ev(base_, -1, 0, onFire, nullptr, 0);
  EXPECT_EQ(-1, ev.add(-1));
}

// Workers may arm one timer at the same time; a TSan build reports a race
// when the time-out handed to libevent lives in the shared object.
TEST_F(EventTest, TwoThreadsArmOneTimerAtOnce) {
  Fired fired{base_, {}, 1};
  Tagged tag{&fired, 1};
  AutoEvent ev(base_, -1, 0, onFire, &tag, 0);
  std::atomic<int> ready(0);
  std::atomic<int> refused(0);
  auto arm = [&] {
    ++ready;
    while (ready.load() < 2) {
    }
    for (int i = 0; i < 200; ++i) {
      if (ev.add(1 + i % 2) != 0) ++refused;
    }
  };
  std::thread a(arm);
  std::thread b(arm);
  a.join();
  b.join();
  EXPECT_EQ(0, refused.load());
  runLoopFor(kWaitMs);
  EXPECT_EQ(std::vector<int>{1}, fired.tags);
}

// What the owner of a buffer event sees of its callbacks.
struct Owner {
  std::atomic<int> reads{0};
  std::atomic<int> events{0};
  std::atomic<bool> readOnLoop{false};
  pthread_t loop;
};

void onRead(struct bufferevent* bev, void* arg) {
  Owner* o = static_cast<Owner*>(arg);
  char buf[64];
  bufferevent_read(bev, buf, sizeof buf);
  o->readOnLoop = pthread_equal(pthread_self(), o->loop) != 0;
  ++o->reads;
}

void onEvent(struct bufferevent*, short, void* arg) { ++static_cast<Owner*>(arg)->events; }

// Runs the base's loop on its own thread until stopped.
class LoopThread : public IThreadRoutine {
 public:
  explicit LoopThread(struct event_base* base) : base_(base), thread_(new AutoThread(*this)) {}
  ~LoopThread() { stop(); }
  int run() override {
    id_ = pthread_self();
    running_ = true;
    event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
    exited_ = true;
    return 0;
  }
  bool waitRunning() { return waitUntil([this] { return running_.load(); }, kWaitMs); }
  pthread_t id() const { return id_; }
  // Leaves the loop and joins the thread.
  void stop() {
    if (!thread_) return;
    // A break that comes before the loop has started is forgotten: repeat it.
    waitUntil(
        [this] {
          event_base_loopbreak(base_);
          return exited_.load();
        },
        kWaitMs);
    thread_.reset();
  }

 private:
  struct event_base* base_;
  pthread_t id_;
  std::atomic<bool> running_{false};
  std::atomic<bool> exited_{false};
  std::unique_ptr<AutoThread> thread_;
};

class AutoBufferEventTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    evutil_make_socket_nonblocking(fds_[0]);
  }
  void TearDown() override {
    close(fds_[1]);
    EventTest::TearDown();
  }
  // True when the peer sees the buffer event's socket closed.
  bool peerSeesClose() {
    char c;
    return waitUntil([&] { return recv(fds_[1], &c, 1, MSG_DONTWAIT) == 0; }, kWaitMs);
  }
  std::unique_ptr<AutoBufferEvent> make(pthread_t loop, Owner& owner, int timeoutMs = 60000) {
    owner.loop = loop;
    return std::unique_ptr<AutoBufferEvent>(new AutoBufferEvent(
        loop, base_, fds_[0], timeoutMs, onRead, nullptr, onEvent, &owner));
  }
  // For a buffer event its owner let go of but the loop did not free: the
  // socket is still open, the loop (on this thread, the loop thread stopped)
  // runs and data arrives, yet the departed owner hears nothing. Then frees it.
  void expectSilencedUntilFreed(struct bufferevent* raw, const Owner& owner) {
    ASSERT_EQ(1, write(fds_[1], "y", 1));
    runLoopFor(300);
    EXPECT_EQ(0, owner.reads.load());
    EXPECT_EQ(0, owner.events.load());
    bufferevent_free(raw);
    runLoopFor(100);  // libevent finishes a free, and closes, on a loop pass
    EXPECT_TRUE(peerSeesClose());
  }
  int fds_[2] = {-1, -1};
};

TEST_F(AutoBufferEventTest, ReleasedOnWorkerIsFreedByRunningLoop) {
  LogCapture log;
  LoopThread loop(base_);
  ASSERT_TRUE(loop.waitRunning());
  Owner owner;
  std::unique_ptr<AutoBufferEvent> bev = make(loop.id(), owner);
  ASSERT_TRUE(bev->isInitialized());
  ASSERT_NE(nullptr, bev->get());
  bev->enable(EV_READ | EV_WRITE);
  ASSERT_EQ(1, write(fds_[1], "x", 1));
  ASSERT_TRUE(waitUntil([&] { return owner.reads.load() == 1; }, kWaitMs));
  EXPECT_TRUE(owner.readOnLoop.load());

  bev.reset();  // this thread is not the loop thread
  EXPECT_TRUE(peerSeesClose());
  EXPECT_EQ(std::string::npos, log.text().find("Timeout in waiting")) << log.text();
}

struct ResetOnLoop {
  std::unique_ptr<AutoBufferEvent>* bev;
};

void onResetTimer(evutil_socket_t, short, void* arg) { static_cast<ResetOnLoop*>(arg)->bev->reset(); }

TEST_F(AutoBufferEventTest, ReleasedOnLoopThreadIsFreedAtOnce) {
  Owner owner;
  std::unique_ptr<AutoBufferEvent> bev = make(pthread_self(), owner);
  ASSERT_TRUE(bev->isInitialized());
  bev->enable(EV_READ);
  ResetOnLoop ctx{&bev};
  AutoEvent timer(base_, -1, 0, onResetTimer, &ctx, 0);
  ASSERT_EQ(0, timer.add(0));
  event_base_loop(base_, EVLOOP_ONCE);
  EXPECT_FALSE(bev);
  EXPECT_TRUE(peerSeesClose());
  // Nothing was left behind on the base.
  EXPECT_EQ(0, event_base_get_num_events(base_, EVENT_BASE_COUNT_ADDED));
}

// A release off the loop thread that the loop never carries out: the loop
// has stopped (the wait runs out at its budget), or libevent refuses to arm
// the free (no wait, and no time-out blamed). Either way the buffer event is
// left unfreed and never calls back into its departed owner.
struct ReleaseCase {
  const char* name;
  bool refuseFree;
  const char* message;
  bool waitsForBudget;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class UnfreedReleaseTest : public AutoBufferEventTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(UnfreedReleaseTest, IsReportedAndNoCallbackRunsLater) {
  const ReleaseCase& c = GetParam();
  LogCapture log;
  LoopThread loop(base_);
  ASSERT_TRUE(loop.waitRunning());
  pthread_t loopId = loop.id();
  loop.stop();
  Owner owner;
  // Short time-outs: a buffer event still enabled would report one soon.
  std::unique_ptr<AutoBufferEvent> bev = make(loopId, owner, 100);
  ASSERT_TRUE(bev->isInitialized());
  bev->enable(EV_READ | EV_WRITE);
  struct bufferevent* raw = bev->get();

  gRefuseDeferredFree = c.refuseFree;
  Deadline budget(5000);
  bev.reset();
  gRefuseDeferredFree = false;
  EXPECT_EQ(c.waitsForBudget, budget.expired());
  EXPECT_NE(std::string::npos, log.text().find(" in nvr/common_event:"));
  EXPECT_NE(std::string::npos, log.text().find(c.message)) << log.text();
  if (!c.waitsForBudget) {
    EXPECT_EQ(std::string::npos, log.text().find("Timeout in waiting")) << log.text();
  }

  expectSilencedUntilFreed(raw, owner);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, UnfreedReleaseTest,
    ::testing::Values(ReleaseCase{"LoopStopped", false, "Timeout in waiting for bufferevent deletion\n", true},
                      ReleaseCase{"FreeRefused", true,
                                  "Failed to schedule bufferevent deletion on the loop thread\n", false}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

}  // namespace
