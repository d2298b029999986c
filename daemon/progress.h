// What a --once run shows of each channel's pass on standard error. On a
// terminal, one line per channel redrawn in place as files are done:
//   daily  312/540 files  58%  41.2 MiB  1.9 MiB/s  0:42 left
// and left with its outcome when the pass ends. Elsewhere (cron, a timer)
// only that last line, so a mail from cron holds one line per channel.
#pragma once

#include "core/metrics.h"

// Chooses the form once, before the first channel.
void progress_start(bool on_terminal);

// Around each channel's pass; the figures are the pass's as it ends.
void progress_channel_started(const char* channel);
void progress_channel_ended(const PassFigures& pass, bool stopped);

// The pass's figures changed (metrics_on_progress).
void progress_update();

// The line for a channel's figures after elapsed_ms, as the terminal shows
// it while the pass runs (ended false) or when it has ended.
void progress_format(const char* channel, const PassFigures& pass, long long elapsed_ms,
                     bool ended, char* out, size_t capacity);
