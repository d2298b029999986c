// Figures for monitoring: "vestrel.prom" beside the log, in the text format
// that Prometheus and node_exporter's textfile collector read.
//
// Each write of the file replaces the status record too (status_record.h).
//
// The file is replaced whole (written beside itself, then renamed) after
// start-up, after every channel pass (and as a new channel's first pass
// starts), at shutdown, and once a minute while LAN clients keep the
// server busy. It holds no setting but the channel
// names and the schedule, and nothing a client sent.
//
// The update pass and the writer run on the main thread only; the LAN
// figures are atomic words that any thread adds to. Writing never holds up
// or fails a pass or a request: a failed write is logged once and tried
// again at the next occasion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// A label value: each of a channel name's 126 bytes takes at most three
// (an escaped character takes two, a replaced byte U+FFFD's three).
constexpr size_t kLabelCapacity = 126 * 3 + 1;
// While LAN figures change, the file is rewritten this often.
constexpr long long kMetricsBusyIntervalMs = 60 * 1000;

// Sets the file's path to dir + "/vestrel.prom" (no file for nullptr, or
// for a dir too long for the path), takes the start time, and reads the
// pass record, dir + "/vestrel.pass": each channel's last complete pass
// and first pass, which outlive a restart so that a daemon that restarts
// daily and never completes a pass still shows how long ago the last one
// was. The record is replaced whole, by rename, whenever it changes: at
// the start of a new channel's first pass and at the end of a complete
// pass. Call once at start-up, before other threads.
void metrics_start(const char* dir);

// Writes the file now; false when that failed (logged once per failing
// streak, at level 0).
bool metrics_write();

// Called from the main thread's waits: rewrites the file when
// kMetricsBusyIntervalMs have passed since the last attempt and the LAN
// figures changed since the last write, or that write failed.
void metrics_tick();
// The same, at a given reading of monotonic_ms().
void metrics_tick_at(long long now_ms);

// --- the update pass (main thread) ------------------------------------------

// One pass's figures.
struct PassFigures {
  long long started = 0;
  long long ended = 0;
  uint64_t listed = 0;  // files the new index lists that the pass handles
  uint64_t fetched = 0;
  uint64_t failed = 0;
  uint64_t up_to_date = 0;
  uint64_t downloaded_bytes = 0;
  uint64_t retries = 0;  // downloads tried again in the pass
  bool index_installed = false;
  bool complete = false;  // set as the pass ends, by metrics_pass_complete
};

// Whether these figures make a complete pass: the new index in place and
// every listed file placed, with no stop asked for (a stop ends the walk
// early, leaving sections unhandled). Read at the time of the call.
bool metrics_pass_complete(const PassFigures& pass);

// The figures of the pass under way, or of the last one once it ended.
const PassFigures& metrics_current_pass();
// Called after each change of those figures while a pass runs (nullptr:
// none), for a display of its progress.
void metrics_on_progress(void (*observer)());
// The new index was read: it lists this many files for the pass.
void metrics_index_listed(uint64_t files);

// Around each sync_channel: the figures of one pass are gathered here and
// become the channel's "last pass" when it ends, which writes the file.
// The series kept in the pass record are written from the start of a run;
// a channel with none on record goes on record as its first pass starts.
void metrics_pass_started(const char* channel);
void metrics_pass_ended();
// The new index was moved into place.
void metrics_index_installed();
// A listed file was placed in the mirror (true) or could not be (false).
void metrics_fetch_ended(bool placed);
void metrics_file_up_to_date();
// A download completed with this many body bytes.
void metrics_bytes_downloaded(uint64_t bytes);
// A download tried again in the same pass; from any download thread.
void metrics_download_retried();

// --- the LAN server (any thread) ---------------------------------------------

void metrics_connection_admitted();
void metrics_connection_refused();
// Closed at once: its address held its share of the sessions.
void metrics_connection_over_share();
void metrics_session_opened();
void metrics_session_closed();
void metrics_request_served();
void metrics_request_not_found();
void metrics_bytes_sent(size_t bytes);
// The listener took up (true) or gave up (false) its port: the gauge
// vestrel_lan_listening, 0 until the port listens.
void metrics_lan_listening(bool listening);

// --- pieces of the format, for the tests -------------------------------------

// A channel name as a label value: backslash, double quote and line feed
// escaped, and each byte that is not part of valid UTF-8 replaced by
// U+FFFD, since a reader refuses the whole file for one such byte.
// Cut (never inside an escape) when out is too small.
void metrics_label_value(const char* text, char* out, size_t capacity);

// The next local time, after now, whose hour and minute are a used slot of
// update_times; 0 when no slot can ever come.
time_t metrics_next_update(time_t now);
