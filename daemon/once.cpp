/*
 * Runs a single pass under the state lock and turns its outcome into an exit status. The pass
 * calls back as a channel starts and ends, which shows progress on standard error and counts the
 * passes that fell short. That count and the number of failed hooks are read only once the pass
 * and its hooks are over.
 */
#include "daemon/once.h"

#include <cerrno>
#include <cstdio>

#include "core/config.h"
#include "core/hook.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "core/stop.h"
#include "daemon/progress.h"
#include "daemon/scheduler.h"
#include "daemon/state_lock.h"

namespace {

// Raised in channel_ended and never reset, so it fits one run_once per process.
unsigned incomplete_channels = 0;

void channel_started(const char* channel) { progress_channel_started(channel); }

void channel_ended(const char*) {
  const PassFigures& pass = metrics_current_pass();
  if (!pass.complete) ++incomplete_channels;
  progress_channel_ended(pass, stop_requested());
}

void name_failed_hook(const char* channel) {
  fprintf(stderr, "vestrel: %s: the onchange program failed (the log says how)\n", channel);
}

// Another run of either kind works on this mirror: this one does nothing.
bool take_lock() {
  long holder = 0;
  LockTry got = state_lock_try(config_state_dir(), &holder);
  if (got == LockTry::kTaken) return true;
  if (got == LockTry::kHeld) {
    fprintf(stderr, "vestrel: %s is held by process %ld, which works on this mirror; nothing "
            "done\n", state_lock_path(), holder);
    log_message(0, "run_once(): %s is held by process %ld; nothing done.", state_lock_path(),
                holder);
  } else {
    fprintf(stderr, "vestrel: cannot lock %s (%s); nothing done\n", state_lock_path(),
            strerrordesc_np(errno));
    log_message(0, "run_once(): cannot lock %s (%s); nothing done.", state_lock_path(),
                strerrordesc_np(errno));
  }
  return false;
}

}  // namespace

int run_once() {
  // Nothing is held on this path, so there is nothing to release.
  if (!take_lock()) return kOnceCannotStart;
  log_message(0, "Doing a single update (--once)..");
  // Descriptor 2 is standard error, where the progress lines are written.
  bool on_terminal = is_terminal(2);
  if (on_terminal) terminal_enable_redraw(2);
  progress_start(on_terminal);
  metrics_on_progress(progress_update);
  static const PassObserver observer = {channel_started, channel_ended};
  run_channel_pass(&observer);
  metrics_on_progress(nullptr);
  // The hooks the passes started end (within their limit) before the lock
  // goes, so that the next run meets a mirror no hook still reads.
  unsigned failed_hooks = hooks_wait(name_failed_hook);
  state_lock_release();
  // Tested apart from the counter, which misses channels a stop kept from starting.
  if (stop_requested()) return kOnceIncomplete;
  // With 0 incomplete channels but 1 failed hook the status is still 1.
  return incomplete_channels == 0 && failed_hooks == 0 ? kOnceComplete : kOnceIncomplete;
}
