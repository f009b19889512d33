// The motion analytics' per-reading work on one grid: zone levels, the
// reduction to the fired zones and the merge into the motion's accumulated
// grid, against a plain loop doing the same work in the same run.
//
// Arguments of every case: columns, rows, zones. The zones are horizontal
// bands covering the picture, each with sensitivity 0, so every zone fires
// and every reading takes the full path (levels, mask, merge). The counter
// ns_per_cell is the time of one reading divided by its cells.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "nvr/camera/mv_data.h"

namespace {

struct Setup {
  MvData grid;
  ZoneMap zones;
};

Setup makeSetup(int cols, int rows, int zoneCount) {
  Setup s;
  s.grid.cols = cols;
  s.grid.rows = rows;
  const size_t n = static_cast<size_t>(cols) * rows;
  s.grid.cells.resize(n);
  // Like a camera's vectors: mostly small values, some quiet cells.
  for (size_t i = 0; i < n; ++i) s.grid.cells[i] = static_cast<uint8_t>((i * 7919u >> 3) % 5 == 0 ? 0 : (i * 31u) & 0x3f);
  for (int z = 0; z < zoneCount; ++z) {
    MotionZone zone;
    zone.mask.assign(n, 0);
    for (int r = rows * z / zoneCount; r < rows * (z + 1) / zoneCount; ++r)
      std::fill(zone.mask.begin() + static_cast<size_t>(r) * cols, zone.mask.begin() + static_cast<size_t>(r + 1) * cols, 1);
    for (uint8_t b : zone.mask) zone.divisor += b;
    s.zones[z + 1] = zone;
  }
  return s;
}

void setCounters(benchmark::State& state, size_t cells) {
  // An inverted rate is seconds per unit; counting in units of 1e9 cells
  // gives nanoseconds per cell.
  state.counters["ns_per_cell"] = benchmark::Counter(static_cast<double>(cells) * state.iterations() / 1e9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Analytics(benchmark::State& state) {
  Setup s = makeSetup(state.range(0), state.range(1), state.range(2));
  MvData accumulated;
  for (auto _ : state) {
    ZoneLevels levels;
    MvData frame = s.grid;
    if (s.grid.computeZoneLevels(s.zones, levels) != 0 || frame.applyZoneMask(s.zones, levels) != 0 ||
        accumulated.mergeMax(frame) != 0) {
      state.SkipWithError("analytics failed");
      break;
    }
    benchmark::DoNotOptimize(accumulated.cells.data());
  }
  setCounters(state, s.grid.cells.size());
}

// The same work as a plain loop: one pass per zone for its level, one per
// fired zone for its cells, one for the maximum.
void BM_Reference(benchmark::State& state) {
  Setup s = makeSetup(state.range(0), state.range(1), state.range(2));
  const size_t n = s.grid.cells.size();
  std::vector<uint8_t> accumulated;
  for (auto _ : state) {
    ZoneLevels levels;
    for (const auto& z : s.zones) {
      uint64_t sum = 0;
      for (size_t i = 0; i < n; ++i) sum += s.grid.cells[i] * z.second.mask[i];
      uint64_t level = sum * 100 / (z.second.divisor ? z.second.divisor : 1);
      if (static_cast<int64_t>(level) > z.second.sensitivity) levels[z.first] = static_cast<int32_t>(level);
    }
    std::vector<uint8_t> kept(n, 0);
    for (const auto& l : levels) {
      const std::vector<uint8_t>& mask = s.zones[l.first].mask;
      for (size_t i = 0; i < n; ++i)
        if (mask[i]) kept[i] = s.grid.cells[i];
    }
    if (accumulated.empty()) accumulated = kept;
    for (size_t i = 0; i < n; ++i) accumulated[i] = std::max(accumulated[i], kept[i]);
    benchmark::DoNotOptimize(accumulated.data());
  }
  setCounters(state, n);
}

void gridArgs(benchmark::internal::Benchmark* b) {
  const int grids[][2] = {{32, 18}, {64, 36}, {128, 72}};
  for (const auto& g : grids)
    for (int zones : {1, 4, 16}) b->Args({g[0], g[1], zones});
  b->ArgNames({"cols", "rows", "zones"});
}

BENCHMARK(BM_Reference)->Apply(gridArgs);
BENCHMARK(BM_Analytics)->Apply(gridArgs);

}  // namespace

BENCHMARK_MAIN();
