#include "mirror/prune.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/config_ops.h"
#include "core/durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "mirror/index.h"
#include "mirror/placed.h"

namespace {

// A record holds what an index holds and the names no longer listed that
// still wait for their grace: twice an index is room for years of them.
constexpr size_t kRecordCapacity = 2 * kIndexCapacity;
// The listed names of one index, by hash: a power of two, at least twice
// the sections any index can hold.
constexpr size_t kListedSlots = size_t{1} << 20;
constexpr long long kSecondsPerDay = 24 * 60 * 60;
constexpr mode_t kRecordMode = 0644;
constexpr char kExpirePrefix[] = "Expire";

char record_in[kRecordCapacity];
char record_out[kRecordCapacity];
size_t out_used;
bool out_overflow;
uint64_t listed[kListedSlots];  // 0: empty
char section[kSectionCapacity];
char name[kNameValueCapacity];
bool dry_run_mode = false;

// The pass in hand.
struct Pruning {
  const char* channel;
  char dir[kPathCapacity];  // basepath/channel, resolved
  time_t now;
  bool deleting;            // pruning is on, the pass complete, the dir not basepath
  unsigned long cap, gone, left;
};

uint64_t name_hash(const char* text) {
  uint64_t h = text_hash(text, strlen(text));
  return h == 0 ? 1 : h;
}

// True when the name was not in the set yet.
bool listed_insert(const char* text) {
  uint64_t h = name_hash(text);
  for (size_t i = h & (kListedSlots - 1);; i = (i + 1) & (kListedSlots - 1)) {
    if (listed[i] == h) return false;
    if (listed[i] == 0) {
      listed[i] = h;
      return true;
    }
  }
}

bool listed_has(const char* text) {
  uint64_t h = name_hash(text);
  for (size_t i = h & (kListedSlots - 1);; i = (i + 1) & (kListedSlots - 1)) {
    if (listed[i] == h) return true;
    if (listed[i] == 0) return false;
  }
}

void emit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool fit = vformat_bounded(record_out + out_used, kRecordCapacity - out_used, format, args);
  va_end(args);
  if (!fit) {
    out_overflow = true;
    record_out[out_used] = '\0';
    return;
  }
  out_used += strlen(record_out + out_used);
}

// Calls take(name) for each name a section of text lists.
template <class Take>
void for_each_listed(const char* text, Take take) {
  size_t position = 0;
  while (next_section(text, &position, section, sizeof section) == 0) {
    bool expire = strncasecmp(section, kExpirePrefix, sizeof kExpirePrefix - 1) == 0;
    const char* key = expire ? "ExpireList" : "file";
    if (section_value(section, key, name, sizeof name) == 0 && name[0] != '\0') take(name);
  }
}

// The channel's own files only: no shared name, no climbing out.
bool is_own_name(const char* text) {
  if (text[0] == '/' || text[0] == '\\' || has_dotdot_component(text)) return false;
#ifdef _WIN32
  if (strchr(text, ':') != nullptr) return false;
#endif
  return true;
}

bool record_path_of(char* out, const char* suffix, const char* channel) {
  const char* state = config_state_dir();
  uint64_t h = text_hash(channel, strlen(channel));
  return state != nullptr && format_bounded(out, kPathCapacity, "%s/vestrel.listed.%016" PRIx64 "%s",
                                            state, h, suffix);
}

// The directories the deleted file leaves empty, up to the channel's.
void remove_empty_dirs(const Pruning& p, char* path) {
  size_t keep = strlen(p.dir);
  while (true) {
    char* slash = strrchr(path, '/');
    if (slash == nullptr || static_cast<size_t>(slash - path) <= keep) return;
    *slash = '\0';
    if (rmdir(path) != 0) return;
    log_message(1, "prune \"%s\": removed the empty directory %s.", p.channel, path);
  }
}

// True when the entry leaves the record: its file went, or is gone.
bool prune_one(Pruning* p, const char* file, long long unlisted_days) {
  char path[kPathCapacity];
  if (!format_bounded(path, sizeof path, "%s/%s", p->dir, file)) return false;
  normalize_path(path);
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return true;  // not the file it listed; left alone
  if (p->gone == p->cap) {
    ++p->left;
    return false;
  }
  ++p->gone;
  if (dry_run_mode) {
    log_message(0, "prune \"%s\": would delete %s (unlisted for %lld days).", p->channel, file,
                unlisted_days);
    return false;
  }
  if (!file_delete(path)) {
    log_message(0, "prune \"%s\": cannot delete %s (%s).", p->channel, path,
                strerrordesc_np(errno));
    return false;
  }
  log_message(0, "prune \"%s\": deleted %s (unlisted for %lld days).", p->channel, file,
              unlisted_days);
  remove_empty_dirs(*p, path);
  return true;
}

// One line of the old record that the new index no longer lists.
void carry_entry(Pruning* p, long long last_listed, const char* file) {
  if (listed_has(file) || !listed_insert(file)) return;  // listed now, or a duplicate
  long long due = last_listed + static_cast<long long>(ops_config.prune_days) * kSecondsPerDay;
  if (p->deleting && is_own_name(file) && p->now >= due &&
      prune_one(p, file, (p->now - last_listed) / kSecondsPerDay)) {
    return;
  }
  emit("%lld %s\n", last_listed, file);
}

void carry_old_record(Pruning* p) {
  char* line = strchr(record_in, '\n');  // past the channel's line
  while (line != nullptr && *++line != '\0') {
    char* end = strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    char* space = strchr(line, ' ');
    if (space != nullptr) carry_entry(p, strtoll(line, nullptr, 10), space + 1);
    if (end == nullptr) break;
    line = end;
  }
}

// Reads the record; a channel without one takes the stored index's names
// as listed now.
bool load_record(const char* channel, const char* stored_index, time_t now) {
  char path[kPathCapacity];
  if (!record_path_of(path, "", channel)) return false;
  long got = -1;
  if (read_text_file(path, record_in, sizeof record_in, &got) == 0) return true;
  if (got >= 0) return got == 0;
  record_in[0] = '\n';
  record_in[1] = '\0';
  size_t used = 1;
  bool fits = true;
  for_each_listed(stored_index, [&](const char* file) {
    if (fits) fits = format_bounded(record_in + used, sizeof record_in - used, "%lld %s\n",
                                    static_cast<long long>(now), file);
    if (fits) used += strlen(record_in + used);
  });
  return fits;
}

bool is_basepath(const char* dir) {
  char base[kPathCapacity];
  return path_resolve(config.basepath, base, sizeof base) && strcmp(base, dir) == 0;
}

bool start_pruning(Pruning* p, const char* channel, bool complete) {
  p->channel = channel;
  p->now = time(nullptr);
  p->gone = p->left = 0;
  char dir[kPathCapacity];
  if (!format_bounded(dir, sizeof dir, "%s/%s", config.basepath, channel) ||
      !path_resolve(dir, p->dir, sizeof p->dir)) {
    return false;
  }
  p->deleting = ops_config.prune_days != kPruneOff && complete && !is_basepath(p->dir);
  return true;
}

void save_record(const char* channel) {
  char path[kPathCapacity], work[kPathCapacity];
  if (out_overflow) {
    log_message(0, "prune \"%s\": the listing record would exceed %lu bytes and is not saved.",
                channel, static_cast<unsigned long>(kRecordCapacity - 1));
    return;
  }
  if (!record_path_of(path, "", channel) || !record_path_of(work, ".tmp", channel)) return;
  if (!file_replace_synced(path, work, record_out, out_used, kRecordMode)) {
    log_message(0, "prune \"%s\": failed to save %s (%s).", channel, path, strerrordesc_np(errno));
  }
}

unsigned long count_lines(const char* text) {
  unsigned long n = 0;
  for (const char* p = strchr(text, '\n'); p != nullptr; p = strchr(p + 1, '\n')) ++n;
  return n;
}

}  // namespace

void prune_set_dry_run(bool dry_run) { dry_run_mode = dry_run; }

void prune_after_install(const char* channel, const char* stored_index, const char* index,
                         bool complete) {
  // Without pruning no record is kept: one turned on later starts from the
  // stored index, as a mirror from an earlier version does.
  if (ops_config.prune_days == kPruneOff) return;
  Pruning p;
  if (!start_pruning(&p, channel, complete)) return;
  if (!load_record(channel, stored_index, p.now)) {
    log_message(0, "prune \"%s\": the listing record cannot be read, nothing is pruned.", channel);
    return;
  }
  memset(listed, 0, sizeof listed);
  out_used = 0;
  out_overflow = false;
  emit("%s\n", channel);
  unsigned long files = 0;
  for_each_listed(index, [&](const char* file) {
    if (!listed_insert(file)) return;
    ++files;
    emit("%lld %s\n", static_cast<long long>(p.now), file);
  });
  // The channel's files: those listed now and those still on record.
  unsigned long on_record = count_lines(record_in);
  unsigned long known = files + (on_record > 0 ? on_record - 1 : 0);
  unsigned long share = known * static_cast<unsigned long>(ops_config.prune_max_percent) / 100;
  p.cap = share > 0 ? share : 1;
  carry_old_record(&p);
  if (p.left > 0) {
    log_message(0, "prune \"%s\": %lu more files are due and go in later passes (prunemax=%d%%).",
                channel, p.left, static_cast<int>(ops_config.prune_max_percent));
  }
  save_record(channel);
}
