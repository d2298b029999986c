#include "core/metrics.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/config.h"
#include "core/durable.h"
#include "core/hook.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/status_record.h"
#include "core/stop.h"
#include "core/text.h"

#ifndef VESTREL_VERSION
#define VESTREL_VERSION "unknown"
#endif

namespace {

// The table holds every channel that an updates list can name; entries
// of channels no longer listed are reused.
constexpr size_t kMetricsChannels = kMaxListedChannels;
// The file is formatted into this buffer and written out each time it
// fills; the longest line takes about 500 bytes.
constexpr size_t kOutputCapacity = 16 * 1024;
// The collector runs as another user, and the file holds nothing secret:
// readable by all, whatever the daemon's umask.
constexpr mode_t kMetricsMode = 0644;
// The pass record holds one line per channel entry: two numbers of at most
// 20 characters, their blanks, the label and its line feed.
constexpr size_t kRecordLineMax = 2 * 20 + 2 + kLabelCapacity;
constexpr size_t kRecordCapacity = kMetricsChannels * kRecordLineMax + sizeof "vestrel-pass 1\n";
constexpr char kRecordHeader[] = "vestrel-pass 1\n";
// The record is the daemon's own: readable by it alone.
constexpr mode_t kRecordMode = 0600;
// Long enough for any strerror text.
constexpr size_t kReasonCapacity = 128;
constexpr int kLastHour = 23;
constexpr int kLastMinute = 59;

char prom_path[kPathCapacity];
char temp_path[kPathCapacity];
// The pass record, "vestrel.pass": each channel's last complete pass and
// first pass, kept across restarts.
char record_path[kPathCapacity];
char record_temp_path[kPathCapacity];
char status_path[kPathCapacity];
char status_temp_path[kPathCapacity];
bool status_failing = false;
void (*progress_observer)() = nullptr;
long long start_time = 0;

// LAN figures: any thread adds, the writer reads. Order does not matter,
// so the additions are relaxed.
std::atomic<uint64_t> connections_admitted{0};
std::atomic<uint64_t> connections_refused{0};
std::atomic<uint64_t> connections_over_share{0};
std::atomic<uint64_t> requests_served{0};
std::atomic<uint64_t> requests_not_found{0};
std::atomic<uint64_t> bytes_sent{0};
std::atomic<long long> sessions_open{0};
std::atomic<bool> lan_listening{false};
// Grows at each change of lan_listening, so that the change counts as
// activity and reaches the file within the minute.
std::atomic<uint64_t> lan_listening_changes{0};

// Retries of the pass running: the download workers count them too.
std::atomic<uint64_t> pass_retries{0};

void add(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

struct ChannelEntry {
  bool used = false;
  bool listed = false;  // named by the updates list in force (mark_listed)
  char label[kLabelCapacity] = {};
  bool ran = false;    // had a pass in this run: only then are its last pass's series written
  PassFigures last;
  long long last_complete = 0;  // end of the last complete pass on record; 0: none
  long long first_pass = 0;     // start of the first pass on record
  uint64_t complete_files = 0;  // listed files of the last complete pass
};

// The pass and the writer run on the main thread only: no lock.
ChannelEntry channels[kMetricsChannels];
PassFigures current;
ChannelEntry* current_channel = nullptr;

bool write_failing = false;
long long last_attempt_ms = 0;
uint64_t written_activity = 0;

long long wall_clock() { return static_cast<long long>(time(nullptr)); }

// Grows with every LAN event, so a change shows that the server was busy.
uint64_t lan_activity() {
  return connections_admitted.load(std::memory_order_relaxed) +
         connections_refused.load(std::memory_order_relaxed) +
         connections_over_share.load(std::memory_order_relaxed) +
         requests_served.load(std::memory_order_relaxed) +
         requests_not_found.load(std::memory_order_relaxed) +
         bytes_sent.load(std::memory_order_relaxed) +
         lan_listening_changes.load(std::memory_order_relaxed);
}

// --- the channel table ----------------------------------------------------

ChannelEntry* find_channel(const char* label) {
  for (ChannelEntry& entry : channels) {
    if (entry.used && strcmp(entry.label, label) == 0) return &entry;
  }
  return nullptr;
}

// Marks the entries whose channel the updates list in force names; the
// others belong to channels a reload took out.
void mark_listed() {
  for (ChannelEntry& entry : channels) entry.listed = false;
  if (config.updates[0] == '\0') return;
  char name[kChannelNameMax + 1];
  char label[kLabelCapacity];
  size_t position = 0;
  bool more = true;
  while (more) {
    more =
        list_take_entry(config.updates, &position, name, sizeof name, ListOverflow::kDropNextChar);
    metrics_label_value(name, label, sizeof label);
    if (ChannelEntry* entry = find_channel(label)) entry->listed = true;
  }
}

ChannelEntry* reuse_entry(ChannelEntry* entry, const char* label) {
  *entry = ChannelEntry{};
  entry->used = true;
  copy_cut(entry->label, sizeof entry->label, label);
  return entry;
}

// The channel's entry; a new one takes a free entry, or, once the table is
// full, one of a channel no longer listed. Null only if neither exists,
// which a list in force cannot bring about.
ChannelEntry* take_channel(const char* label) {
  if (ChannelEntry* entry = find_channel(label)) return entry;
  for (ChannelEntry& entry : channels) {
    if (!entry.used) return reuse_entry(&entry, label);
  }
  mark_listed();
  for (ChannelEntry& entry : channels) {
    if (!entry.listed) return reuse_entry(&entry, label);
  }
  return nullptr;
}

// --- formatting -----------------------------------------------------------

struct Output {
  int fd;
  size_t used;
  int error;  // errno of the first failure; 0 while all went well
};

char output_buffer[kOutputCapacity];

void flush(Output* out) {
  size_t done = 0;
  while (out->error == 0 && done < out->used) {
    ssize_t n = write(out->fd, output_buffer + done, out->used - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      out->error = n == 0 ? EIO : errno;
    }
  }
  out->used = 0;
}

void emit(Output* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void emit(Output* out, const char* format, ...) {
  for (int attempt = 0; attempt < 2 && out->error == 0; ++attempt) {
    va_list args;
    va_start(args, format);
    size_t room = kOutputCapacity - out->used;
    int n = vsnprintf(output_buffer + out->used, room, format, args);
    va_end(args);
    if (n < 0) {
      out->error = EINVAL;
      return;
    }
    if (static_cast<size_t>(n) < room) {
      out->used += static_cast<size_t>(n);
      return;
    }
    flush(out);
  }
  // A line longer than the whole buffer: none of ours is.
  if (out->error == 0) out->error = EOVERFLOW;
}

void family(Output* out, const char* name, const char* type, const char* help) {
  emit(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// One series of the per-channel families; rows of one family follow each
// other, so its samples stay together as the format requires.
struct ChannelRow {
  const char* name;
  const char* help;
  const char* result;  // value of the result label, or null for none
  long long (*value)(const ChannelEntry&);
  // From the pass record, kept across restarts: written from the start of
  // a run, so that a first pass that hangs or is killed hides no history
  // from an alert. The others describe a pass of this run.
  bool kept = false;
};

constexpr char kFilesHelp[] =
    "Listed files of the channel's last pass, by result: fetched (downloaded and placed), "
    "failed, up_to_date.";

constexpr ChannelRow kChannelRows[] = {
    {"vestrel_channel_pass_start_timestamp_seconds",
     "Time the channel's last pass started, in seconds since the epoch.", nullptr,
     [](const ChannelEntry& c) { return c.last.started; }},
    {"vestrel_channel_pass_end_timestamp_seconds",
     "Time the channel's last pass ended, in seconds since the epoch.", nullptr,
     [](const ChannelEntry& c) { return c.last.ended; }},
    {"vestrel_channel_pass_complete",
     "1 when the channel's last pass installed its index with no file failed and no stop "
     "request cutting it short, else 0.",
     nullptr, [](const ChannelEntry& c) { return c.last.complete ? 1LL : 0LL; }},
    {"vestrel_channel_pass_files", kFilesHelp, "fetched",
     [](const ChannelEntry& c) { return static_cast<long long>(c.last.fetched); }},
    {"vestrel_channel_pass_files", kFilesHelp, "failed",
     [](const ChannelEntry& c) { return static_cast<long long>(c.last.failed); }},
    {"vestrel_channel_pass_files", kFilesHelp, "up_to_date",
     [](const ChannelEntry& c) { return static_cast<long long>(c.last.up_to_date); }},
    {"vestrel_channel_pass_downloaded_bytes",
     "Bytes of the downloads that completed in the channel's last pass, its index included.",
     nullptr,
     [](const ChannelEntry& c) { return static_cast<long long>(c.last.downloaded_bytes); }},
    {"vestrel_channel_pass_retries",
     "Downloads of the channel's last pass tried again after a passing failure (no connection, "
     "a reset, a time-out, a cut body, 408, 429, 500, 502, 503, 504), its index included.",
     nullptr, [](const ChannelEntry& c) { return static_cast<long long>(c.last.retries); }},
    {"vestrel_channel_last_complete_pass_timestamp_seconds",
     "Time the channel's last complete pass ended, in seconds since the epoch, kept across "
     "restarts; 0 when none is on record.",
     nullptr, [](const ChannelEntry& c) { return c.last_complete; }, true},
    {"vestrel_channel_first_pass_timestamp_seconds",
     "Time the channel's first pass on record started, in seconds since the epoch, kept across "
     "restarts.",
     nullptr, [](const ChannelEntry& c) { return c.first_pass; }, true},
};

// A channel on record has had a pass started, in this run or an earlier one.
bool row_shown(const ChannelRow& row, const ChannelEntry& entry) {
  if (!entry.used || !entry.listed) return false;
  return row.kept ? entry.first_pass != 0 : entry.ran;
}

void format_daemon(Output* out) {
  family(out, "vestrel_build_info", "gauge",
         "The daemon's version, in the version label; always 1.");
  emit(out, "vestrel_build_info{version=\"%s\"} 1\n", VESTREL_VERSION);
  family(out, "vestrel_start_time_seconds", "gauge",
         "Time the daemon started, in seconds since the epoch.");
  emit(out, "vestrel_start_time_seconds %lld\n", start_time);
  time_t next = metrics_next_update(time(nullptr));
  if (next != 0) {
    family(out, "vestrel_next_update_timestamp_seconds", "gauge",
           "Next scheduled update time (updateat), in seconds since the epoch.");
    emit(out, "vestrel_next_update_timestamp_seconds %lld\n", static_cast<long long>(next));
  }
}

void format_channels(Output* out) {
  mark_listed();
  const char* previous = "";
  for (const ChannelRow& row : kChannelRows) {
    if (strcmp(row.name, previous) != 0) family(out, row.name, "gauge", row.help);
    previous = row.name;
    for (const ChannelEntry& entry : channels) {
      if (!row_shown(row, entry)) continue;
      if (row.result != nullptr) {
        emit(out, "%s{channel=\"%s\",result=\"%s\"} %lld\n", row.name, entry.label, row.result,
             row.value(entry));
      } else {
        emit(out, "%s{channel=\"%s\"} %lld\n", row.name, entry.label, row.value(entry));
      }
    }
  }
}

// The last onchange run of each channel that ran one since the start.
void format_hooks(Output* out) {
  char channel[kChannelNameMax + 1];
  char label[kLabelCapacity];
  int status = 0;
  for (size_t i = 0; hook_status_at(i, channel, sizeof channel, &status); ++i) {
    if (i == 0) {
      family(out, "vestrel_channel_hook_exit_status", "gauge",
             "Exit status of the channel's last onchange hook: -1 ended after its time limit, "
             "-2 ended by a stop, -3 ended by a signal, -4 could not be started.");
    }
    metrics_label_value(channel, label, sizeof label);
    emit(out, "vestrel_channel_hook_exit_status{channel=\"%s\"} %d\n", label, status);
  }
}

void counter_by_result(Output* out, const char* name, const char* help, const char* first,
                       uint64_t first_value, const char* second, uint64_t second_value) {
  family(out, name, "counter", help);
  emit(out, "%s{result=\"%s\"} %llu\n%s{result=\"%s\"} %llu\n", name, first,
       static_cast<unsigned long long>(first_value), name, second,
       static_cast<unsigned long long>(second_value));
}

void format_lan(Output* out) {
  counter_by_result(out, "vestrel_lan_connections_total",
                    "LAN connections accepted, by result: admitted, refused for an address "
                    "outside allowedsubnet, or over_share: closed at once since its address "
                    "held its share of the sessions.",
                    "admitted", connections_admitted.load(), "refused", connections_refused.load());
  emit(out, "vestrel_lan_connections_total{result=\"over_share\"} %llu\n",
       static_cast<unsigned long long>(connections_over_share.load()));
  counter_by_result(out, "vestrel_lan_requests_total",
                    "LAN requests, by result: served (a file's header went out) or not_found.",
                    "served", requests_served.load(), "not_found", requests_not_found.load());
  family(out, "vestrel_lan_sent_bytes_total", "counter",
         "Bytes sent to LAN clients, response headers included.");
  emit(out, "vestrel_lan_sent_bytes_total %llu\n",
       static_cast<unsigned long long>(bytes_sent.load()));
  family(out, "vestrel_lan_listening", "gauge",
         "1 while the LAN server listens on its port, 0 while it does not (bind failed).");
  emit(out, "vestrel_lan_listening %d\n", lan_listening.load() ? 1 : 0);
  family(out, "vestrel_lan_sessions_open", "gauge", "LAN connections being served now.");
  emit(out, "vestrel_lan_sessions_open %lld\n", sessions_open.load());
}

// Writes the temporary file and renames it over the file: 0, or the errno
// of the step that failed.
int replace_file() {
  int fd = open(temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kMetricsMode);
  if (fd < 0) return errno;
  Output out{fd, 0, 0};
  if (fchmod(fd, kMetricsMode) != 0) out.error = errno;
  format_daemon(&out);
  format_channels(&out);
  format_hooks(&out);
  format_lan(&out);
  flush(&out);
  if (close(fd) != 0 && out.error == 0) out.error = errno;
  if (out.error == 0 && !file_rename_replacing(temp_path, prom_path)) out.error = errno;
  if (out.error != 0) unlink(temp_path);
  return out.error;
}

void publish_status();

bool write_at(long long now_ms) {
  publish_status();
  if (prom_path[0] == '\0') return true;
  last_attempt_ms = now_ms;
  // Taken before the write: what happens during it is written next time.
  uint64_t activity = lan_activity();
  int error = replace_file();
  if (error == 0) {
    write_failing = false;
    written_activity = activity;
    return true;
  }
  if (!write_failing) {
    char reason[kReasonCapacity];
    log_message(0, "metrics_write(): failed to write %s (%s).", prom_path,
                strerror_r(error, reason, sizeof reason));
  }
  write_failing = true;
  return false;
}

// --- the pass record --------------------------------------------------------

char record_buffer[kRecordCapacity];

// A label as metrics_label_value writes it: no control byte, and every "
// and \ escaped. Anything else in the record is not the daemon's own.
bool is_written_label(const char* label) {
  for (const char* p = label; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '"') return false;
    if (c == '\\') {
      if (p[1] != '\\' && p[1] != '"' && p[1] != 'n') return false;
      ++p;
    }
  }
  return true;
}

// "<last complete> <first pass> <label>": takes it into the table.
void take_record_line(char* line) {
  char* end = nullptr;
  long long last_complete = strtoll(line, &end, 10);
  if (end == line || *end != ' ') return;
  char* rest = end + 1;
  long long first_pass = strtoll(rest, &end, 10);
  if (end == rest || *end != ' ') return;
  const char* label = end + 1;
  if (strlen(label) >= kLabelCapacity || !is_written_label(label)) return;
  ChannelEntry* entry = take_channel(label);
  if (entry == nullptr) return;
  entry->last_complete = last_complete;
  entry->first_pass = first_pass;
}

// Reads the record left by earlier runs; a missing or foreign file is no
// record.
void read_pass_record() {
  if (record_path[0] == '\0') return;
  int fd = open(record_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t used = 0;
  ssize_t got;
  while (used + 1 < sizeof record_buffer &&
         (got = read(fd, record_buffer + used, sizeof record_buffer - 1 - used)) > 0) {
    used += static_cast<size_t>(got);
  }
  close(fd);
  record_buffer[used] = '\0';
  size_t header = sizeof kRecordHeader - 1;
  if (strncmp(record_buffer, kRecordHeader, header) != 0) return;
  char* line = record_buffer + header;
  while (*line != '\0') {
    char* newline = strchr(line, '\n');
    if (newline == nullptr) break;  // a cut last line is not taken
    *newline = '\0';
    take_record_line(line);
    line = newline + 1;
  }
}

// Writes the record beside itself and renames it into place: a reader,
// and the next start, find the old record or the new one.
int replace_record() {
  size_t used = format_bounded(record_buffer, sizeof record_buffer, "%s", kRecordHeader)
                    ? sizeof kRecordHeader - 1
                    : 0;
  for (const ChannelEntry& entry : channels) {
    if (!entry.used || entry.first_pass == 0) continue;
    if (!format_bounded(record_buffer + used, sizeof record_buffer - used, "%lld %lld %s\n",
                        entry.last_complete, entry.first_pass, entry.label)) {
      return EOVERFLOW;  // the table cannot outgrow the buffer
    }
    used += strlen(record_buffer + used);
  }
  // Synced before the rename and the directory after it: a power cut
  // leaves the old record or the new one, never an empty one.
  if (!file_replace_synced(record_path, record_temp_path, record_buffer, used, kRecordMode)) return errno;
  return 0;
}

// caller names the function whose change is saved, in the log line.
void save_pass_record(const char* caller) {
  if (record_path[0] == '\0') return;
  int error = replace_record();
  if (error == 0) return;
  char reason[kReasonCapacity];
  log_message(0, "%s(): failed to save %s (%s).", caller, record_path,
              strerror_r(error, reason, sizeof reason));
}

// --- the status record ------------------------------------------------------

StatusRecord status_record;

void fill_status_channel(const char* name, StatusChannel* out) {
  metrics_label_value(name, out->label, sizeof out->label);
  const ChannelEntry* entry = find_channel(out->label);
  out->last_complete = entry != nullptr ? entry->last_complete : 0;
  out->files = entry != nullptr ? entry->complete_files : 0;
  out->last_end = entry != nullptr && entry->ran ? entry->last.ended : 0;
  out->last_complete_flag = entry != nullptr && entry->ran && entry->last.complete;
}

void fill_status_record() {
  StatusRecord& r = status_record;
  r.written = wall_clock();
  r.slot_count = 0;
  for (const UpdateTime& slot : config.update_times) {
    if (slot.hour > kLastHour || slot.minute > kLastMinute) continue;
    r.slots[r.slot_count++] = slot;
  }
  r.channel_count = 0;
  if (config.updates[0] == '\0') return;
  char name[kChannelNameMax + 1];
  size_t position = 0;
  bool more = true;
  while (more && r.channel_count < kMaxListedChannels) {
    more =
        list_take_entry(config.updates, &position, name, sizeof name, ListOverflow::kDropNextChar);
    fill_status_channel(name, &r.channels[r.channel_count++]);
  }
}

void publish_status() {
  if (status_path[0] == '\0') return;
  fill_status_record();
  if (status_record_write(status_path, status_temp_path, status_record)) {
    status_failing = false;
    return;
  }
  if (!status_failing) {
    char reason[kReasonCapacity];
    log_message(0, "metrics_write(): failed to write %s (%s).", status_path,
                strerror_r(errno, reason, sizeof reason));
  }
  status_failing = true;
}

// The files of each channel's last complete pass, which only the status
// record keeps, for the channels whose pass record agrees with it.
void read_status_files() {
  if (status_path[0] == '\0' || status_record_read(status_path, &status_record) != 0) return;
  for (size_t i = 0; i < status_record.channel_count; ++i) {
    const StatusChannel& c = status_record.channels[i];
    ChannelEntry* entry = find_channel(c.label);
    if (entry != nullptr && entry->last_complete == c.last_complete) entry->complete_files = c.files;
  }
}

}  // namespace

void metrics_label_value(const char* text, char* out, size_t capacity) {
  if (capacity == 0) return;
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t used = 0;
  while (*p != '\0') {
    char escaped[2] = {'\\', static_cast<char>(*p)};
    const char* piece = reinterpret_cast<const char*>(p);
    size_t length = utf8_length(p);
    size_t taken = length;
    if (*p == '\\' || *p == '"' || *p == '\n') {
      if (*p == '\n') escaped[1] = 'n';
      piece = escaped;
      length = 2;
    } else if (length == 0) {
      piece = kReplacement;
      length = sizeof kReplacement - 1;
      taken = 1;
    }
    if (used + length >= capacity) break;
    memcpy(out + used, piece, length);
    used += length;
    p += taken;
  }
  out[used] = '\0';
}

time_t metrics_next_update(time_t now) {
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return 0;
  time_t next = 0;
  for (const UpdateTime& slot : config.update_times) {
    // Empty slots, and times such as 25:70 that the clock never shows.
    if (slot.hour > kLastHour || slot.minute > kLastMinute) continue;
    for (int day = 0; day < 2; ++day) {
      struct tm at = local;
      at.tm_mday += day;
      at.tm_hour = slot.hour;
      at.tm_min = slot.minute;
      at.tm_sec = 0;
      at.tm_isdst = -1;
      time_t t = mktime(&at);
      if (t == -1 || t <= now) continue;
      if (next == 0 || t < next) next = t;
      break;
    }
  }
  return next;
}

void metrics_start(const char* dir) {
  prom_path[0] = '\0';
  temp_path[0] = '\0';
  record_path[0] = '\0';
  status_path[0] = '\0';
  start_time = wall_clock();
  if (dir == nullptr) return;
  if (!format_bounded(prom_path, sizeof prom_path, "%s/vestrel.prom", dir) ||
      !format_bounded(temp_path, sizeof temp_path, "%s/vestrel.prom.tmp", dir)) {
    prom_path[0] = '\0';
  }
  if (!format_bounded(record_path, sizeof record_path, "%s/vestrel.pass", dir) ||
      !format_bounded(record_temp_path, sizeof record_temp_path, "%s/vestrel.pass.tmp", dir)) {
    record_path[0] = '\0';
  }
  read_pass_record();
  if (!format_bounded(status_path, sizeof status_path, "%s/vestrel.status", dir) ||
      !format_bounded(status_temp_path, sizeof status_temp_path, "%s/vestrel.status.tmp", dir)) {
    status_path[0] = '\0';
  }
  read_status_files();
}

bool metrics_write() { return write_at(monotonic_ms()); }

void metrics_tick_at(long long now_ms) {
  if (prom_path[0] == '\0' || now_ms - last_attempt_ms < kMetricsBusyIntervalMs) return;
  bool busy = lan_activity() != written_activity || sessions_open.load() > 0;
  if (busy || write_failing) write_at(now_ms);
}

void metrics_tick() { metrics_tick_at(monotonic_ms()); }

void metrics_pass_started(const char* channel) {
  char label[kLabelCapacity];
  metrics_label_value(channel, label, sizeof label);
  current = PassFigures{};
  pass_retries.store(0, std::memory_order_relaxed);
  current.started = wall_clock();
  current_channel = take_channel(label);
  // A new channel's first pass goes on record as it starts: one that never
  // ends (an upstream that trickles, a kill) still dates the channel's
  // history, and the alert on a channel that falls behind can fire.
  if (current_channel != nullptr && current_channel->first_pass == 0) {
    current_channel->first_pass = current.started;
    save_pass_record("metrics_pass_started");
    metrics_write();
  }
}

bool metrics_pass_complete(const PassFigures& pass) {
  return pass.index_installed && pass.failed == 0 && !stop_requested();
}

void metrics_pass_ended() {
  current.ended = wall_clock();
  current.retries = pass_retries.load(std::memory_order_relaxed);
  current.complete = metrics_pass_complete(current);
  bool record_changed = false;
  if (current_channel != nullptr) {
    current_channel->last = current;
    current_channel->ran = true;
    if (current.complete) {
      current_channel->last_complete = current.ended;
      current_channel->complete_files = current.fetched + current.up_to_date;
      record_changed = true;
    }
  }
  current_channel = nullptr;
  if (record_changed) save_pass_record("metrics_pass_ended");
  metrics_write();
}

void metrics_index_installed() { current.index_installed = true; }

const PassFigures& metrics_current_pass() { return current; }

void metrics_on_progress(void (*observer)()) { progress_observer = observer; }

void metrics_index_listed(uint64_t files) {
  current.listed = files;
  if (progress_observer != nullptr) progress_observer();
}

void metrics_fetch_ended(bool placed) {
  ++(placed ? current.fetched : current.failed);
  if (progress_observer != nullptr) progress_observer();
  metrics_tick();
}

void metrics_file_up_to_date() {
  ++current.up_to_date;
  if (progress_observer != nullptr) progress_observer();
  metrics_tick();
}

void metrics_bytes_downloaded(uint64_t bytes) {
  current.downloaded_bytes += bytes;
  if (progress_observer != nullptr) progress_observer();
}

void metrics_download_retried() { add(pass_retries, 1); }

void metrics_connection_admitted() { add(connections_admitted, 1); }
void metrics_connection_refused() { add(connections_refused, 1); }
void metrics_connection_over_share() { add(connections_over_share, 1); }
void metrics_session_opened() { sessions_open.fetch_add(1, std::memory_order_relaxed); }
void metrics_session_closed() { sessions_open.fetch_sub(1, std::memory_order_relaxed); }
void metrics_request_served() { add(requests_served, 1); }
void metrics_request_not_found() { add(requests_not_found, 1); }
void metrics_bytes_sent(size_t bytes) { add(bytes_sent, bytes); }
void metrics_lan_listening(bool listening) {
  if (lan_listening.exchange(listening) != listening) add(lan_listening_changes, 1);
}
