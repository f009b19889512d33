// rcall round trips against a plain blocking-socket client, side by side in
// one run, both sending the same frames to the same simulated controller
// (which answers each with an empty frame and closes, as the controller
// does). rcall's cost over the plain client: its worker makes a buffer
// event and hands the call to the event-loop thread, which writes the frame
// and hands the socket back; the worker then reads the answer as the plain
// client does.
//
// Needs no namespaces (the controller listens on a free port). Prints a
// Markdown table: calls per second and latency percentiles, the median of
// three rounds, one thread and eight threads calling at once.
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nvr/rpc_link/rpc_message.h"
#include "nvr/runtime/common.h"
#include "tests/nvr/rpc_link/rpc_test_loop.h"
#include "tests/sim/sim_controller.h"

namespace {

const int kRounds = 3;
const int kWarmUpCalls = 200;
// A typical notification: a motion record of one camera.
const std::string kMessage =
    "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"nvr@bench\", \"msgId\": 7, \"inResponseTo\": -1, "
    "\"target\": \"motion\"}, \"payload\": {\"uuid\": \"0123456789abcdef\", \"frontier\": 0, \"stampTvSec\": "
    "1797500000, \"stampTvUsec\": 125000, \"triggers\": [1, 2], \"triggerVals\": [40, 75], \"motionData\": "
    "\"gEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}}";

struct Figures {
  double callsPerSecond;
  double p50Ms, p99Ms;
  int failures;
};

// Runs calls calls of one round trip each, spread over threads threads.
Figures measure(int threads, int calls, const std::function<bool()>& roundTrip) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(threads);
  std::vector<std::thread> workers;
  struct timespec start, end;
  monotonicNow(start);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (next++ < calls) {
        struct timespec a, b;
        monotonicNow(a);
        if (!roundTrip()) ++failures;
        monotonicNow(b);
        latencies[t].push_back(elapsedMs(a, b));
      }
    });
  }
  for (auto& w : workers) w.join();
  monotonicNow(end);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.callsPerSecond = calls / (elapsedMs(start, end) / 1000.0);
  f.p50Ms = all[all.size() / 2];
  f.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.failures = failures;
  return f;
}

Figures median(std::vector<Figures> runs) {
  auto mid = [&](std::function<double(const Figures&)> get) {
    std::vector<double> v;
    for (auto& r : runs) v.push_back(get(r));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Figures f;
  f.callsPerSecond = mid([](const Figures& r) { return r.callsPerSecond; });
  f.p50Ms = mid([](const Figures& r) { return r.p50Ms; });
  f.p99Ms = mid([](const Figures& r) { return r.p99Ms; });
  f.failures = 0;
  for (auto& r : runs) f.failures += r.failures;
  return f;
}

}  // namespace

int main() {
  qrvnsim::SimController controller;
  std::string err;
  int port = controller.listen(0, err);
  if (port <= 0) {
    fprintf(stderr, "controller: %s\n", err.c_str());
    return 1;
  }
  qrvntest::RpcTestLoop loop(nullptr);
  if (loop.initResult() != 0) return 1;

  auto rcall = [&] {
    std::string answer;
    return loop.transport().rcall(port, kMessage, answer, kRpcCallTimeoutMs, false) == 0 && answer.empty();
  };
  auto plain = [&] {
    std::string answer, why;
    return qrvnsim::SimController::request(port, kMessage, answer, why, kRpcCallTimeoutMs) == 0 &&
           answer.empty();
  };
  measure(1, kWarmUpCalls, rcall);
  measure(1, kWarmUpCalls, plain);

  printf("| threads | calls | client | calls/s | p50 ms | p99 ms | failed |\n");
  printf("|---|---|---|---|---|---|---|\n");
  struct Case {
    int threads, calls;
  } cases[] = {{1, 1000}, {8, 2000}};
  for (const Case& c : cases) {
    std::vector<Figures> ours, theirs;
    for (int r = 0; r < kRounds; ++r) {  // interleaved, so drifts of the host hit both
      ours.push_back(measure(c.threads, c.calls, rcall));
      theirs.push_back(measure(c.threads, c.calls, plain));
    }
    Figures o = median(ours), p = median(theirs);
    printf("| %d | %d | rcall | %.0f | %.3f | %.3f | %d |\n", c.threads, c.calls, o.callsPerSecond, o.p50Ms,
           o.p99Ms, o.failures);
    printf("| %d | %d | plain socket | %.0f | %.3f | %.3f | %d |\n", c.threads, c.calls, p.callsPerSecond,
           p.p50Ms, p.p99Ms, p.failures);
    printf("| %d | | plain ÷ rcall | %.2f × the rate | %.2f × the p50 | %.2f × the p99 | |\n", c.threads,
           p.callsPerSecond / o.callsPerSecond, o.p50Ms / p.p50Ms, o.p99Ms / p.p99Ms);
  }
  return 0;
}
