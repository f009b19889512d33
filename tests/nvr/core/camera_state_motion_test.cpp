// The motion analytics of a camera's readings: a table of reading sequences,
// each run through a fresh CameraState on a controlled clock, with the motion
// events (start 0, end 1) they must queue, and the failure paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvr/core/camera_state.h"
#include "nvr/runtime/common.h"
#include "nvr/ssh/libssh2_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The tracker's clock: readings are stamped at the time the test sets.
struct timespec testNow = {1000, 0};
int testClock(struct timespec& ts) {
  ts = testNow;
  return 0;
}
void setTestMs(int ms) {
  testNow.tv_sec = 1000 + ms / 1000;
  testNow.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
}
int msOf(const struct timespec& ts) {
  return static_cast<int>((ts.tv_sec - 1000) * 1000 + ts.tv_nsec / 1000000L);
}

MotionZone masked(const Bytes& mask, int32_t sensitivity) {
  MotionZone z;
  z.mask = mask;
  z.sensitivity = sensitivity;
  return z;
}
MotionZone wholePicture(int32_t sensitivity) { return masked({}, sensitivity); }

const Bytes kQuiet(8, 0);
const Bytes kLeft = {1, 1, 0, 0, 1, 1, 0, 0};   // zone 5 of the 4 x 2 cases
const Bytes kRight = {0, 0, 1, 1, 0, 0, 1, 1};  // zone 6

// The largest grid a camera can hand over (one download of at most
// kMaxDownloadBytes, 12 of them the header), every cell 255.
const int kMaxCols = 6990;
const int kMaxRows = 4500;
static_assert(static_cast<int64_t>(kMaxCols) * kMaxRows + 12 <= kMaxDownloadBytes, "fits one download");

struct Reading {
  int atMs;
  Bytes cells;
  const ZoneMap* zonesBefore;  // stored just before this reading, or null
};

struct Event {
  int frontier;
  int atMs;
  ZoneLevels levels;
  Bytes cells;
};

struct TrackerCase {
  const char* name;
  int cols, rows;
  ZoneMap zones;
  bool notify;
  std::vector<Reading> readings;
  std::vector<Event> events;
  ZoneLevels lastLevels;  // of the last frame after the last reading
};

TEST(CameraStateMotionTest, ReadingsBecomeMotionEvents) {
  const ZoneMap leftOnly = {{5, masked(kLeft, 20)}};
  const Bytes maxGrid(static_cast<size_t>(kMaxCols) * kMaxRows, 255);
  const TrackerCase cases[] = {
      {"no zones: zone 0 at (1 x 100) / 8, ends after more than 1000 ms quiet",
       4, 2, {}, true,
       {{0, {0, 0, 0, 0, 0, 0, 0, 1}, nullptr}, {600, kQuiet, nullptr}, {1001, kQuiet, nullptr}},
       {{0, 0, {{0, 12}}, {0, 0, 0, 0, 0, 0, 0, 1}}, {1, 1001, {{0, 12}}, {0, 0, 0, 0, 0, 0, 0, 1}}},
       {}},
      {"zone 0 only: the grid stays whole",
       4, 2, {{0, wholePicture(10)}}, true,
       {{0, {1, 2, 3, 4, 5, 6, 7, 8}, nullptr}},
       {{0, 0, {{0, 450}}, {1, 2, 3, 4, 5, 6, 7, 8}}},
       {{0, 450}}},
      {"zones 0, 5 and 6: only zone 5 fires, its cells kept",
       4, 2, {{0, wholePicture(70)}, {5, masked(kLeft, 20)}, {6, masked(kRight, 30)}}, true,
       {{0, {1, 1, 0, 1, 1, 1, 0, 0}, nullptr}},  // levels: zone 0 62, zone 5 100, zone 6 25
       {{0, 0, {{5, 100}}, {1, 1, 0, 0, 1, 1, 0, 0}}},
       {{5, 100}}},
      {"zones 5 and 6 both fire: the union of their cells",
       4, 2, {{5, masked(kLeft, 20)}, {6, masked({0, 0, 1, 0, 0, 0, 0, 0}, 20)}}, true,
       {{0, {1, 1, 2, 3, 1, 1, 4, 5}, nullptr}},
       {{0, 0, {{5, 100}, {6, 200}}, {1, 1, 2, 0, 1, 1, 0, 0}}},
       {{5, 100}, {6, 200}}},
      {"a zone fires above its sensitivity, not at it",
       4, 2, {{3, masked(Bytes(8, 1), 100)}, {4, masked(Bytes(8, 1), 99)}}, true,
       {{0, Bytes(8, 1), nullptr}},
       {{0, 0, {{4, 100}}, Bytes(8, 1)}},
       {{4, 100}}},
      {"quiet limit: 1000 ms after the last fired reading goes on, past it ends",
       4, 2, {{5, masked(kLeft, 20)}}, true,
       {{0, {1, 0, 0, 0, 1, 0, 0, 0}, nullptr},
        {50, {0, 3, 0, 0, 0, 0, 0, 0}, nullptr},
        {100, {2, 1, 0, 7, 1, 1, 0, 0}, nullptr},
        {600, kQuiet, nullptr},
        {1100, kQuiet, nullptr},
        {1101, kQuiet, nullptr},
        {1500, kQuiet, nullptr}},
       {{0, 0, {{5, 50}}, {1, 0, 0, 0, 1, 0, 0, 0}}, {1, 1101, {{5, 125}}, {2, 3, 0, 0, 1, 1, 0, 0}}},
       {}},
      {"zones replaced during a motion: the next fired reading ends it and starts another",
       4, 2, {{5, masked(kLeft, 20)}, {6, masked(kRight, 20)}}, true,
       {{0, {1, 1, 0, 0, 1, 1, 0, 0}, nullptr}, {50, {0, 0, 0, 0, 1, 1, 0, 0}, &leftOnly}},
       {{0, 0, {{5, 100}}, {1, 1, 0, 0, 1, 1, 0, 0}},
        {1, 50, {{5, 100}}, {1, 1, 0, 0, 1, 1, 0, 0}},
        {0, 50, {{5, 50}}, {0, 0, 0, 0, 1, 1, 0, 0}}},
       {{5, 50}}},
      {"zones replaced during a motion, then a quiet reading: ended at once",
       4, 2, {{5, masked(kLeft, 20)}, {6, masked(kRight, 20)}}, true,
       {{0, {0, 0, 1, 1, 0, 0, 1, 1}, nullptr}, {50, kQuiet, &leftOnly}, {100, {1, 1, 0, 0, 1, 1, 0, 0}, nullptr}},
       {{0, 0, {{6, 100}}, {0, 0, 1, 1, 0, 0, 1, 1}},
        {1, 50, {{6, 100}}, {0, 0, 1, 1, 0, 0, 1, 1}},
        {0, 100, {{5, 100}}, {1, 1, 0, 0, 1, 1, 0, 0}}},
       {{5, 100}}},
      {"notification off: no event, no levels",
       4, 2, {{5, masked(kLeft, 20)}}, false,
       {{0, Bytes(8, 1), nullptr}, {2000, kQuiet, nullptr}},
       {},
       {}},
      {"largest grid, every cell 255: level 25500, no 32-bit wrap",
       kMaxCols, kMaxRows, {{0, wholePicture(0)}}, true,
       {{0, maxGrid, nullptr}},
       {{0, 0, {{0, 25500}}, maxGrid}},
       {{0, 25500}}},
  };
  for (const TrackerCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraState state("cam-1", c.cols, c.rows, nullptr);
    state.setMonotonicClock(testClock);
    ASSERT_EQ(0, state.setZonesMap(c.zones));
    ASSERT_EQ(0, state.setMotionNotify(c.notify));
    for (const Reading& r : c.readings) {
      if (r.zonesBefore) {
        ASSERT_EQ(0, state.setZonesMap(*r.zonesBefore));
      }
      setTestMs(r.atMs);
      MvData reading;
      reading.cols = c.cols;
      reading.rows = c.rows;
      reading.cells = r.cells;
      ASSERT_EQ(0, state.accumulateMvData(reading));
      // The last frame follows every reading, unmasked.
      MvFrame last;
      ASSERT_EQ(0, state.getLastMvData(last));
      EXPECT_EQ(r.atMs, msOf(last.monoTime));
      EXPECT_TRUE(r.cells == last.cells) << "at " << r.atMs;
      if (&r == &c.readings.back()) {
        EXPECT_EQ(c.lastLevels, last.levels);
      }
    }
    std::vector<MvFrame> events;
    std::vector<int32_t> frontiers;
    ASSERT_EQ(0, state.acquireMotionEvents(events, frontiers));
    ASSERT_EQ(c.events.size(), events.size());
    ASSERT_EQ(events.size(), frontiers.size());
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      EXPECT_EQ(c.events[i].frontier, frontiers[i]);
      EXPECT_EQ(c.events[i].atMs, msOf(events[i].monoTime));
      EXPECT_EQ(c.events[i].levels, events[i].levels);
      EXPECT_EQ(c.cols, events[i].cols);
      EXPECT_EQ(c.rows, events[i].rows);
      EXPECT_TRUE(c.events[i].cells == events[i].cells);
      EXPECT_NE(0, events[i].wallTime.tv_sec);
    }
  }
}

// A reading the zones do not fit fails the analytics and changes nothing:
// the last frame and the pending zone change stay.
TEST(CameraStateMotionTest, AnalyticsFailureLeavesTheStateAsItWas) {
  CameraState state("cam-1", 4, 2, nullptr);
  state.setMonotonicClock(testClock);
  ASSERT_EQ(0, state.setZonesMap({{5, masked(kLeft, 20)}}));
  ASSERT_EQ(0, state.setMotionNotify(true));
  setTestMs(0);
  MvData good;
  good.cols = 4;
  good.rows = 2;
  good.cells = Bytes(8, 1);
  ASSERT_EQ(0, state.accumulateMvData(good));
  ASSERT_EQ(0, state.setZonesMap({{5, masked(kRight, 20)}}));

  MvData bad;
  bad.cols = 3;
  bad.rows = 2;
  bad.cells = Bytes(6, 1);
  setTestMs(50);
  qrvntest::LogCapture capture;
  EXPECT_EQ(-1, state.accumulateMvData(bad));
  EXPECT_EQ((std::vector<std::string>{"Motion data dimensions mismatch", "Motion analytics failure"}),
            qrvntest::errorMessages(capture.text()));
  MvFrame last;
  state.getLastMvData(last);
  EXPECT_EQ(0, msOf(last.monoTime));
  EXPECT_EQ(good.cells, last.cells);

  // The zone change is still pending: the next good reading ends the motion
  // and starts the new one.
  setTestMs(100);
  ASSERT_EQ(0, state.accumulateMvData(good));
  std::vector<MvFrame> events;
  std::vector<int32_t> frontiers;
  state.acquireMotionEvents(events, frontiers);
  EXPECT_EQ((std::vector<int32_t>{0, 1, 0}), frontiers);
}

// Readings of one motion that change size cannot be merged: fatal. In a
// child, since it raises the process's terminate flag.
TEST(CameraStateMotionTest, MergeOfAnotherSizeIsFatal) {
  qrvntest::TempDir tmp;
  int status = qrvntest::runInChild(
      [] {
        CameraState state("cam-9", 4, 2, nullptr);
        state.setMotionNotify(true);
        MvData wide;
        wide.cols = 4;
        wide.rows = 2;
        wide.cells = Bytes(8, 1);
        MvData tall = wide;
        tall.cols = 2;
        tall.rows = 4;
        bool ok = state.accumulateMvData(wide) == 0 && state.accumulateMvData(tall) == -1;
        return ok && isTerminateSignaled() ? 0 : 1;
      },
      tmp.file("out"));
  EXPECT_EQ(0, status);
  EXPECT_EQ((std::vector<std::string>{"Motion data dimensions mismatch",
                                      "accumulateMvData failure uuid=cam-9" + std::string(kFatalSuffix)}),
            qrvntest::errorMessages(qrvntest::readFile(tmp.file("out"))));
}

}  // namespace
