// Cost of one media server command on a new connection against "version" on
// the client's persistent handle, in one run against the same stand-in
// (evostreamms on 127.0.0.1:7777, started here in attach mode).
//
// Port 7777 is fixed: run only through scripts/bench_evostream.sh, which
// puts the bench in fresh namespaces.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <map>
#include <memory>

#include "nvr/media/evostream_api.h"
#include "tests/sim/sim_evostream.h"
#include "tests/support/test_support.h"

namespace {

struct Peer {
  qrvntest::TempDir dir;
  qrvntest::SimEvostream sim;
  std::unique_ptr<Evostream> client;
  bool ready = false;
};

// Started on first use, stopped at exit (the client first, then the stand-in).
Peer& peer() {
  static Peer instance;
  static bool started = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    if (!instance.sim.start(instance.dir.path())) return false;
    bool ok = false;
    instance.client.reset(new Evostream(nullptr, nullptr, 1, 0, 0, "", "", false, ok));
    instance.ready = ok;
    return true;
  }();
  (void)started;
  return instance;
}

// "setLogLevel": the smallest command; every call opens a new connection.
void BM_CommandNewConnection(benchmark::State& state) {
  Peer& p = peer();
  if (!p.ready) state.SkipWithError("stand-in not running");
  for (auto _ : state) {
    if (p.client->setLogLevel(3) != 0) state.SkipWithError("setLogLevel failed");
  }
}

// "listStreams" with two pulled streams: a command that parses a reply.
void BM_ListStreamsNewConnection(benchmark::State& state) {
  Peer& p = peer();
  if (!p.ready) state.SkipWithError("stand-in not running");
  static bool pulled = false;
  if (!pulled) {
    int32_t id = 0;
    p.client->pullStream("rtsp://user:pw@127.0.0.1:554/a", true, -1, "a", id);
    p.client->pullStream("rtsp://user:pw@127.0.0.1:554/b", true, -1, "b", id);
    pulled = true;
  }
  std::map<std::string, EvoStreamStat> stats;
  for (auto _ : state) {
    if (p.client->listStreams(stats) != 0) state.SkipWithError("listStreams failed");
  }
}

// "version" on the persistent handle: the keep-alive's request.
void BM_VersionPersistentHandle(benchmark::State& state) {
  Peer& p = peer();
  if (!p.ready) state.SkipWithError("stand-in not running");
  std::string release;
  int build = 0;
  for (auto _ : state) {
    if (p.client->version(release, build) != 0) state.SkipWithError("version failed");
  }
}

BENCHMARK(BM_CommandNewConnection)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_ListStreamsNewConnection)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_VersionPersistentHandle)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
