#include "core/config.h"

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <unistd.h>

#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"

Config config;

char exe_path[kSettingCapacity];

namespace {

// Guards config.basepath against readers on the LAN threads.
std::mutex basepath_lock;

// A line of the file holds 511 characters; the rest of a longer line is cut.
constexpr size_t kLineCapacity = 512;
constexpr size_t kReadChunk = 512;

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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value's start when line sets key (name in any case, blanks, "=",
// blanks), else nullptr.
const char* value_of(const char* line, const char* key) {
  size_t n = strlen(key);
  if (strncasecmp(line, key, n) != 0) return nullptr;
  const char* p = line + n;
  while (is_blank(*p)) ++p;
  if (*p != '=') return nullptr;
  ++p;
  while (is_blank(*p)) ++p;
  return p;
}

// 0 when line sets key, after storing its value read as a number; else 1.
int conf_int(const char* line, int32_t* field, const char* key) {
  const char* value = value_of(line, key);
  if (value == nullptr) return 1;
  // value_of has skipped the blanks; any other white space reads as no digits.
  *field = read_signed_decimal(value);
  return 0;
}

bool is_relative(const char* path) {
  if (path[0] == '/' || path[0] == '\\') return false;
  return path[0] == '\0' || path[1] != ':';
}

// A relative basepath or temppath is joined to exe_dir, cut at 510 characters.
void resolve_relative(char* field) {
  if (!is_relative(field)) return;
  char joined[kSettingCapacity];
  format_bounded(joined, kPathCapacity, "%s/%s", config.exe_dir, field);
  copy_cut(field, kSettingCapacity, joined);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
    log_message(0, "config_load(): updateat=%s stores no time, the schedule stays.", value);
    return false;
  }
  clear_update_times();
  memcpy(config.update_times, slots, sizeof slots);
  return true;
}

// A slot that the clock can reach: 25:99 is stored but never matches.
bool has_reachable_update_time() {
  for (const UpdateTime& slot : config.update_times) {
    if (slot.hour < 24 && slot.minute < 60) return true;
  }
  return false;
}

// An allowedsubnet value that is not network/mask with two valid
// addresses admits nobody: no network ANDed with the mask 0.0.0.0 gives
// 255.255.255.255. A rule that fails must not read as "everyone".
constexpr AllowedSubnet kNobody = {INADDR_NONE, 0};

// The unreadable allowedsubnet value in force, shown at every load until
// a valid one replaces it; empty while the rule in force is valid.
char unreadable_subnet[kSettingCapacity];
bool subnet_unreadable = false;

void apply_allowed_subnet(const char* value) {
  char text[kSettingCapacity];
  copy_cut(text, sizeof text, value);
  char* slash = strchr(text, '/');
  if (slash != nullptr) *slash = '\0';
  in_addr net{}, mask{};
  if (slash == nullptr || inet_aton(text, &net) == 0 || inet_aton(slash + 1, &mask) == 0) {
    copy_cut(unreadable_subnet, sizeof unreadable_subnet, value);
    subnet_unreadable = true;
    config_set_allowed_subnet(kNobody);
    return;
  }
  subnet_unreadable = false;
  config_set_allowed_subnet({net.s_addr, mask.s_addr});
}

bool is_contiguous(uint32_t mask_host_order) {
  uint32_t hosts = ~mask_host_order;
  return (hosts & (hosts + 1)) == 0;
}

// Said at every load, since the rule stays in force until it is mended.
void report_allowed_subnet() {
  if (subnet_unreadable) {
    log_message(0, "config_load(): allowedsubnet \"%s\" is not network/mask. Nobody is admitted.",
                unreadable_subnet);
    return;
  }
  AllowedSubnet subnet = config_allowed_subnet();
  uint32_t net = subnet.net;
  uint32_t mask = subnet.mask;
  char text[INET_ADDRSTRLEN], mask_text[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = mask;
  inet_ntop(AF_INET, &a, mask_text, sizeof mask_text);
  if (!is_contiguous(ntohl(mask)))
    log_message(0, "config_load(): allowedsubnet mask %s is not contiguous.", mask_text);
  if ((net & ~mask) != 0) {
    a.s_addr = net;
    inet_ntop(AF_INET, &a, text, sizeof text);
    log_message(0, "config_load(): allowedsubnet network %s has bits outside its mask %s. "
                   "Nobody is admitted.", text, mask_text);
  }
}

const char* dotted(uint32_t address, char* out, size_t capacity) {
  in_addr a{};
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(capacity)) == nullptr) out[0] = '\0';
  return out;
}

// Offers one line to the keys in table order; returns the bit of the
// required key it set, 0 otherwise.
unsigned apply_line(const char* line) {
  if (line[0] == '#' || line[0] == ';') return 0;
  char staged[kSettingCapacity];
  if (conf_str(line, staged, "basepath", sizeof staged) == 0) {
    resolve_relative(staged);
    std::lock_guard<std::mutex> hold(basepath_lock);
    memcpy(config.basepath, staged, sizeof staged);
    return kBasepath;
  }
  if (conf_str(line, config.temppath, "temppath", kSettingCapacity) == 0) {
    resolve_relative(config.temppath);
    return kTemppath;
  }
  if (conf_str(line, config.user, "user", kSettingCapacity) == 0) return kUser;
  if (conf_str(line, config.password, "password", kSettingCapacity) == 0) return kPassword;
  if (conf_str(line, config.updates, "updates", kSettingCapacity) == 0) return kUpdates;
  if (conf_str(line, config.update_ver, "update_ver", kSettingCapacity) == 0) return kUpdateVer;
  if (conf_str(line, config.startup_server, "startup_server", kSettingCapacity) == 0)
    return kStartupServer;
  if (conf_str(line, config.ignorelist, "ignorelist", kIgnoreListCapacity) == 0) return kIgnorelist;
  if (conf_int(line, &config.httptimeout, "httptimeout") == 0) return 0;
  if (conf_str(line, config.proxy, "proxy", kSettingCapacity) == 0) return 0;
  if (conf_str(line, config.user_agent, "user_agent", kSettingCapacity) == 0) return 0;
  if (conf_str(line, staged, "updateat", sizeof staged) == 0) {
    return apply_update_times(staged) ? kUpdateat : 0;
  }
  int32_t number;
  if (conf_int(line, &number, "listenport") == 0) {
    config.listenport.store(number);
    return kListenport;
  }
  if (conf_str(line, staged, "listenaddress", sizeof staged) == 0) {
    in_addr_t address = inet_addr(staged);
    config.listenaddress.store(address);
    return address != INADDR_NONE ? kListenaddress : 0;
  }
  if (conf_str(line, staged, "allowedsubnet", sizeof staged) == 0) {
    apply_allowed_subnet(staged);
    return 0;
  }
  if (conf_int(line, &number, "loglevel") == 0) config.loglevel.store(number == 0 ? 0 : 1);
  return 0;
}

// Reads a file's lines (CR dropped, cut at 511 characters) and applies
// each; returns the bits of the required keys found.
unsigned read_lines(int fd) {
  unsigned found = 0;
  char chunk[kReadChunk];
  char line[kLineCapacity];
  size_t length = 0;
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = chunk[i];
      if (c == '\r') continue;
      if (c == '\n') {
        line[length] = '\0';
        found |= apply_line(line);
        length = 0;
      } else if (length + 1 < sizeof line) {
        line[length++] = c;
      }
    }
  }
  if (length > 0) {
    line[length] = '\0';
    found |= apply_line(line);
  }
  return found;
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

AllowedSubnet config_allowed_subnet() {
  uint64_t word = config.allowed_net_and_mask.load();
  return {static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word)};
}

void config_set_allowed_subnet(AllowedSubnet subnet) {
  config.allowed_net_and_mask.store(uint64_t{subnet.net} << 32 | subnet.mask);
}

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
  config.ignorelist[0] = config.proxy[0] = config.user_agent[0] = '\0';
  config.httptimeout = 30;
  clear_update_times();
  config.listenport.store(0);
  config.listenaddress.store(0);
}

int config_load() {
  if (!exe_dir_of(exe_path, config.exe_dir, sizeof config.exe_dir)) {
    log_message(0, "config_load(): internal error.");
    return 1;
  }
  // A cut path would name another file, the executable itself even.
  char path[kPathCapacity];
  int fd = -1;
  if (format_bounded(path, sizeof path, "%s/vestrel.conf", config.exe_dir)) {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    log_message(0, "config_load(): incomplete config.");
    return 1;
  }
  unsigned found = read_lines(fd);
  close(fd);
  if (!has_reachable_update_time()) {
    log_message(0, "config_load(): no update time, no later pass will run.");
  }
  report_allowed_subnet();
  if (found != kAllRequiredKeys) {
    log_message(0, "config_load(): incomplete config.");
    return 1;
  }
  return 0;
}

namespace {

// The proxy setting as the dump shows it: a password in front of the
// address ("user:password@host:port") is written as four asterisks,
// whatever its length.
void masked_proxy(char out[kSettingCapacity]) {
  const char* at = strrchr(config.proxy, '@');
  const char* colon = strchr(config.proxy, ':');
  if (at == nullptr || colon == nullptr || colon > at) {
    copy_cut(out, kSettingCapacity, config.proxy);
    return;
  }
  format_bounded(out, kSettingCapacity, "%.*s:****%s", static_cast<int>(colon - config.proxy),
                 config.proxy, at);
}

}  // namespace

void config_dump() {
  char schedule[kSettingCapacity] = "";
  size_t used = 0;
  for (const UpdateTime& slot : config.update_times) {
    if (slot.hour == kEmptySlot || slot.minute == kEmptySlot) continue;
    int n = snprintf(schedule + used, sizeof schedule - used, "%s%2.02lu:%2.02lu",
                     used > 0 ? "," : "", static_cast<unsigned long>(slot.hour),
                     static_cast<unsigned long>(slot.minute));
    if (n < 0 || static_cast<size_t>(n) >= sizeof schedule - used) break;
    used += static_cast<size_t>(n);
  }
  char address[INET_ADDRSTRLEN], net[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
  log_message(0, "LogLevel:  %s", config.loglevel.load() == 0 ? "errors only" : "debug info");
  log_message(0, "Logfile:   %s", log_path);
  log_message(0, "BasePath:  %s", config.basepath);
  log_message(0, "TempPath:  %s", config.temppath);
  log_message(0, "User:      %s", config.user);
  log_message(0, "Updates:   %s", config.updates);
  log_message(0, "update.ver:%s", config.update_ver);
  log_message(0, "Server:    %s", config.startup_server);
  log_message(0, "User-Agent:%s", config.user_agent);
  log_message(0, "Ignore:    %s", config.ignorelist);
  // Numbers print as the unsigned 32-bit words they are on the wire.
  log_message(0, "Timeout:   %lu", static_cast<unsigned long>(static_cast<uint32_t>(config.httptimeout)));
  char proxy[kSettingCapacity];
  masked_proxy(proxy);
  if (proxy_enabled()) log_message(0, "Proxy:     %s", proxy);
  log_message(0, "MaxLogSize:%luK", static_cast<unsigned long>(kMaxLogSize / 1024));
  log_message(0, "WWW listen:%s:%lu", dotted(config.listenaddress.load(), address, sizeof address),
              static_cast<unsigned long>(static_cast<uint32_t>(config.listenport.load())));
  AllowedSubnet subnet = config_allowed_subnet();
  log_message(0, "WWW allow: %s/%s", dotted(subnet.net, net, sizeof net),
              dotted(subnet.mask, mask, sizeof mask));
  log_message(0, "Update times: %s", schedule);
}
