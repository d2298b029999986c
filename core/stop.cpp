#include "core/stop.h"

#include <unistd.h>

std::atomic<int32_t> stop_state{kRunning};

void stop_handler() {
  stop_state.store(kStopRequested);
  while (stop_state.load() != kMainFinished) sleep(1);
}
