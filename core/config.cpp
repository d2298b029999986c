#include "core/config.h"
#include "core/config_ops.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <unistd.h>

#include "core/config_file.h"
#include "core/config_keys.h"
#include "core/config_lan.h"
#include "core/config_paths.h"
#include "core/config_upstream.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/rate_table.h"
#include "core/text.h"

#ifndef VESTREL_VERSION
#define VESTREL_VERSION "unknown"
#endif

Config config;

char exe_path[kSettingCapacity];

namespace {

// Guards config.basepath against readers on the LAN threads.
std::mutex basepath_lock;

// Defaults of the optional keys, in force whenever the file leaves them out.
constexpr int32_t kDefaultHttpTimeout = 30;
constexpr int32_t kDefaultLogLevel = 1;

// What one load reads, published into the record once the file is read.
struct Settings {
  char basepath[kSettingCapacity];
  char temppath[kSettingCapacity];
  char user[kSettingCapacity];
  char password[kSettingCapacity];
  char updates[kListCapacity];
  char update_ver[kSettingCapacity];
  char startup_server[kSettingCapacity];
  char ignorelist[kListCapacity];
  int32_t httptimeout;
  char proxy[kSettingCapacity];
  char user_agent[kSettingCapacity];
  char cafile[kSettingCapacity];
  UpdateTime update_times[kUpdateSlots];
  int32_t listenport;
  uint32_t listenaddress;
  int32_t loglevel;
  char logpath[kSettingCapacity];
  char statepath[kSettingCapacity];
  uint32_t mirrormode;
  int32_t connections;
  RateTable ratelimit;
  int32_t keepalive;
  int32_t retries;
};

// Bits of the required keys.
constexpr unsigned kBasepath = 1;
constexpr unsigned kTemppath = 2;
constexpr unsigned kUser = 4;
constexpr unsigned kPassword = 8;
constexpr unsigned kUpdates = 16;
constexpr unsigned kUpdateVer = 32;
constexpr unsigned kStartupServer = 64;
constexpr unsigned kIgnorelist = 128;
constexpr unsigned kUpdateat = 256;
constexpr unsigned kListenport = 512;
constexpr unsigned kListenaddress = 1024;
// The eleven required keys' bits add up to this.
constexpr unsigned kAllRequiredKeys = 2047;
// Set by every line that names a key, required or not, whatever its value.
constexpr unsigned kKnownKey = 1u << 16;

struct RequiredKey {
  unsigned bit;
  const char* name;
};
constexpr RequiredKey kRequiredKeys[] = {
    {kBasepath, "basepath"},     {kTemppath, "temppath"},
    {kUser, "user"},             {kPassword, "password"},
    {kUpdates, "updates"},       {kUpdateVer, "update_ver"},
    {kStartupServer, "startup_server"}, {kIgnorelist, "ignorelist"},
    {kUpdateat, "updateat"},     {kListenport, "listenport"},
    {kListenaddress, "listenaddress"},
};

// An unknown key is named with at most this many characters: enough for
// any typo of a key, and a line without "=" is not shown at all, so that a
// stray password line never reaches the log.
constexpr int kUnknownKeyShown = 64;
// The widest permission bits mirrormode takes: set-id, sticky and rwx.
constexpr unsigned long kModeBitsMax = 07777;
// The daemon itself must be able to enter and fill what it creates.
constexpr uint32_t kOwnerAll = 0700;

Settings staged;
// The file named by config_use_file; empty: "vestrel.conf" beside the executable.
char config_file_override[kPathCapacity];



bool is_relative(const char* path) {
  if (path[0] == '/' || path[0] == '\\') return false;
  return path[0] == '\0' || path[1] != ':';
}

// A relative path setting is joined to exe_dir, cut at 510 characters.
void resolve_relative(char* field) {
  if (!is_relative(field)) return;
  char joined[kSettingCapacity];
  format_bounded(joined, kPathCapacity, "%s/%s", config.exe_dir, field);
  copy_cut(field, kSettingCapacity, joined);
}

// logpath and statepath: empty stays empty (beside the executable).
void resolve_directory(char* field) {
  if (field[0] != '\0') resolve_relative(field);
}

// "\\?\C:\m" and "\\.\C:\m" make Windows take every later character
// literally, "/" included, and the daemon joins its paths with "/": such a
// directory would never be reached. Refused with its line, the value
// before it staying, so the operator writes the plain form (C:\m, or
// \\server\share\m for a share).
bool usable_directory(const char* key, const char* path, unsigned line_number) {
  if (!(is_path_separator(path[0], true) && is_path_separator(path[1], true) &&
        (path[2] == '?' || path[2] == '.') && is_path_separator(path[3], true)))
    return true;
  report_problem("config_load(): line %u: %s=%s starts with \\\\?\\ or \\\\.\\, which vestrel cannot "
                 "use; write the path without it.", line_number, key, path);
  return false;
}

// Reads an updateat value into slots (all kUpdateSlots of them, unused ones
// empty); true once an entry was stored.
bool parse_update_times(const char* value, UpdateTime* slots) {
  for (int i = 0; i < kUpdateSlots; ++i) slots[i] = {kEmptySlot, kEmptySlot};
  bool stored = false;
  int used = 0;
  const char* p = value;
  while (is_digit(p[0]) && is_digit(p[1]) && p[2] == ':' && is_digit(p[3]) && is_digit(p[4])) {
    if (used < kUpdateSlots) {
      slots[used].hour = static_cast<uint8_t>((p[0] - '0') * 10 + (p[1] - '0'));
      slots[used].minute = static_cast<uint8_t>((p[3] - '0') * 10 + (p[4] - '0'));
      ++used;
      stored = true;
    }
    p += 5;
    if (p[0] != ',' || !is_digit(p[1])) break;
    ++p;
  }
  return stored;
}

// A line that stores no time (a typo, a half-saved file) must not empty a
// schedule that an earlier line filled: the daemon would never mirror
// again. It changes nothing and is reported.
bool apply_update_times(const char* value) {
  UpdateTime slots[kUpdateSlots];
  if (!parse_update_times(value, slots)) {
    report_problem("config_load(): updateat=%s stores no time, the schedule stays.", value);
    return false;
  }
  memcpy(staged.update_times, slots, sizeof slots);
  return true;
}

// A slot that the clock can reach: 25:99 is stored but never matches.
bool has_reachable_update_time() {
  for (const UpdateTime& slot : staged.update_times) {
    if (slot.hour < 24 && slot.minute < 60) return true;
  }
  return false;
}

// One to four octal digits that leave the daemon able to fill what it
// creates; anything else keeps the default.
void apply_mirror_mode(const char* value, unsigned line_number) {
  char* end = nullptr;
  unsigned long mode = strtoul(value, &end, 8);
  bool octal = value[0] >= '0' && value[0] <= '7' && *end == '\0' && end - value <= 5;
  if (!octal || mode > kModeBitsMax || (mode & kOwnerAll) != kOwnerAll) {
    report_problem("config_load(): line %u: mirrormode=%s is not octal permission bits with "
                   "0700, %04o stays.", line_number, value, kDefaultMirrorMode);
    return;
  }
  staged.mirrormode = static_cast<uint32_t>(mode);
}

// 0 when line sets connections; a value that is not wholly a number from
// 1 to kMaxConnections is reported and leaves the default.
int conf_connections(const char* line, unsigned line_number) {
  int32_t number = 0;
  if (conf_int(line, &number, "connections") != 0) return 1;
  const char* value = value_of(line, "connections");
  if (!is_decimal(value) || number < 1 || number > kMaxConnections) {
    report_problem("config_load(): line %u: connections=%s is not a number from 1 to %d, %d stays.",
                   line_number, value, static_cast<int>(kMaxConnections),
                   static_cast<int>(kDefaultConnections));
    return 0;
  }
  staged.connections = number;
  return 0;
}

// A ratelimit value that is neither a rate nor a timetable is reported
// with its line and leaves no cap.
void apply_rate_limit(const char* value, unsigned line_number) {
  char why[kRateWhyCapacity];
  if (!rate_table_parse(value, &staged.ratelimit, why)) {
    report_problem("config_load(): line %u: ratelimit=%s: %s, no cap stays.", line_number, value,
                   why);
    staged.ratelimit = RateTable{};
  }
}


// The keys of a thin or flaky link to the upstream: kept connections and
// retries in the same pass.
int conf_link_keys(const char* line, unsigned line_number) {
  if (conf_ranged(line, line_number, "keepalive", 0, 1, kDefaultKeepalive, &staged.keepalive) == 0)
    return 0;
  return conf_ranged(line, line_number, "retries", 0, kMaxRetries, kDefaultRetries,
                     &staged.retries);
}

// A line that names no key: reported by the text before its "=", or, when
// it has none, by its number alone.
void report_unknown_line(const char* line, unsigned line_number) {
  const char* equals = strchr(line, '=');
  if (equals == nullptr) {
    report_problem("config_load(): line %u is no key=value line, ignored.", line_number);
    return;
  }
  int length = static_cast<int>(equals - line);
  while (length > 0 && is_blank(line[length - 1])) --length;
  if (length > kUnknownKeyShown) length = kUnknownKeyShown;
  report_problem("config_load(): line %u: unknown key \"%.*s\", ignored.", line_number, length,
                 line);
}

bool is_blank_line(const char* line) {
  while (is_blank(*line)) ++line;
  return *line == '\0';
}

// conf_str, and a value longer than the field refuses the file: cut, a
// path would name another directory, a list would lose its last entries
// and a password would fail at every pass.
int take_text(const char* line, char* field, const char* key, size_t capacity,
              unsigned line_number) {
  const char* value = value_of(line, key);
  if (value == nullptr) return 1;
  size_t length = strlen(value);
  if (length >= capacity) {
    refuse_file("config_load(): line %u: the %s value holds %lu characters, more than %lu.",
                line_number, key, static_cast<unsigned long>(length),
                static_cast<unsigned long>(capacity - 1));
  }
  copy_cut(field, capacity, value);
  return 0;
}

// The directory keys: a form Windows takes literally is refused with its
// line, the value before it staying; a relative value is resolved.
int take_directory(const char* line, char* field, const char* key, unsigned line_number,
                   void (*resolve)(char*)) {
  char value[kSettingCapacity];
  if (take_text(line, value, key, sizeof value, line_number) != 0) return 1;
  if (usable_directory(key, value, line_number)) {
    copy_cut(field, kSettingCapacity, value);
    resolve(field);
    return 0;
  }
  return -1;
}

// startup_server's URL is taken as written, as a required key is; a form
// that no download could use is said with its line at every load.
int conf_startup_server(const char* line, unsigned line_number) {
  if (take_text(line, staged.startup_server, "startup_server", kSettingCapacity, line_number) != 0) return 1;
  char reason[kUpstreamProblemCapacity];
  if (!upstream_url_usable(staged.startup_server, reason)) {
    report_problem("config_load(): line %u: startup_server=%s is not usable: %s.", line_number,
                   staged.startup_server, reason);
  }
  return 0;
}

// cafile: a bundle that cannot be read or holds no certificate is refused
// with its line, and the system's trust store stays.
int conf_cafile(const char* line, unsigned line_number) {
  char value[kSettingCapacity];
  if (take_text(line, value, "cafile", sizeof value, line_number) != 0) return 1;
  char reason[kUpstreamProblemCapacity];
  if (value[0] != '\0' && !cafile_usable(value, reason)) {
    report_problem("config_load(): line %u: cafile=%s %s; the system's trust store stays.", line_number,
                   value, reason);
    return 0;
  }
  copy_cut(staged.cafile, kSettingCapacity, value);
  return 0;
}

// Offers one line to the keys in table order; returns kKnownKey when it
// names one, with the bit of the required key it set.
unsigned apply_line(const char* line, unsigned line_number) {
  if (line[0] == '#' || line[0] == ';') return 0;
  Settings& s = staged;
  char value[kSettingCapacity];
  int taken = take_directory(line, s.basepath, "basepath", line_number, resolve_relative);
  if (taken != 1) return kKnownKey | (taken == 0 ? kBasepath : 0);
  taken = take_directory(line, s.temppath, "temppath", line_number, resolve_relative);
  if (taken != 1) return kKnownKey | (taken == 0 ? kTemppath : 0);
  if (take_text(line, s.user, "user", kSettingCapacity, line_number) == 0) return kKnownKey | kUser;
  if (take_text(line, s.password, "password", kSettingCapacity, line_number) == 0)
    return kKnownKey | kPassword;
  if (take_text(line, s.updates, "updates", kListCapacity, line_number) == 0)
    return kKnownKey | kUpdates;
  if (take_text(line, s.update_ver, "update_ver", kSettingCapacity, line_number) == 0)
    return kKnownKey | kUpdateVer;
  if (conf_startup_server(line, line_number) == 0) return kKnownKey | kStartupServer;
  if (take_text(line, s.ignorelist, "ignorelist", kListCapacity, line_number) == 0)
    return kKnownKey | kIgnorelist;
  if (conf_number(line, &s.httptimeout, "httptimeout", line_number) == 0) return kKnownKey;
  if (take_text(line, s.proxy, "proxy", kSettingCapacity, line_number) == 0) return kKnownKey;
  if (take_text(line, s.user_agent, "user_agent", kSettingCapacity, line_number) == 0)
    return kKnownKey;
  if (take_text(line, value, "updateat", sizeof value, line_number) == 0) {
    return kKnownKey | (apply_update_times(value) ? kUpdateat : 0);
  }
  int32_t number;
  if (conf_number(line, &s.listenport, "listenport", line_number) == 0)
    return kKnownKey | kListenport;
  if (take_text(line, value, "listenaddress", sizeof value, line_number) == 0) {
    if (config_lan_listen_line(value, line_number, &s.listenaddress))
      return kKnownKey | kListenaddress;
    report_problem("config_load(): line %u: listenaddress=%s is not an address.", line_number,
                   value);
    return kKnownKey;
  }
  if (take_text(line, value, "allowedsubnet", sizeof value, line_number) == 0) {
    config_lan_subnet_line(value, line_number);
    return kKnownKey;
  }
  if (conf_number(line, &number, "loglevel", line_number) == 0) {
    s.loglevel = number == 0 ? 0 : 1;
    return kKnownKey;
  }
  if (take_directory(line, s.logpath, "logpath", line_number, resolve_directory) != 1)
    return kKnownKey;
  if (take_directory(line, s.statepath, "statepath", line_number, resolve_directory) != 1)
    return kKnownKey;
  if (take_text(line, value, "mirrormode", sizeof value, line_number) == 0) {
    apply_mirror_mode(value, line_number);
    return kKnownKey;
  }
  if (conf_connections(line, line_number) == 0) return kKnownKey;
  if (conf_cafile(line, line_number) == 0) return kKnownKey;
  if (take_text(line, value, "ratelimit", sizeof value, line_number) == 0) {
    apply_rate_limit(value, line_number);
    return kKnownKey;
  }
  if (config_ops_line(line, line_number, {value_of, report_problem})) return kKnownKey;
  if (conf_link_keys(line, line_number) == 0) return kKnownKey;
  if (!is_blank_line(line)) report_unknown_line(line, line_number);
  return 0;
}

// The bits of the required keys that this load's lines found.
unsigned found_keys = 0;

void take_line(const char* line, unsigned number, bool too_long) {
  if (too_long) {
    refuse_file("config_load(): line %u is longer than %lu characters.", number,
                static_cast<unsigned long>(kConfigLineMax));
  }
  found_keys |= apply_line(line, number);
}

// A load starts from the required keys' values in force, which a file
// that lacks one keeps, and from every optional key's default.
void stage_from_record() {
  Settings& s = staged;
  config_basepath(s.basepath);
  memcpy(s.temppath, config.temppath, kSettingCapacity);
  memcpy(s.user, config.user, kSettingCapacity);
  memcpy(s.password, config.password, kSettingCapacity);
  memcpy(s.updates, config.updates, kListCapacity);
  memcpy(s.update_ver, config.update_ver, kSettingCapacity);
  memcpy(s.startup_server, config.startup_server, kSettingCapacity);
  memcpy(s.ignorelist, config.ignorelist, kListCapacity);
  memcpy(s.update_times, config.update_times, sizeof s.update_times);
  s.listenport = config.listenport.load();
  s.listenaddress = config.listenaddress.load();
  s.httptimeout = kDefaultHttpTimeout;
  s.proxy[0] = s.user_agent[0] = s.cafile[0] = '\0';
  config_lan_stage_defaults();
  s.loglevel = kDefaultLogLevel;
  s.logpath[0] = s.statepath[0] = '\0';
  s.mirrormode = kDefaultMirrorMode;
  s.connections = kDefaultConnections;
  s.ratelimit = RateTable{};
  config_ops_stage_defaults();
  s.keepalive = kDefaultKeepalive;
  s.retries = kDefaultRetries;
}

// Each field is replaced whole: the atomic words in one store, basepath
// under its lock; the rest only the main thread reads, and the download
// workers of a pass, which never runs during a load.
void publish_staged() {
  const Settings& s = staged;
  {
    std::lock_guard<std::mutex> hold(basepath_lock);
    memcpy(config.basepath, s.basepath, kSettingCapacity);
  }
  memcpy(config.temppath, s.temppath, kSettingCapacity);
  memcpy(config.user, s.user, kSettingCapacity);
  memcpy(config.password, s.password, kSettingCapacity);
  memcpy(config.updates, s.updates, kListCapacity);
  memcpy(config.update_ver, s.update_ver, kSettingCapacity);
  memcpy(config.startup_server, s.startup_server, kSettingCapacity);
  memcpy(config.ignorelist, s.ignorelist, kListCapacity);
  config.httptimeout = s.httptimeout;
  memcpy(config.proxy, s.proxy, kSettingCapacity);
  memcpy(config.user_agent, s.user_agent, kSettingCapacity);
  memcpy(config.cafile, s.cafile, kSettingCapacity);
  memcpy(config.update_times, s.update_times, sizeof config.update_times);
  config.listenport.store(s.listenport);
  config.listenaddress.store(s.listenaddress);
  config_lan_publish();
  config.loglevel.store(s.loglevel);
  memcpy(config.logpath, s.logpath, kSettingCapacity);
  memcpy(config.statepath, s.statepath, kSettingCapacity);
  config.mirrormode = s.mirrormode;
  config.connections = s.connections;
  config.ratelimit = s.ratelimit;
  config_ops_publish();
  config.keepalive = s.keepalive;
  config.retries = s.retries;
}

void report_missing_keys(unsigned found) {
  for (const RequiredKey& key : kRequiredKeys) {
    if ((found & key.bit) == 0) report_failure("config_load(): no valid %s line.", key.name);
  }
}

// The system's text of an error.
const char* reason_of(int error) {
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "unknown error";
}

// Why the file was not opened, with its path and the system's reason.
void report_open_failure(const char* path, ConfigOpen how) {
  int error = errno;
  if (how == ConfigOpen::kNotRegular) {
    refuse_file("config_load(): %s is not a regular file.", path);
  } else if (how == ConfigOpen::kTooLarge) {
    refuse_file("config_load(): %s is larger than %lld bytes.", path, kConfigFileMax);
  } else {
    refuse_file("config_load(): cannot open %s: %s.", path, reason_of(error));
  }
}

void report_read_end(const char* path, ConfigRead end, int error) {
  if (end == ConfigRead::kTooLarge) {
    refuse_file("config_load(): %s grew past %lld bytes while it was read.", path, kConfigFileMax);
  } else if (end == ConfigRead::kReadError) {
    refuse_file("config_load(): reading %s failed: %s.", path, reason_of(error));
  }
}

// The state directory: statepath, or the executable's when it is unset.
const char* staged_state_dir(const char** key) {
  *key = staged.statepath[0] != '\0' ? "statepath" : "the executable's directory (statepath unset)";
  return staged.statepath[0] != '\0' ? staged.statepath : config.exe_dir;
}

// What every pass would refuse, what would put the daemon's records
// within reach of a download, and what would make every placement fail.
void check_staged_values(unsigned found) {
  const Settings& s = staged;
  if ((found & kUpdateVer) != 0 && !is_plain_file_name(s.update_ver)) {
    refuse_file("config_load(): update_ver \"%s\" is not a plain file name; every pass would "
                "refuse to run.", s.update_ver);
  }
  const char* key = nullptr;
  const char* state = staged_state_dir(&key);
  // A download lands anywhere under temppath, and a listed name that
  // begins with "/" is placed anywhere under basepath.
  if (s.temppath[0] != '\0' && state[0] != '\0' && path_inside(state, s.temppath)) {
    refuse_file("config_load(): %s %s lies inside temppath %s, where a download could take the "
                "name of one of the daemon's records; put it elsewhere.", key, state, s.temppath);
  }
  if (s.basepath[0] != '\0' && state[0] != '\0' && path_inside(state, s.basepath)) {
    refuse_file("config_load(): %s %s lies inside basepath %s, where a placed file could take the "
                "name of one of the daemon's records; put it elsewhere.", key, state, s.basepath);
  }
  if (s.temppath[0] == '\0') return;
  if (s.basepath[0] != '\0' && on_different_file_systems(s.temppath, s.basepath)) {
    report_problem("config_load(): temppath %s and basepath %s lie on different file systems. "
                   "Every download is renamed from temppath into basepath, and a rename cannot "
                   "cross from one file system (or mount) to another, so every placement would "
                   "fail: put temppath on basepath's file system and mount.", s.temppath,
                   s.basepath);
  }
}

// What the whole file's values earn, said whether or not it is refused.
void report_staged_warnings() {
  if (!has_reachable_update_time()) {
    report_problem("config_load(): no update time, no later pass will run.");
  }
  config_lan_report();
}

// Reads the open file into the staged record; true when it may be
// published, with every required key found in *complete.
bool read_staged(const char* path, int fd, bool* complete) {
  stage_from_record();
  found_keys = 0;
  ConfigRead end = config_read_lines(fd, take_line);
  int error = errno;
  close(fd);
  report_read_end(path, end, error);
  check_staged_values(found_keys);
  report_staged_warnings();
  *complete = (found_keys & kAllRequiredKeys) == kAllRequiredKeys;
  if (!*complete) report_missing_keys(found_keys);
  return !config_load_tally.refused;
}

}  // namespace

int conf_str(const char* line, char* field, const char* key, size_t capacity) {
  const char* value = value_of(line, key);
  if (value == nullptr) return 1;
  copy_cut(field, capacity, value);
  return 0;
}

void clear_update_times() {
  for (UpdateTime& slot : config.update_times) slot = {kEmptySlot, kEmptySlot};
}

int proxy_enabled() { return config.proxy[0] != '\0' ? 1 : 0; }

void config_basepath(char out[kSettingCapacity]) {
  std::lock_guard<std::mutex> hold(basepath_lock);
  memcpy(out, config.basepath, kSettingCapacity);
}

bool exe_dir_of(const char* path, char* dir, size_t capacity) {
  copy_cut(dir, capacity, path);
  char* slash = strrchr(dir, '/');
  char* backslash = strrchr(dir, '\\');
  char* last = slash;
  if (slash == nullptr) {
    last = backslash;
  } else if (backslash != nullptr && backslash > slash) {
    last = backslash;
  }
  if (last == nullptr) return false;
  *last = '\0';
  return true;
}

void config_reset() {
  {
    std::lock_guard<std::mutex> hold(basepath_lock);
    config.basepath[0] = '\0';
  }
  config.temppath[0] = config.user[0] = config.password[0] = '\0';
  config.updates[0] = config.update_ver[0] = config.startup_server[0] = '\0';
  config.ignorelist[0] = config.proxy[0] = config.user_agent[0] = config.cafile[0] = '\0';
  config.httptimeout = kDefaultHttpTimeout;
  clear_update_times();
  config.listenport.store(0);
  config.listenaddress.store(0);
  config_lan_reset_listen();
  config.logpath[0] = config.statepath[0] = '\0';
  config.mirrormode = kDefaultMirrorMode;
  config.connections = kDefaultConnections;
  config.ratelimit = RateTable{};
  config.keepalive = kDefaultKeepalive;
  config.retries = kDefaultRetries;
}

bool config_use_file(const char* path) {
  if (strlen(path) >= sizeof config_file_override) return false;
  copy_cut(config_file_override, sizeof config_file_override, path);
  return true;
}

bool config_file_path(char out[kPathCapacity]) {
  if (config_file_override[0] != '\0') {
    copy_cut(out, kPathCapacity, config_file_override);
    return true;
  }
  // A cut path would name another file, the executable itself even.
  char dir[kSettingCapacity];
  return exe_dir_of(exe_path, dir, sizeof dir) &&
         format_bounded(out, kPathCapacity, "%s/vestrel.conf", dir);
}

const char* config_log_dir() {
  if (config.logpath[0] != '\0') return config.logpath;
  return config.exe_dir[0] != '\0' ? config.exe_dir : nullptr;
}

const char* config_state_dir() {
  if (config.statepath[0] != '\0') return config.statepath;
  return config.exe_dir[0] != '\0' ? config.exe_dir : nullptr;
}

const char* vestrel_version() { return VESTREL_VERSION; }

unsigned config_load_problems() { return config_load_tally.problems; }

unsigned config_load_warnings() { return config_load_tally.warnings; }

bool is_plain_file_name(const char* name) {
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "/\\") == nullptr;
}

int config_load() {
  config_load_tally = ConfigLoadTally{};
  if (!exe_dir_of(exe_path, config.exe_dir, sizeof config.exe_dir)) {
    config.exe_dir[0] = '\0';
    report_failure("config_load(): internal error.");
    return 1;
  }
  char path[kPathCapacity];
  int fd = -1;
  ConfigOpen how = ConfigOpen::kCannotOpen;
  bool complete = false;
  if (!config_file_path(path)) {
    report_failure("config_load(): the configuration file's path does not fit.");
  } else if ((how = config_file_open(path, &fd)) != ConfigOpen::kOpened) {
    report_open_failure(path, how);
  } else if (read_staged(path, fd, &complete)) {
    publish_staged();
    if (complete) return 0;
  }
  report_failure("config_load(): incomplete config.");
  return 1;
}
