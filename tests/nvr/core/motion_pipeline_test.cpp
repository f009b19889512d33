// The motion pipeline: queued motion records become "motion" notifications
// at a simulated controller, the frame cache's 60 ms edge on a controlled
// clock, and a simulated camera's changing grid going all the way through
// the periodic motion job. The RPC transport listens from the fixed port
// 10012 and the media server stand-in on 7777: every test runs in its own
// namespaces.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nvr/core/nvr_api_impl.h"
#include "nvr/runtime/auto_json.h"
#include "nvr/runtime/base64.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/workqueue.h"
#include "tests/nvr/core/core_api_rig.h"
#include "tests/nvr/rpc_link/rpc_test_loop.h"
#include "tests/nvr/runtime/test_jobs.h"
#include "tests/nvr/ssh/ssh_test_session.h"
#include "tests/sim/sim_controller.h"
#include "tests/sim/sim_lumo.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kNvrId = "nvr@test-essid";

// One "motion" notification as the controller received it.
struct Motion {
  std::string keys;  // the payload's member names in order, comma-separated
  std::string uuid;
  int frontier = -1;
  json_int_t stampTvSec = 0;
  json_int_t stampTvUsec = 0;
  std::vector<int> triggers;
  std::vector<int> triggerVals;
  Bytes bits;  // motionData unpacked, one 0/1 per cell
};

std::string text(json_t* value) {
  const char* s = json_string_value(value);
  return s ? s : "";
}

std::vector<int> ints(json_t* array) {
  std::vector<int> out;
  size_t i;
  json_t* v;
  json_array_foreach(array, i, v) out.push_back(static_cast<int>(json_integer_value(v)));
  return out;
}

// The "motion" messages among what the controller received, in arrival
// order; cells: the grid size the bits are unpacked to.
std::vector<Motion> motions(const std::vector<qrvnsim::SimReceived>& received, int cells) {
  std::vector<Motion> out;
  for (const qrvnsim::SimReceived& r : received) {
    json_error_t error;
    AutoJson doc(json_loads(r.text.c_str(), 0, &error));
    json_t* header = json_object_get(doc.get(), "header");
    if (text(json_object_get(header, "target")) != "motion") continue;
    json_t* payload = json_object_get(doc.get(), "payload");
    Motion m;
    const char* key;
    json_t* value;
    json_object_foreach(payload, key, value) m.keys += (m.keys.empty() ? "" : ",") + std::string(key);
    m.uuid = text(json_object_get(payload, "uuid"));
    m.frontier = static_cast<int>(json_integer_value(json_object_get(payload, "frontier")));
    m.stampTvSec = json_integer_value(json_object_get(payload, "stampTvSec"));
    m.stampTvUsec = json_integer_value(json_object_get(payload, "stampTvUsec"));
    m.triggers = ints(json_object_get(payload, "triggers"));
    m.triggerVals = ints(json_object_get(payload, "triggerVals"));
    Bytes packed;
    base64Codec.decode(text(json_object_get(payload, "motionData")), packed);
    unpackBits(packed, cells, m.bits);
    out.push_back(m);
  }
  return out;
}

const char* const kMotionKeys = "uuid,frontier,stampTvSec,stampTvUsec,triggers,triggerVals,motionData";

Bytes bitsOf(const Bytes& cells) {
  Bytes out;
  for (uint8_t c : cells) out.push_back(c != 0);
  return out;
}

MotionZone masked(const Bytes& mask, int32_t sensitivity) {
  MotionZone z;
  z.mask = mask;
  z.sensitivity = sensitivity;
  return z;
}

MvData grid4x2(const Bytes& cells) {
  MvData g;
  g.cols = 4;
  g.rows = 2;
  g.cells = cells;
  return g;
}

// A simulated controller and the notifications' road to it: the RPC loop
// and an NvrApi_impl whose jobs run on a queue of the daemon's 30 workers.
// start() makes them, inside the test's namespaces.
class SendMotionEventsTest : public ::testing::Test {
 protected:
  void start() {
    std::string err;
    const int port = controller_.listen(0, err);
    ASSERT_GT(port, 0) << err;
    loop_.reset(new qrvntest::RpcTestLoop(&handler_));
    ASSERT_EQ(0, loop_->initResult());
    bool ok = false;
    queue_.reset(new WorkQueue(qrvntest::kQueue1Workers, ok));
    ASSERT_TRUE(ok);
    impl_.reset(new NvrApi_impl(nullptr, &loop_->transport(), queue_.get(), port, &kNvrId, false, 0));
  }

  qrvnsim::SimController controller_;
  qrvntest::RecordingHandler handler_;
  std::unique_ptr<qrvntest::RpcTestLoop> loop_;
  std::unique_ptr<WorkQueue> queue_;
  std::unique_ptr<NvrApi_impl> impl_;
};

// Queued records go out as one notification each, in queue order.
TEST_F(SendMotionEventsTest, ThreeRecordsBecomeThreeNotificationsInOrder) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_NO_FATAL_FAILURE(start());
  qrvnsim::SimController& controller = controller_;
  WorkQueue& queue = *queue_;
  NvrApi_impl& impl = *impl_;

  // Zones 5 (left half) and 6 (right half): a start, then a zone change
  // that ends it and starts another with the same reading.
  const Bytes left = {1, 1, 0, 0, 1, 1, 0, 0}, right = {0, 0, 1, 1, 0, 0, 1, 1};
  auto state = std::make_shared<CameraState>("cam-1", 4, 2, nullptr);
  ASSERT_EQ(0, state->setZonesMap({{5, masked(left, 20)}, {6, masked(right, 20)}}));
  ASSERT_EQ(0, state->setMotionNotify(true));
  const Bytes first = {0, 0, 3, 3, 0, 0, 3, 3}, second = {2, 0, 0, 0, 2, 0, 0, 0};
  ASSERT_EQ(0, state->accumulateMvData(grid4x2(first)));
  ASSERT_EQ(0, state->setZonesMap({{5, masked(left, 20)}}));
  ASSERT_EQ(0, state->accumulateMvData(grid4x2(second)));

  ASSERT_EQ(0, impl.sendMotionEvents("cam-1", state));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return controller.receivedCount() >= 3; }, 10000));
  std::vector<Motion> got = motions(controller.received(), 8);
  ASSERT_EQ(3u, got.size());
  const int frontiers[] = {0, 1, 0};
  const std::vector<int> triggers[] = {{6}, {6}, {5}};
  const std::vector<int> levels[] = {{300}, {300}, {100}};
  const Bytes grids[] = {bitsOf(first), bitsOf(first), bitsOf({2, 0, 0, 0, 2, 0, 0, 0})};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kMotionKeys, got[i].keys);
    EXPECT_EQ("cam-1", got[i].uuid);
    EXPECT_EQ(frontiers[i], got[i].frontier);
    EXPECT_EQ(triggers[i], got[i].triggers);
    EXPECT_EQ(levels[i], got[i].triggerVals);
    EXPECT_EQ(grids[i], got[i].bits);
  }
  // The end and the second start come from the same reading.
  EXPECT_LE(got[0].stampTvSec * 1000000 + got[0].stampTvUsec, got[1].stampTvSec * 1000000 + got[1].stampTvUsec);
  EXPECT_EQ(got[1].stampTvSec, got[2].stampTvSec);
  EXPECT_EQ(got[1].stampTvUsec, got[2].stampTvUsec);

  // Nothing queued: nothing sent, and the queue stays empty.
  ASSERT_TRUE(qrvntest::waitUntil([&] { return queue.checkState(nullptr); }, 10000));
  EXPECT_EQ(0, impl.sendMotionEvents("cam-1", state));
  int32_t jobs = -1;
  EXPECT_TRUE(queue.checkState(&jobs));
  EXPECT_EQ(0, jobs);
  EXPECT_EQ(0, queue.terminate(5000));
}

// Readings that each end one motion and start the next (the zones change
// between them), for two cameras at once, sent as the daemon sends them:
// after each reading, and meanwhile from another thread as the
// controller's switch does. The controller receives each camera's events
// exactly in the order its state queued them, through the daemon's 30
// workers.
TEST_F(SendMotionEventsTest, EachCamerasEventsArriveInQueueOrder) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_NO_FATAL_FAILURE(start());
  qrvnsim::SimController& controller = controller_;
  WorkQueue& queue = *queue_;
  NvrApi_impl& impl = *impl_;

  const int kReadings = 200;
  const std::vector<std::string> uuids = {"cam-1", "cam-2"};
  std::vector<std::shared_ptr<CameraState>> states;
  for (const std::string& uuid : uuids) {
    states.push_back(std::make_shared<CameraState>(uuid, 4, 2, nullptr));
    ASSERT_EQ(0, states.back()->setMotionNotify(true));
  }
  std::atomic<bool> producing{true};
  std::thread switcher([&] {
    while (producing) {
      for (size_t c = 0; c < states.size(); ++c) impl.sendMotionEvents(uuids[c], states[c]);
    }
  });
  std::vector<std::thread> cameras;
  for (size_t c = 0; c < states.size(); ++c) {
    cameras.emplace_back([&, c] {
      for (int i = 0; i < kReadings; ++i) {
        // Readings come no faster than the notifications go out, as from
        // the daemon's 50 ms timer.
        int32_t jobs = 0;
        qrvntest::waitUntil([&] { return queue.checkState(&jobs) || jobs < 3 * qrvntest::kQueue1Workers; }, 10000);
        // Zone 0 with a new sensitivity each time: the zones changed, so
        // the reading ends the running motion and starts one of its own,
        // whose level (100 x the cell value) tells the readings apart.
        MotionZone whole;
        whole.sensitivity = i % 2;
        states[c]->setZonesMap({{0, whole}});
        states[c]->accumulateMvData(grid4x2(Bytes(8, static_cast<uint8_t>(i + 1))));
        impl.sendMotionEvents(uuids[c], states[c]);
      }
      states[c]->setMotionNotify(false);
      impl.sendMotionEvents(uuids[c], states[c]);
    });
  }
  for (std::thread& t : cameras) t.join();
  producing = false;
  switcher.join();

  const size_t perCamera = 2 * kReadings;
  ASSERT_TRUE(qrvntest::waitUntil([&] { return controller.receivedCount() >= 2 * perCamera; }, 120000))
      << controller.receivedCount();
  const std::vector<Motion> got = motions(controller.received(), 8);
  for (const std::string& uuid : uuids) {
    SCOPED_TRACE(uuid);
    std::vector<std::pair<int, int>> sequence;  // frontier, level
    for (const Motion& m : got) {
      if (m.uuid == uuid) sequence.push_back({m.frontier, m.triggerVals.empty() ? -1 : m.triggerVals[0]});
    }
    ASSERT_EQ(perCamera, sequence.size());
    int reversed = 0;
    for (size_t i = 0; i < sequence.size(); ++i) {
      const std::pair<int, int> expected(static_cast<int>(i % 2), 100 * static_cast<int>(i / 2 + 1));
      if (sequence[i] != expected) ++reversed;
    }
    EXPECT_EQ(0, reversed) << "of " << perCamera << " events out of place";
  }
  EXPECT_EQ(0, queue.terminate(5000));
}

// The frame cache's clock: the test sets how old the stored frame looks.
struct timespec cacheNow = {0, 0};
int cacheClock(struct timespec& ts) {
  ts = cacheNow;
  return 0;
}
struct timespec plusMs(const struct timespec& t, double ms) {
  int64_t ns = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec + static_cast<int64_t>(ms * 1000000);
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}
bool sameStamp(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A queue that refuses the camera's sender stops the daemon; the records
// stay queued, and the next send tries again. The queue's only worker has
// left and jobs fill it. In a child: the terminate flag is global.
TEST_F(SendMotionEventsTest, RefusedSenderIsFatal) {
  qrvntest::TempDir tmp;
  int status = qrvntest::runInChild(
      [] {
        bool ok = false;
        WorkQueue queue(1, ok);
        if (!ok || queue.terminate(5000) != 0) return 2;
        std::shared_ptr<IJobFuture> future;
        for (int i = 0; i < 20 && queue.enqueue(qrvntest::makeJob("fill"), future) == 0; ++i) {
        }
        int32_t full = 0;
        queue.checkState(&full);
        NvrApi_impl impl(nullptr, nullptr, &queue, 1, &kNvrId, false, 0);
        auto state = std::make_shared<CameraState>("cam-1", 4, 2, nullptr);
        // Six motions, each a start and an end: twelve records.
        for (int i = 0; i < 6; ++i) {
          if (state->setMotionNotify(true) != 0 || state->accumulateMvData(grid4x2(Bytes(8, 1))) != 0 ||
              state->setMotionNotify(false) != 0) {
            return 3;
          }
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
          if (impl.sendMotionEvents("cam-1", state) != -1 || !isTerminateSignaled()) return 4;
        }
        std::vector<MvFrame> left;
        std::vector<int32_t> frontiers;
        state->acquireMotionEvents(left, frontiers);
        int32_t jobs = 0;
        queue.checkState(&jobs);
        return left.size() == 12 && jobs == full ? 0 : 5;
      },
      tmp.file("out"));
  EXPECT_EQ(0, status);
  const std::string out = qrvntest::readFile(tmp.file("out"));
  // Once per attempt.
  const std::string line = "Failed to notify Veyra about camera motion uuid=cam-1" + std::string(kFatalSuffix) + "\n";
  const size_t first = out.find(line);
  ASSERT_NE(std::string::npos, first) << out;
  EXPECT_NE(std::string::npos, out.find(line, first + 1)) << out;
}

const uint32_t kCols = qrvnsim::kLumoGridCols;
const uint32_t kRows = qrvnsim::kLumoGridRows;
const size_t kCells = kCols * kRows;

// NvrApi with one added simulated camera; made inside the namespaces.
class MotionPipelineTest : public ::testing::Test {
 protected:
  // ownReadings: the camera's streamer is stopped and its last motion file
  // removed, so the camera's readings are the grids the test writes.
  void start(bool ownReadings) {
    rig_.reset(new qrvntest::NvrApiRig(1));
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    ASSERT_EQ(0, rig_->add(0));
    if (ownReadings) {
      rig_->camera(0).streamer.stop();
      camera().removeFile("/tmp/mv_data");
    }
  }
  qrvnsim::SimCamera& camera() { return rig_->camera(0).camera; }
  bool write(const Bytes& cells) { return qrvnsim::writeLumoMotion(camera(), kCols, kRows, cells); }

  std::unique_ptr<qrvntest::NvrApiRig> rig_;
  const std::string uuid_ = "cam-0";
};

// A stored frame is reused while 0 <= age < 60 ms; otherwise the camera is
// read again and the new reading restamps the frame.
TEST_F(MotionPipelineTest, FrameCacheAgesOnTheInjectedClock) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_NO_FATAL_FAILURE(start(false));
  qrvntest::NvrApiRig& rig = *rig_;
  const std::string& uuid = uuid_;
  std::shared_ptr<CameraState> state;
  ASSERT_EQ(0, rig.impl().cameraStates.resolve(uuid, state));
  rig.impl().monotonicClock = cacheClock;

  // Never read: the first call reads the camera.
  monotonicNow(cacheNow);
  MvFrame frame;
  ASSERT_EQ(0, rig.api().getMotionData(uuid, frame));
  EXPECT_EQ(qrvnsim::kLumoGridCols, frame.cols);
  EXPECT_EQ(static_cast<size_t>(qrvnsim::kLumoGridCols * qrvnsim::kLumoGridRows), frame.cells.size());

  const struct {
    double ageMs;
    bool reused;
  } cases[] = {{0, true}, {59, true}, {59.9, true}, {60, false}, {-1, false}, {250, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ageMs);
    struct timespec stored;
    ASSERT_EQ(0, state->getLastMvDataTime(stored));
    cacheNow = plusMs(stored, c.ageMs);
    MvFrame got;
    ASSERT_EQ(0, rig.api().getMotionData(uuid, got));
    EXPECT_EQ(c.reused, sameStamp(stored, got.monoTime));
    struct timespec after;
    state->getLastMvDataTime(after);
    EXPECT_TRUE(sameStamp(after, got.monoTime));
  }
}

// Two readers of one camera at once (the motion job and a controller's
// request): the camera object lets one read and answers the other "busy";
// that one retries until it can make its own read, so each gets a reading.
TEST_F(MotionPipelineTest, ConcurrentReadersEachGetTheirOwnReading) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_NO_FATAL_FAILURE(start(true));
  qrvntest::NvrApiRig& rig = *rig_;
  const std::string& uuid = uuid_;
  const Bytes one(kCells, 1), two(kCells, 2);

  std::atomic<int> started(0), finished(0);
  int rc[2] = {-2, -2};
  MvFrame got[2];
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      started.fetch_add(1);
      rc[i] = rig.api().getMotionData(uuid, got[i]);
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(qrvntest::waitUntil([&] { return started.load() == 2; }, 10000));
  ASSERT_TRUE(write(one));
  bool secondWritten = false;
  EXPECT_TRUE(qrvntest::waitUntil(
      [&] {
        if (!secondWritten && !camera().exists("/tmp/mv_data")) secondWritten = write(two);
        return finished.load() == 2;
      },
      10000));
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, rc[0]);
  EXPECT_EQ(0, rc[1]);
  EXPECT_TRUE((got[0].cells == one && got[1].cells == two) || (got[0].cells == two && got[1].cells == one));
  EXPECT_FALSE(qrvntest::contains(rig.log(), "Failed to download motion data")) << rig.log();
}

// The camera's grid changes under the running motion job: a motion start,
// its end after a quiet second, another start, and an end sent at once when
// notification is switched off (which also stops the job).
TEST_F(MotionPipelineTest, ChangingGridReachesTheControllerAsMotionEvents) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_NO_FATAL_FAILURE(start(true));
  qrvntest::NvrApiRig& rig = *rig_;
  const std::string& uuid = uuid_;
  // A moving square and a still picture.
  Bytes moving(kCells, 0);
  for (uint32_t r = 4; r < 10; ++r)
    for (uint32_t c = 20; c < 30; ++c) moving[r * kCols + c] = static_cast<uint8_t>(10 + r + c);
  const Bytes still(kCells, 0);
  auto received = [&] { return motions(rig.received(), static_cast<int>(kCells)); };
  // Keeps a reading waiting for the job until want notifications arrived.
  auto feedUntil = [&](const Bytes& grid, size_t want) {
    return qrvntest::waitUntil(
        [&] {
          if (!camera().exists("/tmp/mv_data")) write(grid);
          return received().size() >= want;
        },
        10000);
  };

  ASSERT_TRUE(write(moving));
  ASSERT_EQ(0, rig.api().setMotionNotify(uuid, true));
  EXPECT_TRUE(rig.motionOn(uuid));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return received().size() >= 1; }, 10000));
  ASSERT_TRUE(feedUntil(still, 2));
  ASSERT_TRUE(feedUntil(moving, 3));
  ASSERT_EQ(0, rig.api().setMotionNotify(uuid, false));
  EXPECT_FALSE(rig.motionOn(uuid));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return received().size() >= 4; }, 10000));

  std::vector<Motion> got = received();
  ASSERT_EQ(4u, got.size());
  int movingSum = 0;
  for (uint8_t v : moving) movingSum += v;
  const std::vector<int> level = {static_cast<int>(movingSum * 100 / kCells)};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kMotionKeys, got[i].keys);
    EXPECT_EQ(uuid, got[i].uuid);
    EXPECT_EQ(static_cast<int>(i % 2), got[i].frontier);
    EXPECT_EQ(std::vector<int>{0}, got[i].triggers);
    EXPECT_EQ(level, got[i].triggerVals);
    EXPECT_EQ(bitsOf(moving), got[i].bits);
  }
  // The quiet end came more than a second after the start.
  const double startToEndMs = (got[1].stampTvSec - got[0].stampTvSec) * 1000.0 +
                              (got[1].stampTvUsec - got[0].stampTvUsec) / 1000.0;
  EXPECT_GT(startToEndMs, 1000.0);
}

}  // namespace
