// Grid operations of the motion analytics: the per-zone levels of a reading,
// the reduction of a grid to the cells of the zones that fired, and the
// cell-wise maximum that accumulates the grids of one motion.
//
// Sums and levels are 64-bit: a grid comes from the camera, and with enough
// cells of value 255 a 32-bit sum times 100 wraps (past about 168 000 cells)
// and gives a small, wrong level. Levels stay what they are for every grid
// the 32-bit sums handled. The loops are written so that the compiler
// vectorises them: a reading is analysed 20 times a second per camera.
#include "nvr/camera/mv_data.h"

#include <stddef.h>

#include <algorithm>

#include "nvr/runtime/common.h"

namespace {

// The loops run over lanes of a fixed kLane cells with no aliasing, the
// shape the compiler vectorises at -O2; the few cells after the last whole
// lane go one by one. Lane sums are 32-bit and fold into the 64-bit total
// every kBlock cells: kBlock x 255 x 255 stays below 2^32.
const size_t kLane = 32;
const size_t kBlock = 65536;

template <typename Weight>
uint64_t sumLanes(const uint8_t* __restrict cells, Weight weight, size_t n) {
  uint64_t total = 0;
  size_t i = 0;
  while (i + kLane <= n) {
    const size_t blockEnd = i + std::min(kBlock, (n - i) / kLane * kLane);
    uint32_t block = 0;
    for (; i < blockEnd; i += kLane) {
      uint32_t lane = 0;
      for (size_t j = 0; j < kLane; ++j) lane += static_cast<uint32_t>(cells[i + j]) * weight(i + j);
      block += lane;
    }
    total += block;
  }
  for (; i < n; ++i) total += static_cast<uint32_t>(cells[i]) * weight(i);
  return total;
}

uint64_t sumCells(const uint8_t* cells, size_t n) {
  return sumLanes(cells, [](size_t) { return 1u; }, n);
}

uint64_t sumMasked(const uint8_t* cells, const uint8_t* __restrict mask, size_t n) {
  return sumLanes(cells, [mask](size_t i) { return static_cast<uint32_t>(mask[i]); }, n);
}

// kept |= the cells inside mask. Zones that overlap copy the same cell
// value, so OR-ing into a zeroed grid is the copy.
void keepMasked(uint8_t* __restrict kept, const uint8_t* __restrict cells, const uint8_t* __restrict mask,
                size_t n) {
  size_t i = 0;
  for (; i + kLane <= n; i += kLane)
    for (size_t j = i; j < i + kLane; ++j) kept[j] |= cells[j] & -static_cast<uint8_t>(mask[j] != 0);
  for (; i < n; ++i) kept[i] |= cells[i] & -static_cast<uint8_t>(mask[i] != 0);
}

void maxInto(uint8_t* __restrict to, const uint8_t* __restrict from, size_t n) {
  size_t i = 0;
  for (; i + kLane <= n; i += kLane)
    for (size_t j = i; j < i + kLane; ++j) to[j] = std::max(to[j], from[j]);
  for (; i < n; ++i) to[i] = std::max(to[i], from[i]);
}

// 100 x the mean; a divisor of 0 counts as 1. Only a divisor smaller than
// the zone's real weight can push a level past int32, so it saturates.
int64_t level(uint64_t sum, uint64_t divisor) {
  uint64_t l = sum * 100 / (divisor == 0 ? 1 : divisor);
  return static_cast<int64_t>(std::min<uint64_t>(l, INT32_MAX));
}

// cols x rows must describe exactly the cells held (and at least one).
bool checkSize(const MvData& grid) {
  const int64_t n = static_cast<int64_t>(grid.cols) * grid.rows;
  if (grid.cols > 0 && grid.rows > 0 && static_cast<uint64_t>(n) == grid.cells.size()) return true;
  LOG_ERROR("Motion data dimensions mismatch, expected=[" << grid.cols << "x" << grid.rows
                                                          << "], got=" << grid.cells.size());
  return false;
}

}  // namespace

int MvData::computeZoneLevels(const ZoneMap& zones, ZoneLevels& levels) const {
  if (!checkSize(*this)) return -1;
  levels.clear();
  const size_t n = cells.size();
  if (zones.empty()) {
    int64_t l = level(sumCells(cells.data(), n), n);
    if (l > 0) levels[0] = static_cast<int32_t>(l);
    return 0;
  }
  for (const auto& entry : zones) {
    const MotionZone& zone = entry.second;
    uint64_t sum = 0;
    if (entry.first == 0) {
      sum = sumCells(cells.data(), n);
    } else {
      if (zone.mask.size() != n) {
        LOG_ERROR("Motion data dimensions mismatch");
        return -1;
      }
      sum = sumMasked(cells.data(), zone.mask.data(), n);
    }
    int64_t l = level(sum, static_cast<uint32_t>(zone.divisor));
    if (l > zone.sensitivity) levels[entry.first] = static_cast<int32_t>(l);
  }
  return 0;
}

int MvData::applyZoneMask(const ZoneMap& zones, const ZoneLevels& levels) {
  if (zones.empty() || levels.empty()) return 0;
  if (zones.size() == 1 && zones.begin()->first == 0) return 0;
  if (!checkSize(*this)) return -1;
  bool whole = false;
  for (const auto& fired : levels) {
    auto zone = zones.find(fired.first);
    if (zone == zones.end()) {
      LOG_ERROR("Internal error");
      return -1;
    }
    // A fired zone whose mask does not cover the grid cannot select cells.
    if (fired.first != 0 && zone->second.mask.size() != cells.size()) {
      LOG_ERROR("Motion data dimensions mismatch");
      return -1;
    }
    if (fired.first == 0) whole = true;
  }
  // Zone 0 is the whole picture: every cell stays.
  if (whole) return 0;
  const size_t n = cells.size();
  std::vector<uint8_t> kept(n, 0);
  for (const auto& fired : levels) keepMasked(kept.data(), cells.data(), zones.find(fired.first)->second.mask.data(), n);
  cells.swap(kept);
  return 0;
}

int MvData::mergeMax(const MvData& other) {
  if (cells.empty()) {
    cols = other.cols;
    rows = other.rows;
    cells = other.cells;
    return 0;
  }
  if (cols != other.cols || rows != other.rows || cells.size() != other.cells.size()) {
    LOG_ERROR("Motion data dimensions mismatch");
    return -1;
  }
  maxInto(cells.data(), other.cells.data(), cells.size());
  return 0;
}
