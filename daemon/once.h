// vestrel --once: one pass of every channel of the updates list, one after
// the other as a scheduled pass runs them, with the log, the metrics and
// the pass record written as a pass writes them, and no LAN server. For
// cron and timers, whose jobs are judged by their exit status.
#pragma once

// Exit statuses of a --once run.
constexpr int kOnceComplete = 0;     // every channel's pass completed
constexpr int kOnceIncomplete = 1;   // one did not, a hook failed, or a stop ended the run
constexpr int kOnceCannotStart = 3;  // no configuration, or the mirror is locked

// Runs the pass with the configuration loaded, the log and the metrics
// open and the stop request installed: the exit status.
int run_once();
