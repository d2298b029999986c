// The update scheduler's pieces: the two waits for the schedule, the
// reload, and the walk over the channels of the updates setting.
#pragma once

// Polls every 250 ms until a scheduled minute; false when a stop came
// first. A reload request is served while it waits.
bool wait_for_update_time();

// Notes that a cycle begins now: the minute wait after its pass waits out
// this minute only, so a scheduled minute that begins while the pass runs
// still gets its own pass.
void mark_cycle_start();

// Polls every 1 s while the cycle's scheduled minute lasts; false when a
// stop came. A reload request is served while it waits.
bool wait_for_minute_end();

// "Reloading config..", the load and the configuration dump.
void reload_configuration();

// Told of each channel's pass as it starts and as it ends (either may be
// nullptr).
struct PassObserver {
  void (*started)(const char* channel);
  void (*ended)(const char* channel);
};

// Runs sync_channel for each name of the updates list between frame lines.
void run_channel_pass(const PassObserver* observer = nullptr);

// Takes the mirror's lock (state_lock.h) for a daemon's pass, waiting
// while another process holds it (said once in the log) as the LAN server
// serves and reloads are served: true once it holds it, or when the lock
// cannot be made at all (logged, and the pass runs without it); false when
// a stop came first.
bool wait_for_state_lock();
