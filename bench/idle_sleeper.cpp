// The floor for the idle daemon's CPU: a thread that only sleeps 10 ms at a
// time, as the daemon's watchdog wakes, and does nothing else. Runs until it
// is killed; scripts/bench_idle.sh reads its run time beside the daemon's.
#include <time.h>

int main() {
  const struct timespec period = {0, 10 * 1000 * 1000};
  for (;;) nanosleep(&period, nullptr);
}
