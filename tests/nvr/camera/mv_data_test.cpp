// The three grid operations of the motion analytics, each over a table of
// grids and zones, with the exact error lines.
#include "nvr/camera/mv_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvr/ssh/libssh2_channel.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

MvData grid(int cols, int rows, const Bytes& cells) {
  MvData g;
  g.cols = cols;
  g.rows = rows;
  g.cells = cells;
  return g;
}

// A zone as the camera state stores it: divisor = sum of the mask bytes.
MotionZone zone(const Bytes& mask, int32_t sensitivity) {
  MotionZone z;
  z.mask = mask;
  z.sensitivity = sensitivity;
  for (uint8_t b : mask) z.divisor += b;
  return z;
}
// Zone 0, the whole picture, with its divisor cols x rows.
MotionZone wholePicture(int32_t sensitivity, int32_t cells) {
  MotionZone z;
  z.sensitivity = sensitivity;
  z.divisor = cells;
  return z;
}

// The largest grid a camera can hand over: its motion file is one download
// of at most kMaxDownloadBytes, 12 of them the header.
const int kMaxCols = 6990;
const int kMaxRows = 4500;
static_assert(static_cast<int64_t>(kMaxCols) * kMaxRows + 12 <= kMaxDownloadBytes, "fits one download");

const std::string kMismatch = "Motion data dimensions mismatch";

struct LevelsCase {
  const char* name;
  MvData grid;
  ZoneMap zones;
  int rc;
  ZoneLevels levels;
  Lines errors;
};

TEST(MvDataTest, ZoneLevels) {
  const Bytes half = {1, 1, 1, 1, 0, 0, 0, 0};
  const Bytes all255(static_cast<size_t>(kMaxCols) * kMaxRows, 255);
  Bytes lowerHalf(all255.size(), 0);
  std::fill(lowerHalf.begin() + lowerHalf.size() / 2, lowerHalf.end(), 1);
  const LevelsCase cases[] = {
      {"no zones: (1 x 100) / 8", grid(4, 2, {0, 0, 0, 0, 0, 0, 0, 1}), {}, 0, {{0, 12}}, {}},
      {"no zones, all quiet: nothing fires", grid(4, 2, Bytes(8, 0)), {}, 0, {}, {}},
      {"sensitivity 50 < level 100 fires", grid(2, 2, Bytes(4, 1)), {{3, zone(Bytes(4, 1), 50)}}, 0, {{3, 100}}, {}},
      {"sensitivity 100 = level 100 does not", grid(2, 2, Bytes(4, 1)), {{3, zone(Bytes(4, 1), 100)}}, 0, {}, {}},
      {"empty mask: divisor 0 read as 1, level 0", grid(2, 2, Bytes(4, 9)), {{4, zone(Bytes(4, 0), 0)}}, 0, {}, {}},
      {"zones 0 and 5: each over its own cells",
       grid(4, 2, {0, 0, 0, 0, 2, 2, 2, 2}),
       {{0, wholePicture(10, 8)}, {5, zone(half, 0)}, {6, zone({0, 0, 0, 0, 1, 1, 1, 1}, 150)}},
       0,
       {{0, 100}, {6, 200}},
       {}},
      {"mask one byte short: earlier levels kept",
       grid(4, 2, Bytes(8, 1)),
       {{0, wholePicture(10, 8)}, {5, zone(Bytes(7, 1), 0)}},
       -1,
       {{0, 100}},
       {kMismatch}},
      {"0 x 0 reading", grid(0, 0, {}), {}, -1, {{42, 1}}, {kMismatch + ", expected=[0x0], got=0"}},
      {"fewer cells than cols x rows", grid(4, 2, Bytes(7, 1)), {}, -1, {{42, 1}},
       {kMismatch + ", expected=[4x2], got=7"}},
      {"largest grid, all 255: sums past 32 bits",
       grid(kMaxCols, kMaxRows, all255),
       {{0, wholePicture(0, kMaxCols * kMaxRows)}, {7, zone(lowerHalf, 0)}},
       0,
       {{0, 25500}, {7, 25500}},
       {}},
      {"largest grid without zones", grid(kMaxCols, kMaxRows, all255), {}, 0, {{0, 25500}}, {}},
  };
  for (const LevelsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneLevels levels = {{42, 1}};  // replaced on success, kept on a size mismatch
    qrvntest::LogCapture capture;
    EXPECT_EQ(c.rc, c.grid.computeZoneLevels(c.zones, levels));
    EXPECT_EQ(c.levels, levels);
    EXPECT_EQ(c.errors, qrvntest::errorMessages(capture.text()));
  }
}

struct MaskCase {
  const char* name;
  ZoneLevels fired;
  int rc;
  Bytes cells;  // after the call
  Lines errors;
};

TEST(MvDataTest, MaskKeepsTheCellsOfFiredZones) {
  const Bytes cells = {1, 2, 3, 4, 5, 6, 7, 8};
  const ZoneMap zones = {{0, wholePicture(0, 8)},
                         {2, zone({1, 1, 0, 0, 0, 0, 0, 0}, 0)},
                         {5, zone({0, 0, 0, 0, 0, 0, 1, 1}, 0)}};
  const MaskCase cases[] = {
      {"only zone 5 fired", {{5, 30}}, 0, {0, 0, 0, 0, 0, 0, 7, 8}, {}},
      {"zones 2 and 5: their union", {{2, 30}, {5, 30}}, 0, {1, 2, 0, 0, 0, 0, 7, 8}, {}},
      {"zone 0 with zone 5: nothing zeroed", {{0, 10}, {5, 30}}, 0, cells, {}},
      {"nothing fired: left as it is", {}, 0, cells, {}},
      {"fired zone missing from the map", {{2, 30}, {9, 30}}, -1, cells, {"Internal error"}},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    MvData g = grid(4, 2, cells);
    qrvntest::LogCapture capture;
    EXPECT_EQ(c.rc, g.applyZoneMask(zones, c.fired));
    EXPECT_EQ(c.cells, g.cells);
    EXPECT_EQ(c.errors, qrvntest::errorMessages(capture.text()));
  }
  // Only zone 0 defined, or no zones: the grid stays whole.
  for (const ZoneMap& whole : {ZoneMap{{0, wholePicture(0, 8)}}, ZoneMap{}}) {
    MvData g = grid(4, 2, cells);
    EXPECT_EQ(0, g.applyZoneMask(whole, {{0, 50}}));
    EXPECT_EQ(cells, g.cells);
  }
  // A grid whose size is wrong is refused before anything else.
  MvData bad = grid(4, 2, Bytes(6, 1));
  qrvntest::LogCapture capture;
  EXPECT_EQ(-1, bad.applyZoneMask(zones, {{9, 1}}));
  EXPECT_EQ(Lines{kMismatch + ", expected=[4x2], got=6"}, qrvntest::errorMessages(capture.text()));
}

TEST(MvDataTest, MergeKeepsTheCellWiseMaximum) {
  MvData acc;
  ASSERT_EQ(0, acc.mergeMax(grid(2, 2, {1, 9, 0, 4})));  // an empty grid takes the other whole
  EXPECT_EQ(2, acc.cols);
  EXPECT_EQ(2, acc.rows);
  ASSERT_EQ(0, acc.mergeMax(grid(2, 2, {5, 3, 0, 255})));
  EXPECT_EQ((Bytes{5, 9, 0, 255}), acc.cells);

  const MvData others[] = {grid(4, 1, {1, 1, 1, 1}), grid(2, 3, Bytes(6, 1)), grid(2, 2, Bytes(3, 1))};
  for (const MvData& other : others) {
    qrvntest::LogCapture capture;
    EXPECT_EQ(-1, acc.mergeMax(other));
    EXPECT_EQ(Lines{kMismatch}, qrvntest::errorMessages(capture.text()));
    EXPECT_EQ((Bytes{5, 9, 0, 255}), acc.cells);
  }
}

}  // namespace
