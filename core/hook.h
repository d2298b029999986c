// The onchange hook: a program the operator names, run after a channel's
// pass that changed the mirror, apart from the daemon.
//
// A supervisor thread starts each hook, feeds its output into the log,
// ends it once its time limit has passed, and reaps it; the pass never
// waits for it. A channel runs one hook at a time: a change while its hook
// runs starts it again once that run has ended. A run that failed, timed
// out or was ended by a stop is owed: the next pass runs the hook even
// without a change. What is owed is kept in the state directory
// ("vestrel.hooks", one channel a line), so it survives a restart.
#pragma once

#include <cstddef>

// The last run's status, for the metrics: its exit status (0 to 255), or:
constexpr int kHookNeverRan = -100;
constexpr int kHookTimedOut = -1;
constexpr int kHookEndedByStop = -2;
constexpr int kHookKilled = -3;      // ended by a signal it was not sent
constexpr int kHookNotStarted = -4;  // the program could not be started

// Reads what is owed from dir/vestrel.hooks (nothing for nullptr). Main
// thread, once, at start-up.
void hooks_start(const char* state_dir);

// After a channel's pass (main thread): runs the hook when the pass
// changed the mirror or the channel owes a run, with the channel's
// directory and whether the pass completed in its environment. Returns at
// once; nothing happens when no onchange is set.
void hook_after_pass(const char* channel, bool changed, bool complete);

// Waits until no hook runs or waits to run; the hooks that were started
// end within their limit. The count of channels whose last run failed,
// each named to failed (when given).
unsigned hooks_wait(void (*failed)(const char* channel));

// At shutdown: a hook still running is ended after a short grace and
// owed; then the supervisor ends.
void hooks_finish();

// The i-th channel the hooks know of: its name and its last status;
// false past the last. For the metrics writer.
bool hook_status_at(size_t i, char* channel, size_t capacity, int* status);
