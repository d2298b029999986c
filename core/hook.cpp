#include "core/hook.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "core/clock.h"
#include "core/config.h"
#include "core/config_ops.h"
#include "core/durable.h"
#include "core/hook_process.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/stop.h"
#include "core/text.h"

namespace {

// Channels the hooks keep track of; a channel past these runs no hook,
// which the log says.
constexpr size_t kHookChannels = 64;
// The supervisor looks at its hooks this often.
constexpr long long kHookPollMs = 50;
// After the polite request to end, this long until the hook is killed.
constexpr long long kHookKillGraceMs = 2000;
// At a stop, a running hook has this long to end by itself.
constexpr long long kHookStopGraceMs = 3000;
// A run's output reaches the log as at most this many lines of at most
// kHookLineCapacity - 1 bytes each; the rest is counted.
constexpr unsigned kHookLogLinesMax = 200;
constexpr size_t kHookLineCapacity = 512;
// The environment: three paths, a flag and three variables of the daemon's.
constexpr size_t kHookEnvEntries = 8;
constexpr size_t kHookEnvCapacity = 8 * kPathCapacity;
constexpr mode_t kRecordMode = 0644;

struct Slot {
  bool used;
  char channel[kChannelNameMax + 1];
  bool owed;     // the next pass runs the hook even without a change
  bool wanted;   // a run waits for the one in progress to end
  bool running;
  bool ran;      // a run ended since the start
  int last_status;
  HookProcess process;
  long long deadline_ms, end_sent_ms;
  bool timed_out, stopped;
  char command[kSettingCapacity];
  char arguments[kSettingCapacity];
  char* argv[kHookArgsMax + 1];
  char environment[kHookEnvCapacity];
  char* envp[kHookEnvEntries + 1];
  char line[kHookLineCapacity];
  size_t line_used;
  unsigned lines_logged;
  unsigned long bytes_dropped;
};

Slot slots[kHookChannels];
std::mutex hook_lock;  // guards slots and the record
std::thread supervisor;
std::atomic<bool> finishing{false};
long long stop_seen_ms = 0;  // supervisor only
char record_path[kPathCapacity];
char record_work_path[kPathCapacity];
char record_text[kHookChannels * (kChannelNameMax + 2) + 1];
bool full_reported = false;

Slot* find_slot(const char* channel) {
  for (Slot& slot : slots) {
    if (slot.used && strcmp(slot.channel, channel) == 0) return &slot;
  }
  return nullptr;
}

Slot* take_slot(const char* channel) {
  if (Slot* slot = find_slot(channel)) return slot;
  for (Slot& slot : slots) {
    if (slot.used) continue;
    slot = Slot{};
    slot.used = true;
    slot.last_status = kHookNeverRan;
    copy_cut(slot.channel, sizeof slot.channel, channel);
    return &slot;
  }
  if (!full_reported) {
    log_message(0, "onchange: more than %lu channels, \"%s\" runs no hook.",
                static_cast<unsigned long>(kHookChannels), channel);
    full_reported = true;
  }
  return nullptr;
}

// Under hook_lock. A record that cannot be saved is logged; what is owed
// then holds until the next restart only.
void save_record() {
  if (record_path[0] == '\0') return;
  size_t used = 0;
  for (const Slot& slot : slots) {
    if (!slot.used || !slot.owed) continue;
    size_t n = strlen(slot.channel);
    memcpy(record_text + used, slot.channel, n);
    used += n;
    record_text[used++] = '\n';
  }
  if (!file_replace_synced(record_path, record_work_path, record_text, used, kRecordMode)) {
    log_message(0, "onchange: failed to save %s (%s).", record_path, strerrordesc_np(errno));
  }
}

void load_record() {
  int fd = open(record_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t got = read(fd, record_text, sizeof record_text - 1);
  close(fd);
  if (got <= 0) return;
  record_text[got] = '\0';
  char* line = record_text;
  while (*line != '\0') {
    char* end = strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    if (line[0] != '\0') {
      if (Slot* slot = take_slot(line)) slot->owed = true;
    }
    if (end == nullptr) break;
    line = end + 1;
  }
}

bool add_variable(Slot* slot, size_t* used, size_t* count, const char* name, const char* value) {
  char* at = slot->environment + *used;
  if (*count == kHookEnvEntries ||
      !format_bounded(at, kHookEnvCapacity - *used, "%s=%s", name, value)) {
    return false;
  }
  slot->envp[(*count)++] = at;
  *used += strlen(at) + 1;
  return true;
}

// What the hook gets and nothing more: where the channel is, whether its
// pass completed, and the daemon's PATH, HOME and LANG.
bool compose_environment(Slot* slot, bool complete) {
  char base[kSettingCapacity];
  config_basepath(base);
  char dir[kPathCapacity];
  // In the system's own form, for a program that takes the path apart.
#ifdef _WIN32
  const char* separator = "\\";
#else
  const char* separator = "/";
#endif
  if (!format_bounded(dir, sizeof dir, "%s%s%s", base, separator, slot->channel)) return false;
  size_t used = 0, count = 0;
  bool fits = add_variable(slot, &used, &count, "VESTREL_CHANNEL", slot->channel) &&
              add_variable(slot, &used, &count, "VESTREL_CHANNEL_DIR", dir) &&
              add_variable(slot, &used, &count, "VESTREL_BASEPATH", base) &&
              add_variable(slot, &used, &count, "VESTREL_PASS_COMPLETE", complete ? "1" : "0");
  for (const char* name : {"PATH", "HOME", "LANG"}) {
    const char* value = getenv(name);
    if (fits && value != nullptr) fits = add_variable(slot, &used, &count, name, value);
  }
  slot->envp[count] = nullptr;
  return fits;
}

// Under hook_lock.
void start_run(Slot* slot) {
  slot->wanted = false;
  size_t argc = 0;
  slot->owed = true;  // until it ends well: a crash of the daemon leaves it owed
  save_record();
  if (!hook_command_split(slot->command, slot->arguments, sizeof slot->arguments, slot->argv,
                          &argc)) {
    slot->last_status = kHookNotStarted;
    return;
  }
  log_message(0, "onchange \"%s\": running %s.", slot->channel, slot->command);
  slot->process = HookProcess{};
  if (!hook_process_start(slot->argv, slot->envp, &slot->process)) {
    log_message(0, "onchange \"%s\": cannot start %s (%s).", slot->channel, slot->argv[0],
                strerrordesc_np(errno));
    slot->last_status = kHookNotStarted;
    slot->ran = true;
    return;
  }
  slot->running = true;
  slot->timed_out = slot->stopped = false;
  slot->deadline_ms = monotonic_ms() + ops_config.onchange_timeout_s.load() * 1000LL;
  slot->end_sent_ms = 0;
  slot->line_used = 0;
  slot->lines_logged = 0;
  slot->bytes_dropped = 0;
}

void log_line(Slot* slot) {
  slot->line[slot->line_used] = '\0';
  slot->line_used = 0;
  if (slot->lines_logged == kHookLogLinesMax) {
    slot->bytes_dropped += strlen(slot->line) + 1;
    return;
  }
  char shown[kHookLineCapacity * 4];
  escape_controls(slot->line, shown, sizeof shown);
  log_message(0, "onchange \"%s\": %s", slot->channel, shown);
  ++slot->lines_logged;
}

void take_output(Slot* slot, const char* data, long length) {
  for (long i = 0; i < length; ++i) {
    char c = data[i];
    if (c == '\n') {
      if (slot->line_used > 0 && slot->line[slot->line_used - 1] == '\r') --slot->line_used;
      log_line(slot);
    } else if (slot->line_used + 1 == kHookLineCapacity) {
      log_line(slot);
      slot->line[slot->line_used++] = c;
    } else {
      slot->line[slot->line_used++] = c;
    }
  }
}

void drain_output(Slot* slot) {
  char buffer[4096];
  for (int round = 0; round < 16; ++round) {
    long got = hook_process_read(&slot->process, buffer, sizeof buffer);
    if (got < 0) {
      hook_process_close_output(&slot->process);
      return;
    }
    if (got == 0) return;
    take_output(slot, buffer, got);
  }
}

void report_end(Slot* slot, int status) {
  if (slot->line_used > 0) log_line(slot);
  if (slot->bytes_dropped > 0) {
    log_message(0, "onchange \"%s\": %lu more bytes of output not logged.", slot->channel,
                slot->bytes_dropped);
  }
  if (slot->timed_out) {
    slot->last_status = kHookTimedOut;
    log_message(0, "onchange \"%s\": ended after its time limit of %d s.", slot->channel,
                static_cast<int>(ops_config.onchange_timeout_s.load()));
  } else if (slot->stopped) {
    slot->last_status = kHookEndedByStop;
    log_message(0, "onchange \"%s\": ended by the stop.", slot->channel);
  } else if (status <= kHookSignalled) {
    slot->last_status = kHookKilled;
    log_message(0, "onchange \"%s\": ended by signal %d.", slot->channel, kHookSignalled - status);
  } else {
    slot->last_status = status;
    log_message(0, "onchange \"%s\": exit status %d.", slot->channel, status);
  }
}

bool stopping() { return finishing.load() || stop_requested(); }

// Under hook_lock.
void watch(Slot* slot, long long now) {
  drain_output(slot);
  int status = 0;
  if (hook_process_ended(&slot->process, &status)) {
    // What it wrote before it ended; a child it left behind that keeps the
    // pipe open is not waited for.
    drain_output(slot);
    hook_process_close_output(&slot->process);
    slot->running = false;
    slot->ran = true;
    report_end(slot, status);
    slot->owed = slot->last_status != 0;
    save_record();
    if (slot->wanted && !stopping()) start_run(slot);
    return;
  }
  if (slot->end_sent_ms == 0) {
    bool overran = now >= slot->deadline_ms;
    bool stop_grace_over = stopping() && now >= stop_seen_ms + kHookStopGraceMs;
    if (overran || stop_grace_over) {
      (overran ? slot->timed_out : slot->stopped) = true;
      hook_process_end(&slot->process, false);
      slot->end_sent_ms = now;
    }
  } else if (now >= slot->end_sent_ms + kHookKillGraceMs) {
    hook_process_end(&slot->process, true);
  }
}

// True while a hook runs or waits to run.
bool watch_all() {
  std::lock_guard<std::mutex> hold(hook_lock);
  long long now = monotonic_ms();
  if (stopping() && stop_seen_ms == 0) stop_seen_ms = now;
  bool busy = false;
  for (Slot& slot : slots) {
    if (!slot.used) continue;
    if (slot.running) watch(&slot, now);
    if (slot.wanted && !slot.running && stopping()) {
      slot.wanted = false;  // owed already: start_run was never reached
      slot.owed = true;
      save_record();
    }
    busy = busy || slot.running || slot.wanted;
  }
  return busy;
}

void supervise() {
  while (watch_all() || !finishing.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kHookPollMs));
  }
}

}  // namespace

void hooks_start(const char* state_dir) {
  std::lock_guard<std::mutex> hold(hook_lock);
  record_path[0] = '\0';
  if (state_dir == nullptr ||
      !format_bounded(record_path, sizeof record_path, "%s/vestrel.hooks", state_dir) ||
      !format_bounded(record_work_path, sizeof record_work_path, "%s/vestrel.hooks.tmp",
                      state_dir)) {
    record_path[0] = '\0';
    return;
  }
  load_record();
}

void hook_after_pass(const char* channel, bool changed, bool complete) {
  if (ops_config.onchange[0] == '\0' || stop_requested()) return;
  std::lock_guard<std::mutex> hold(hook_lock);
  Slot* slot = take_slot(channel);
  // A running hook is owed only on record, for a crash: it is no reason to
  // run again.
  if (slot == nullptr || (!changed && (!slot->owed || slot->running))) return;
  if (!compose_environment(slot, complete)) {
    log_message(0, "onchange \"%s\": the environment does not fit, no hook runs.", channel);
    return;
  }
  copy_cut(slot->command, sizeof slot->command, ops_config.onchange);
  slot->wanted = true;
  if (!slot->running) start_run(slot);
  if (!supervisor.joinable()) supervisor = std::thread(supervise);
}

unsigned hooks_wait(void (*failed)(const char* channel)) {
  while (true) {
    {
      std::lock_guard<std::mutex> hold(hook_lock);
      bool busy = false;
      for (const Slot& slot : slots) busy = busy || slot.running || slot.wanted;
      if (!busy) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kHookPollMs));
  }
  std::lock_guard<std::mutex> hold(hook_lock);
  unsigned count = 0;
  for (const Slot& slot : slots) {
    if (!slot.used || !slot.ran || slot.last_status == 0) continue;
    ++count;
    if (failed != nullptr) failed(slot.channel);
  }
  return count;
}

void hooks_finish() {
  finishing.store(true);
  if (supervisor.joinable()) supervisor.join();
}

bool hook_status_at(size_t i, char* channel, size_t capacity, int* status) {
  std::lock_guard<std::mutex> hold(hook_lock);
  size_t seen = 0;
  for (const Slot& slot : slots) {
    if (!slot.used || slot.last_status == kHookNeverRan) continue;
    if (seen++ != i) continue;
    copy_cut(channel, capacity, slot.channel);
    *status = slot.last_status;
    return true;
  }
  return false;
}
