#include "daemon/progress.h"

#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/config.h"
#include "core/text.h"

namespace {

// A redraw at most this often: a terminal over a slow link keeps up, and
// a pass of many small files does not spend its time drawing.
constexpr long long kRedrawIntervalMs = 200;
// The channel name escaped, the figures and the outcome's words.
constexpr size_t kLineCapacity = kChannelNameMax * kEscapeWidth + 160;
constexpr double kKiB = 1024.0;
constexpr long long kSecondsPerMinute = 60;
constexpr long long kSecondsPerHour = 3600;

bool terminal = false;
char channel_shown[kChannelNameMax * kEscapeWidth + 1];
long long started_ms = 0;
long long drawn_ms = 0;
char line[kLineCapacity];

// "41.2 MiB", "812 B".
void format_size(double bytes, const char* suffix, char* out, size_t capacity) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  while (bytes >= kKiB && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    bytes /= kKiB;
    ++unit;
  }
  if (unit == 0) {
    format_bounded(out, capacity, "%.0f %s%s", bytes, kUnits[unit], suffix);
  } else {
    format_bounded(out, capacity, "%.1f %s%s", bytes, kUnits[unit], suffix);
  }
}

// "0:42", "1:02:03".
void format_duration(long long seconds, char* out, size_t capacity) {
  if (seconds < 0) seconds = 0;
  long long hours = seconds / kSecondsPerHour;
  long long minutes = seconds % kSecondsPerHour / kSecondsPerMinute;
  long long rest = seconds % kSecondsPerMinute;
  if (hours > 0) {
    format_bounded(out, capacity, "%lld:%02lld:%02lld", hours, minutes, rest);
  } else {
    format_bounded(out, capacity, "%lld:%02lld", minutes, rest);
  }
}

// What became of the pass, after its figures.
const char* outcome_of(const PassFigures& pass, bool stopped, char* out, size_t capacity) {
  if (stopped) return "  stopped";
  if (pass.complete) return "  complete";
  if (!pass.index_installed) {
    format_bounded(out, capacity, "  not complete: no new index, %llu files failed",
                   static_cast<unsigned long long>(pass.failed));
  } else {
    format_bounded(out, capacity, "  not complete: %llu files failed",
                   static_cast<unsigned long long>(pass.failed));
  }
  return out;
}

}  // namespace

void progress_format(const char* channel, const PassFigures& pass, long long elapsed_ms,
                     bool ended, char* out, size_t capacity) {
  uint64_t done = pass.fetched + pass.failed + pass.up_to_date;
  if (pass.listed == 0 && !pass.index_installed) {
    // No index read yet, or none at all: there are no files to count.
    format_bounded(out, capacity, ended ? "%s" : "%s  fetching the index", channel);
    return;
  }
  unsigned percent =
      pass.listed == 0 ? 100 : static_cast<unsigned>(done * 100 / pass.listed);
  double seconds = static_cast<double>(elapsed_ms) / 1000.0;
  char size[32];
  char rate[32];
  char time[32];
  format_size(static_cast<double>(pass.downloaded_bytes), "", size, sizeof size);
  format_size(seconds > 0 ? static_cast<double>(pass.downloaded_bytes) / seconds : 0, "/s", rate,
              sizeof rate);
  if (ended) {
    format_duration(elapsed_ms / 1000, time, sizeof time);
  } else if (done == 0) {
    copy_cut(time, sizeof time, "-:-- left");
  } else {
    long long left = static_cast<long long>(seconds * static_cast<double>(pass.listed - done) /
                                            static_cast<double>(done));
    format_duration(left, time, sizeof time);
    size_t used = strlen(time);
    format_bounded(time + used, sizeof time - used, " left");
  }
  format_bounded(out, capacity, "%s  %llu/%llu files  %u%%  %s  %s  %s", channel,
                 static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(pass.listed), percent, size, rate, time);
}

void progress_start(bool on_terminal) { terminal = on_terminal; }

void progress_channel_started(const char* channel) {
  // A channel name from the configuration reaches a terminal: no control
  // byte of it may steer that.
  escape_controls(channel, channel_shown, sizeof channel_shown);
  started_ms = monotonic_ms();
  drawn_ms = 0;
  progress_update();
}

void progress_update() {
  if (!terminal) return;
  long long now = monotonic_ms();
  if (drawn_ms != 0 && now - drawn_ms < kRedrawIntervalMs) return;
  drawn_ms = now;
  progress_format(channel_shown, metrics_current_pass(), now - started_ms, false, line,
                  sizeof line);
  // Back to the line's start, the line, and the rest of the old one erased.
  fprintf(stderr, "\r%s\033[K", line);
}

void progress_channel_ended(const PassFigures& pass, bool stopped) {
  progress_format(channel_shown, pass, monotonic_ms() - started_ms, true, line, sizeof line);
  char outcome[96];
  const char* said = outcome_of(pass, stopped, outcome, sizeof outcome);
  fprintf(stderr, terminal ? "\r%s%s\033[K\n" : "%s%s\n", line, said);
}
