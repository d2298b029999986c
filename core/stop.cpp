#include "core/stop.h"

#include <unistd.h>

#include "core/log.h"

std::atomic<int32_t> stop_state{kRunning};

namespace {

// Set by the signal thread, taken by main.
std::atomic<bool> reload_pending{false};

}  // namespace

void reload_handler() {
  log_reopen();
  reload_pending.store(true);
}

bool reload_requested() { return reload_pending.exchange(false); }

void stop_handler() {
  stop_state.store(kStopRequested);
  while (stop_state.load() != kMainFinished) sleep(1);
}
