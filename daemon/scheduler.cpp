/*
 * Times the daemon's cycle and walks the configured channels. The three waits share one pattern:
 * each round tests its condition, then looks for a stop, serves a reload and ticks the metrics
 * before it sleeps, so a true result means go on and false means stop. mark_cycle_start has to run
 * before wait_for_minute_end, which compares the clock with the minute stored there. Reloads
 * happen only inside the waits, so the channel list stays put while run_channel_pass walks it.
 */
#include "daemon/scheduler.h"

#include <ctime>
#include <unistd.h>

#include "core/config.h"
#include "core/config_dump.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "core/stop.h"
#include "core/text.h"
#include "daemon/state_lock.h"
#include "lanserver/minihttp.h"
#include "mirror/sync.h"

namespace {

constexpr useconds_t kSchedulePollUs = 250 * 1000;
constexpr unsigned kMinuteWaitPollS = 1;
constexpr time_t kSecondsPerMinute = 60;

// The clock minute, counted from the epoch, in which the current cycle
// began.
time_t cycle_minute = -1;

time_t current_minute() { return time(nullptr) / kSecondsPerMinute; }

// 1 when the local clock's hour and minute equal a used schedule slot.
int is_update_time() {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return 0;
  for (const UpdateTime& slot : config.update_times) {
    // A slot with either half empty counts as unused.
    if (slot.hour == kEmptySlot || slot.minute == kEmptySlot) continue;
    if (slot.hour == local.tm_hour && slot.minute == local.tm_min) return 1;
  }
  return 0;
}

// A SIGHUP reloads between passes, never within one.
void reload_if_requested() {
  if (!reload_requested()) return;
  log_message(0, "reload_if_requested(): SIGHUP received, reloading.");
  reload_configuration();
  metrics_write();  // the schedule it advertises may have changed
}

}  // namespace

void reload_configuration() {
  log_message(0, "Reloading config..");
  // The load comes before the dump, so the log shows the values now in force.
  config_load();
  config_dump();
  minihttp_report_if_down();
}

void mark_cycle_start() { cycle_minute = current_minute(); }

bool wait_for_update_time() {
  while (!is_update_time()) {
    if (stop_requested()) return false;
    reload_if_requested();
    metrics_tick();
    usleep(kSchedulePollUs);
  }
  return true;
}

bool wait_for_minute_end() {
  // With slots at 10:00 and 10:01, a pass begun at 10:00 and done at 10:01 finds a scheduled
  // minute but another cycle_minute, so the wait ends at once and 10:01 is still served.
  while (is_update_time() && current_minute() == cycle_minute) {
    if (stop_requested()) return false;
    reload_if_requested();
    metrics_tick();
    sleep(kMinuteWaitPollS);
  }
  return true;
}

bool wait_for_state_lock() {
  bool said = false;
  for (;;) {
    long holder = 0;
    // The directory is asked for again each round, because a reload served below may change it.
    LockTry got = state_lock_try(config_state_dir(), &holder);
    if (got == LockTry::kTaken) {
      if (said) log_message(0, "wait_for_state_lock(): %s was let go.", state_lock_path());
      return true;
    }
    if (got == LockTry::kFailed) {
      log_message(0, "wait_for_state_lock(): cannot lock %s (%s); the pass runs without it.",
                  state_lock_path(), strerrordesc_np(errno));
      return true;
    }
    if (!said) {
      log_message(0, "wait_for_state_lock(): %s is held by process %ld; waiting for it.",
                  state_lock_path(), holder);
      said = true;
    }
    if (stop_requested()) return false;
    reload_if_requested();
    metrics_tick();
    usleep(kSchedulePollUs);
  }
}

void run_channel_pass(const PassObserver* observer) {
  // The loop body runs before the list's end is known, so an empty list must be turned away here.
  if (config.updates[0] == '\0' || stop_requested()) return;
  char channel[kChannelNameMax + 1];
  size_t position = 0;
  bool more = true;
  while (more) {
    // The result tells whether more entries follow; the one just taken is still run when it is
    // false.
    more = list_take_entry(config.updates, &position, channel, sizeof channel,
                           ListOverflow::kDropNextChar);
    log_message(0, "------- \"%s\" update started -------", channel);
    metrics_pass_started(channel);
    if (observer != nullptr && observer->started != nullptr) observer->started(channel);
    sync_channel(channel);
    metrics_pass_ended();
    if (observer != nullptr && observer->ended != nullptr) observer->ended(channel);
    log_message(0, "------- \"%s\" update ended  -------", channel);
    // Tested only after the end is reported, so every start told to the observer gets its end.
    if (stop_requested()) break;
  }
}
