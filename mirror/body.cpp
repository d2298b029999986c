#include "mirror/body.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/platform.h"
#include "mirror/header_reader.h"
#include "mirror/httpget.h"
#include "mirror/partial.h"
#include "mirror/ratelimit.h"

// The level-0 line that says why a read from the upstream ended short;
// what names the part being read ("header", "body").
void log_read_end(ReadEnd end, const char* what) {
  if (end == ReadEnd::kTooLong) {
    log_message(0, "httpget(): %s over %lu characters.", what,
                static_cast<unsigned long>(kHeaderMax));
    return;
  }
  transport_log_end(end, what);
}

namespace {

constexpr int64_t kMillisPerSecond = 1000;

// Short writes are taken up until everything is written; the reason of a
// failed write (a full disk, most often) is logged.
bool write_whole(int file, const char* data, size_t size, const char* path) {
  while (size > 0) {
    ssize_t written = write(file, data, size);
    if (written <= 0) {
      log_message(0, "httpget(): writing %s: %s.", path,
                  strerrordesc_np(written < 0 ? errno : ENOSPC));
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The progress of a body against the speed limit: each window must bring
// speed_limit.min_bytes.
struct Progress {
  long long window_end_ms;
  int64_t window_bytes;
};

void start_window(Progress* progress) {
  progress->window_end_ms = monotonic_ms() + speed_limit.window_ms;
  progress->window_bytes = 0;
}

// True while the transfer keeps to the speed limit; a window that has
// ended with too little is logged.
bool keeps_speed(Progress* progress) {
  if (monotonic_ms() < progress->window_end_ms) return true;
  if (progress->window_bytes < speed_limit.min_bytes) {
    log_message(0, "httpget(): too slow: %lld bytes in %lld s, at least %lld wanted.",
                static_cast<long long>(progress->window_bytes),
                static_cast<long long>(speed_limit.window_ms / kMillisPerSecond),
                static_cast<long long>(speed_limit.min_bytes));
    return false;
  }
  start_window(progress);
  return true;
}

// One receive of the body, of what the rate cap allows: each wait ends at
// httptimeout, or at the end of the speed window, whichever comes first.
// A wait for the cap is the daemon's own, not the upstream's slowness:
// the window is moved on by it.
ssize_t receive_piece(Connection* connection, char* into, size_t want, Progress* progress,
                      ReadEnd* end) {
  long long capped_ms = 0;
  size_t allowed = ratelimit_take(want, &capped_ms);
  if (allowed == 0) {
    *end = ReadEnd::kStopped;
    return -1;
  }
  progress->window_end_ms += capped_ms;
  long long deadline = transport_deadline(config.httptimeout);
  bool window_first = progress->window_end_ms < deadline;
  ssize_t got = transport_receive(connection, into, allowed,
                                  window_first ? progress->window_end_ms : deadline, 0, end);
  ratelimit_give_back(got > 0 ? allowed - static_cast<size_t>(got) : allowed);
  // The window ran out before the time-out: the speed check says so.
  if (got < 0 && *end == ReadEnd::kTimedOut && window_first) *end = ReadEnd::kDone;
  return got;
}

// Receives until the announced length has been reached; a receive never
// asks for more than is still announced, so whatever the upstream sends
// beyond it stays unread and the file holds exactly the body. Receives go
// straight into body_staging, as much as it has room for, and the file
// sees one write each time it is full.
// Bytes of a body written between two starts of its write-back: a large
// file then goes to the disk while it arrives, instead of all at once in
// the sync before it is placed.
constexpr int64_t kWritebackEvery = 8 << 20;

// A partial that a resume may continue is synced instead, so that its
// record can say how much of it is sure to be on disk: a power cut may
// leave zeros past that point. The record follows the sync, never goes
// before it.
void write_back(const BodyDestination& into, int64_t written) {
  if (into.partial == nullptr) {
    file_start_writeback(into.file);
    return;
  }
  if (!file_sync(into.file)) return;
  into.partial->synced = into.offset + written;
  partial_save(*into.partial);
}

// Writes the staged bytes, and starts their way to the disk once enough
// has been written since the last start; written: the body's bytes in
// the file so far.
bool write_staged(const BodyDestination& into, size_t staged, int64_t* since_writeback, int64_t written) {
  if (!write_whole(into.file, into.staging, staged, into.temp_path)) return false;
  *since_writeback += static_cast<int64_t>(staged);
  if (*since_writeback >= kWritebackEvery) {
    write_back(into, written);
    *since_writeback = 0;
  }
  return true;
}

// A body cut short: what came is written all the same, for a resume to
// continue from.
BodyEnd cut_short(const BodyDestination& into, size_t staged) {
  if (into.partial != nullptr) write_whole(into.file, into.staging, staged, into.temp_path);
  return BodyEnd::kPassing;
}

}  // namespace

BodyEnd receive_body(Connection* connection, const BodyDestination& into, int64_t announced) {
  if (config.httptimeout < 0) {
    log_read_end(ReadEnd::kTimedOut, "body");
    return BodyEnd::kFailed;
  }
  int64_t total = 0;
  int64_t since_writeback = 0;
  size_t staged = 0;
  Progress progress;
  start_window(&progress);
  while (total < announced) {
    if (staged == kBodyStaging) {
      if (!write_staged(into, staged, &since_writeback, total)) return BodyEnd::kFailed;
      staged = 0;
    }
    size_t room = kBodyStaging - staged;
    size_t want = announced - total < static_cast<int64_t>(room)
                      ? static_cast<size_t>(announced - total)
                      : room;
    ReadEnd end = ReadEnd::kDone;
    ssize_t got = receive_piece(connection, into.staging + staged, want, &progress, &end);
    if (got == 0) {
      log_message(0, "httpget(): connection closed after %lld of %lld bytes.",
                  static_cast<long long>(total), static_cast<long long>(announced));
      return cut_short(into, staged);
    }
    if (got < 0 && end != ReadEnd::kDone) {
      log_read_end(end, "body");
      return cut_short(into, staged);
    }
    if (got > 0) {
      staged += static_cast<size_t>(got);
      total += got;
      progress.window_bytes += got;
    }
    if (!keeps_speed(&progress)) return BodyEnd::kFailed;
  }
  return write_whole(into.file, into.staging, staged, into.temp_path) ? BodyEnd::kWhole
                                                                      : BodyEnd::kFailed;
}
