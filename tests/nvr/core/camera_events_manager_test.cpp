// The camera timers on a real event loop thread and a real work queue. The
// ticks' jobs call an NvrApi that manages no camera, so every ping job logs
// "Camera alive check failure, uuid=<uuid>" and every motion job "Camera
// motion analysis failure, uuid=<uuid>": the log lines count the jobs each
// timer queued.
#include "nvr/core/camera_events_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nvr/core/nvr_api.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/workqueue.h"
#include "tests/nvr/rpc_link/rpc_test_loop.h"
#include "tests/nvr/runtime/test_jobs.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::waitUntil;

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The uptime stamps (ms) of the log's lines that end with message: the
// fourth word of "##E <date> <time> <uptime> in ...", "DDD:HH:MM:SS:mmm".
std::vector<uint64_t> stampsOf(const std::string& log, const std::string& message) {
  std::vector<uint64_t> stamps;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < message.size() || line.compare(line.size() - message.size(), message.size(), message) != 0) {
      continue;
    }
    std::istringstream words(line);
    std::string tag, date, time, uptime;
    unsigned long long d = 0, h = 0, m = 0, sec = 0, ms = 0;
    char c1, c2, c3, c4;
    if (words >> tag >> date >> time >> uptime &&
        std::istringstream(uptime) >> d >> c1 >> h >> c2 >> m >> c3 >> sec >> c4 >> ms) {
      stamps.push_back((((d * 24 + h) * 60 + m) * 60 + sec) * 1000 + ms);
    }
  }
  return stamps;
}

// The gaps between successive stamps.
std::vector<uint64_t> gapsOf(const std::vector<uint64_t>& stamps) {
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < stamps.size(); ++i) gaps.push_back(stamps[i] - stamps[i - 1]);
  return gaps;
}

// A loop thread, a work queue and the facade the jobs call.
struct TimerRig {
  explicit TimerRig(int workers) : queue(workers, queueOk) {
    api.reset(new NvrApi(loop.base(), nullptr, &loop.transport(), &queue, 1, nvrId, false, 0));
    events.init(loop.base(), api.get(), &queue);
  }
  ~TimerRig() {
    events.stopAll();
    queue.terminate(5000);
  }
  int pings(const std::string& uuid) { return occurrences(log.text(), "Camera alive check failure, uuid=" + uuid + "\n"); }
  int motions(const std::string& uuid) {
    return occurrences(log.text(), "Camera motion analysis failure, uuid=" + uuid + "\n");
  }
  bool idle() { return queue.checkState(nullptr); }
  // True when no ping of uuid is queued while the motion timer of witness
  // ticks six times (300 ms and more).
  bool pingsStayAt(const std::string& uuid, const std::string& witness) {
    if (!waitUntil([&] { return idle(); }, 5000)) return false;
    const int before = pings(uuid);
    const int start = motions(witness);
    AutoMutex* mutex = nullptr;
    events.getCameraMutex(witness, &mutex);
    {
      AutoLock lock(*mutex);
      events.setMotionAnalysisEnabled(witness, true);
    }
    bool ticked = waitUntil([&] { return motions(witness) >= start + 6; }, 10000);
    {
      AutoLock lock(*mutex);
      events.setMotionAnalysisEnabled(witness, false);
    }
    return ticked && pings(uuid) == before;
  }

  qrvntest::LogCapture log;
  std::string nvrId = "nvr@test";
  qrvntest::RpcTestLoop loop{nullptr};
  bool queueOk = false;
  WorkQueue queue;
  std::unique_ptr<NvrApi> api;
  CameraEventsManager events;
};

TEST(CameraEventsManagerTest, TimersArmDisarmAndContextsOutliveTheCamera) {
  TimerRig rig(4);
  ASSERT_TRUE(rig.queueOk);
  AutoMutex* first = nullptr;
  ASSERT_EQ(0, rig.events.getCameraMutex("a", &first));
  ASSERT_NE(nullptr, first);
  bool on = true;
  ASSERT_EQ(0, rig.events.isPingEnabled("a", on));
  EXPECT_FALSE(on);

  // Armed twice: one timer, the second call changes nothing.
  EXPECT_EQ(0, rig.events.setPingEnabled("a", true));
  EXPECT_EQ(0, rig.events.setPingEnabled("a", true));
  ASSERT_EQ(0, rig.events.isPingEnabled("a", on));
  EXPECT_TRUE(on);
  ASSERT_TRUE(waitUntil([&] { return rig.pings("a") >= 3; }, 10000));
  EXPECT_EQ(0, rig.pings("b"));

  // Removed: disarmed, and no ping comes any more.
  EXPECT_EQ(0, rig.events.setPingEnabled("a", false));
  EXPECT_TRUE(rig.pingsStayAt("a", "w"));

  // Added again: the same context and mutex, ticking again.
  AutoMutex* again = nullptr;
  ASSERT_EQ(0, rig.events.getCameraMutex("a", &again));
  EXPECT_EQ(first, again);
  const int before = rig.pings("a");
  EXPECT_EQ(0, rig.events.setPingEnabled("a", true));
  EXPECT_TRUE(waitUntil([&] { return rig.pings("a") > before; }, 10000));

  // A uuid never seen before gets a context with both timers off.
  EXPECT_EQ(0, rig.events.setPingEnabled("c", false));
  ASSERT_EQ(0, rig.events.isMotionAnalysisEnabled("c", on));
  EXPECT_FALSE(on);

  // stopAll disarms every timer but keeps the flags.
  EXPECT_EQ(0, rig.events.stopAll());
  ASSERT_EQ(0, rig.events.isPingEnabled("a", on));
  EXPECT_TRUE(on);
  EXPECT_TRUE(rig.pingsStayAt("a", "w2"));
  EXPECT_FALSE(isTerminateSignaled());
}

// The periods, measured over a window of ticks from the stamps of the jobs'
// log lines: a ping every 200 ms, a motion analysis every 50 ms. A tick
// whose job is still pending queues nothing, so a loaded machine can only
// lengthen a gap now and then: the median gap stays at the period, and the
// mean over the window never falls much below it (the ticks keep their
// schedule; only the first job's delay shortens the window).
TEST(CameraEventsManagerTest, PingEvery200MsAndMotionAnalysisEvery50Ms) {
  const struct {
    const char* uuid;
    bool ping;
    int periodMs;
    int gaps;  // the window: 3000 ms and 2000 ms
  } timers[] = {{"p", true, 200, 15}, {"m", false, 50, 40}};
  std::string log;
  {
    TimerRig rig(4);
    ASSERT_TRUE(rig.queueOk);
    for (bool on : {true, false}) {
      if (!on) waitUntil([&] { return rig.pings("p") > 15 && rig.motions("m") > 40; }, 30000);
      for (const auto& t : timers) {
        AutoMutex* mutex = nullptr;
        rig.events.getCameraMutex(t.uuid, &mutex);
        AutoLock lock(*mutex);
        if (t.ping) {
          rig.events.setPingEnabled(t.uuid, on);
        } else {
          rig.events.setMotionAnalysisEnabled(t.uuid, on);
        }
      }
    }
    log = rig.log.text();
  }  // the capture ends: failures below reach the console
  for (const auto& t : timers) {
    SCOPED_TRACE(t.uuid);
    const std::string message = std::string(t.ping ? "Camera alive check failure" : "Camera motion analysis failure") +
                                ", uuid=" + t.uuid;
    std::vector<uint64_t> gaps = gapsOf(stampsOf(log, message));
    ASSERT_GE(gaps.size(), static_cast<size_t>(t.gaps));
    gaps.resize(static_cast<size_t>(t.gaps));
    uint64_t window = 0;
    for (uint64_t g : gaps) window += g;
    EXPECT_GE(window, static_cast<uint64_t>(t.gaps * t.periodMs * 3 / 4)) << "ticks came faster than the period";
    std::sort(gaps.begin(), gaps.end());
    const uint64_t median = gaps[gaps.size() / 2];
    EXPECT_GE(median, static_cast<uint64_t>(t.periodMs * 3 / 4));
    EXPECT_LE(median, static_cast<uint64_t>(t.periodMs * 5 / 4));
  }
}

TEST(CameraEventsManagerTest, TicksWhileTheLastJobIsPendingQueueNothing) {
  TimerRig rig(1);
  ASSERT_TRUE(rig.queueOk);
  qrvntest::Gate gate;
  std::shared_ptr<IJobFuture> future;
  ASSERT_EQ(0, rig.queue.enqueue(qrvntest::makeJob("hold", &gate), future));
  ASSERT_EQ(0, rig.events.setPingEnabled("a", true));
  int32_t jobs = 0;
  ASSERT_TRUE(waitUntil([&] { return !rig.queue.checkState(&jobs) && jobs == 2; }, 10000));
  // Several periods pass with the ping job still waiting behind the held
  // worker: no second one is queued.
  EXPECT_FALSE(waitUntil([&] { return !rig.queue.checkState(&jobs) && jobs > 2; }, 1000));
  gate.open();
  EXPECT_TRUE(waitUntil([&] { return rig.pings("a") >= 2; }, 10000));
}

TEST(CameraEventsManagerTest, FullQueueAtATickAndAMissingInitAreFatal) {
  qrvntest::TempDir tmp;
  const std::string out = tmp.file("out");
  int status = qrvntest::runInChild(
      [] {
        CameraEventsManager bare;
        AutoMutex* mutex = nullptr;
        if (bare.getCameraMutex("x", &mutex) != -1 || !isTerminateSignaled()) return 1;
        TimerRig rig(1);
        qrvntest::Gate gate;
        std::shared_ptr<IJobFuture> future;
        // One worker takes ten jobs: the ping tick finds the queue full.
        for (int i = 0; i < 10; ++i) {
          if (rig.queue.enqueue(qrvntest::makeJob("hold", &gate), future) != 0) return 2;
        }
        rig.events.setPingEnabled("a", true);
        bool logged = waitUntil(
            [&] { return rig.log.text().find("Failed to enqueue periodic camera ping, uuid=a") != std::string::npos; },
            10000);
        gate.open();
        return logged ? 0 : 3;
      },
      out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << qrvntest::readFile(out);
  const std::string text = qrvntest::readFile(out);
  EXPECT_NE(std::string::npos, text.find("CameraEventsManager not initialized ALL THREADS SIGNALED TO TERMINATE"));
  EXPECT_NE(std::string::npos, text.find("Failed to resolve callback context, uuid=x"));
}

}  // namespace
