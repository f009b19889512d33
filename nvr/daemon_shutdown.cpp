#include "nvr/daemon_shutdown.h"

#include <unistd.h>

#include "nvr/runtime/common.h"
#include "nvr/runtime/stop_signal.h"
#include "nvr/runtime/workqueue.h"

int stopWorkQueuesOrExit(WorkQueue* queue1, WorkQueue* queue2) {
  signalStop();
  int result = 0;
  if (queue2 && queue2->terminate(kQueue2StopMs) != 0) {
    LOG_FATAL("WorkQueue2 termination failed");
    result = -1;
  }
  if (queue1 && queue1->terminate(kQueue1StopMs) != 0) {
    LOG_FATAL("WorkQueue1 termination failed");
    result = -1;
  }
  // The logger writes each line straight to its descriptors: nothing to
  // flush. _exit runs no destructor and no exit handler that could reach
  // what the worker still uses.
  if (result != 0) _exit(255);
  return 0;
}
