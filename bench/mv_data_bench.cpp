// The motion analytics' per-reading work on one grid: zone levels, the
// reduction to the fired zones and the merge into the motion's accumulated
// grid, against a plain loop doing the same work in the same run.
//
// Arguments of every case: columns, rows, zones. The zones are horizontal
// bands covering the picture, each with sensitivity 0, so every zone fires
// and every reading takes the full path (levels, mask, merge). The counter
// ns_per_cell is the time of one reading divided by its cells.
//
// BM_Accumulate runs the whole CameraState::accumulateMvData (frame copy,
// time stamps, locks, tracker, last frame) on every reading, every one of
// them firing; core_pct_100x20 is the percentage of one core that 100 cameras
// read 20 times a second would take for this step (the SSH reads are
// measured by camera_load).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <vector>

#include "nvr/camera/mv_data.h"
#include "nvr/core/camera_state.h"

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

// The thread's CPU time in ns: the counters are plain numbers computed from
// it (the library would print derived rates with time units).
double threadCpuNs() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// ns_per_cell from the CPU time the loop took since startNs.
double setCounters(benchmark::State& state, size_t cells, double startNs) {
  const double perReadingNs = (threadCpuNs() - startNs) / static_cast<double>(state.iterations());
  state.counters["ns_per_cell"] = perReadingNs / static_cast<double>(cells);
  return perReadingNs;
}

void BM_Analytics(benchmark::State& state) {
  Setup s = makeSetup(state.range(0), state.range(1), state.range(2));
  MvData accumulated;
  const double startNs = threadCpuNs();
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
  setCounters(state, s.grid.cells.size(), startNs);
}

// The same work as a plain loop: one pass per zone for its level, one per
// fired zone for its cells, one for the maximum.
void BM_Reference(benchmark::State& state) {
  Setup s = makeSetup(state.range(0), state.range(1), state.range(2));
  const size_t n = s.grid.cells.size();
  std::vector<uint8_t> accumulated;
  const double startNs = threadCpuNs();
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
  setCounters(state, n, startNs);
}

void BM_Accumulate(benchmark::State& state) {
  Setup s = makeSetup(state.range(0), state.range(1), state.range(2));
  CameraState camera("cam-bench", s.grid.cols, s.grid.rows, nullptr);
  if (camera.setZonesMap(s.zones) != 0 || camera.setMotionNotify(true) != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<MvFrame> events;
  std::vector<int32_t> frontiers;
  const double startNs = threadCpuNs();
  for (auto _ : state) {
    if (camera.accumulateMvData(s.grid) != 0) {
      state.SkipWithError("accumulateMvData failed");
      break;
    }
  }
  const double perReadingNs = setCounters(state, s.grid.cells.size(), startNs);
  camera.acquireMotionEvents(events, frontiers);
  // 100 cameras x 20 readings a second, in percent of one core.
  state.counters["core_pct_100x20"] = 2000 * perReadingNs / 1e9 * 100;
}

void gridArgs(benchmark::internal::Benchmark* b) {
  const int grids[][2] = {{32, 18}, {64, 36}, {128, 72}};
  for (const auto& g : grids)
    for (int zones : {1, 4, 16}) b->Args({g[0], g[1], zones});
  b->ArgNames({"cols", "rows", "zones"});
}

BENCHMARK(BM_Reference)->Apply(gridArgs);
BENCHMARK(BM_Analytics)->Apply(gridArgs);
BENCHMARK(BM_Accumulate)->Apply(gridArgs);

}  // namespace

BENCHMARK_MAIN();
