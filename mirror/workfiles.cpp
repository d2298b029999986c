#include "mirror/workfiles.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>

#include "core/config.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "mirror/filestore.h"

namespace {

// Two hex digits for each of a channel name's 126 bytes.
constexpr size_t kHexCapacity = 2 * kChannelNameMax + 1;
constexpr char kRefetchPrefix[] = "vestrel.refetch-";
constexpr char kPlacedPrefix[] = "vestrel.placed-";
// Each prefix and a channel's hex.
constexpr size_t kChannelFileNameCapacity = sizeof kRefetchPrefix + kHexCapacity;
// The unpacker's work file: a failed unpacking leaves the archive there.
constexpr char kUnpackWorkName[] = "$tempf$";
// What earlier versions kept in temppath: "$r{hex}$", "$p{hex}$", and the
// lists' work file.
constexpr char kOldRefetchKind = 'r';
constexpr char kOldPlacedKind = 'p';
constexpr char kOldWorkName[] = "$r.new$";

char started_dir[kSettingCapacity];
bool started = false;

void to_hex(const char* text, char* out) {
  size_t n = strlen(text);
  for (size_t i = 0; i < n; ++i) snprintf(out + 2 * i, 3, "%02x", static_cast<unsigned char>(text[i]));
  out[2 * n] = '\0';
}

bool channel_hex(const char* channel, char out[kHexCapacity]) {
  if (2 * strlen(channel) >= kHexCapacity) return false;  // the scheduler's names always fit
  to_hex(channel, out);
  return true;
}

bool is_channel_in_force(const char* hex, const char* current_hex) {
  if (strcmp(hex, current_hex) == 0) return true;
  if (config.updates[0] == '\0') return false;
  char channel[kChannelNameMax + 1];
  char hex_of_channel[kHexCapacity];
  size_t position = 0;
  bool more = true;
  // Taken as the scheduler takes them, so the names are the ones it passes.
  while (more) {
    more = list_take_entry(config.updates, &position, channel, sizeof channel,
                           ListOverflow::kDropNextChar);
    to_hex(channel, hex_of_channel);
    if (strcmp(hex_of_channel, hex) == 0) return true;
  }
  return false;
}

// The hex of a channel's file: text[0, length) in lower-case hex digits,
// as channel_file_path writes it, of a name that fits.
bool take_hex(const char* text, size_t length, char out[kHexCapacity]) {
  if (length % 2 != 0 || length >= kHexCapacity) return false;
  memcpy(out, text, length);
  out[length] = '\0';
  return strspn(out, "0123456789abcdef") == length;
}

// "vestrel.refetch-{hex}" or "vestrel.placed-{hex}": its hex.
bool channel_file_hex(const char* name, char out[kHexCapacity]) {
  for (const char* prefix : {kRefetchPrefix, kPlacedPrefix}) {
    size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) == 0) return take_hex(name + n, strlen(name + n), out);
  }
  return false;
}

// "$r{hex}$" or "$p{hex}$", as earlier versions named them: its kind and hex.
bool old_channel_file_hex(const char* name, char* kind, char out[kHexCapacity]) {
  if (name[0] != '$' || (name[1] != kOldRefetchKind && name[1] != kOldPlacedKind)) return false;
  size_t n = strlen(name);
  if (n < 3 || name[n - 1] != '$') return false;
  *kind = name[1];
  return take_hex(name + 2, n - 3, out);
}

// A plain file at path is removed, and a link is not followed.
void remove_if_plain(const char* routine, const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (DeleteFile(path)) {
    log_message(1, "%s(): removed %s.", routine, path);
  } else {
    log_message(0, "%s(): DeleteFile(%s) failed (%s).", routine, path, strerrordesc_np(errno));
  }
}

void remove_plain_file(const char* routine, const char* dir, const char* name) {
  char path[kPathCapacity];
  if (!format_bounded(path, sizeof path, "%s/%s", dir, name)) return;
  normalize_path(path);
  remove_if_plain(routine, path);
}

void remove_in_temp(const char* routine, const char* name) {
  remove_plain_file(routine, config.temppath, name);
}

// The resolved form of path; for a path that does not exist yet (a
// mirror before its first placement), that of its nearest existing parent
// with the rest of the path after it.
bool resolve_as_far_as_it_exists(const char* path, char out[PATH_MAX]) {
  char prefix[PATH_MAX];
  if (!format_bounded(prefix, sizeof prefix, "%s", path)) return false;
  normalize_path(prefix);
  size_t end = strlen(prefix);
  for (;;) {
    char kept = prefix[end];
    prefix[end] = '\0';
    bool resolved = path_resolve(prefix, out, PATH_MAX);
    prefix[end] = kept;
    if (resolved) return format_bounded(out + strlen(out), PATH_MAX - strlen(out), "%s", prefix + end);
    const char* slash = static_cast<const char*>(memrchr(prefix, '/', end));
    if (errno != ENOENT || slash == nullptr || end == 1) return false;
    // "/x" stands on "/", which keeps its "/".
    end = slash == prefix ? 1 : static_cast<size_t>(slash - prefix);
  }
}

// Compared resolved, and without regard to case, so that a link or a
// file system that ignores case cannot hide an overlap; a tree that
// cannot be resolved counts as overlapping.
bool trees_overlap() {
  char temp[PATH_MAX];
  char base[PATH_MAX];
  if (!resolve_as_far_as_it_exists(config.temppath, temp) ||
      !resolve_as_far_as_it_exists(config.basepath, base)) {
    return true;
  }
  return path_within(temp, base, true) || path_within(base, temp, true);
}

// A base name that composes a path directly in temppath: no "\" (which
// would keep a directory part), no "." or ".." and nothing empty.
bool is_sweepable_base_name(const char* base, const char* update_ver) {
  if (base[0] == '\0' || base[0] == '$' || strchr(base, '\\') != nullptr) return false;
  if (strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return false;
  return strcmp(base, update_ver) != 0;
}

// Each part of relative ("/" between them) is named, and none is "." or "..".
bool is_relative_path(const char* relative) {
  if (relative[0] == '/' || strchr(relative, '\\') != nullptr) return false;
  for (const char* part = relative;;) {
    const char* end = strchr(part, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
    if (n == 0 || (n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.')) return false;
    if (end == nullptr) return true;
    part = end + 1;
  }
}

// Every directory of path after its first keep characters is a plain
// directory, not a link to one.
bool through_plain_dirs(char* path, size_t keep) {
  for (size_t i = keep; path[i] != '\0'; ++i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    struct stat st;
    bool plain = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    path[i] = '/';
    if (!plain) return false;
  }
  return true;
}

// An earlier version's file directly in temppath, handled as
// take_over_old_files says.
void take_over_old_file(const char* name, const char* current_hex,
                        bool (*take)(const char* old_path, const char* path)) {
  char kind = '\0';
  char hex[kHexCapacity];
  if (!old_channel_file_hex(name, &kind, hex)) return;
  if (kind == kOldRefetchKind && is_channel_in_force(hex, current_hex)) {
    char old_path[kPathCapacity];
    char path[kPathCapacity];
    char now_name[kChannelFileNameCapacity];
    format_bounded(now_name, sizeof now_name, "%s%s", kRefetchPrefix, hex);
    if (!compose_path(old_path, "sync_channel", "%s/%s", config.temppath, name) ||
        !state_path(path, "sync_channel", now_name)) {
      return;
    }
    struct stat st;
    if (lstat(old_path, &st) != 0 || !S_ISREG(st.st_mode) || !take(old_path, path)) return;
  }
  remove_in_temp("sync_channel", name);
}

}  // namespace

void work_files_start(const char* dir) {
  started = true;
  started_dir[0] = '\0';
  if (dir != nullptr) copy_cut(started_dir, sizeof started_dir, dir);
}

const char* work_files_dir() {
  if (!started) return config_state_dir();
  return started_dir[0] != '\0' ? started_dir : nullptr;
}

bool state_path(char* out, const char* routine, const char* name) {
  const char* dir = work_files_dir();
  if (dir == nullptr) {
    log_message(0, "%s(): no state directory for %s.", routine, name);
    out[0] = '\0';
    return false;
  }
  return compose_path(out, routine, "%s/%s", dir, name);
}

bool channel_file_path(char* out, ChannelFile kind, const char* channel) {
  char hex[kHexCapacity];
  if (!channel_hex(channel, hex)) return false;
  char name[kChannelFileNameCapacity];
  format_bounded(name, sizeof name, "%s%s", kind == ChannelFile::kRefetch ? kRefetchPrefix : kPlacedPrefix,
                 hex);
  return state_path(out, "sync_channel", name);
}

void take_over_old_files(const char* channel, bool (*take)(const char* old_path, const char* path)) {
  char current_hex[kHexCapacity];
  if (!channel_hex(channel, current_hex) || !downloads_sweepable()) return;
  remove_in_temp("sync_channel", kOldWorkName);
  DIR* dir = opendir(config.temppath);
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) take_over_old_file(entry->d_name, current_hex, take);
  closedir(dir);
}

void sweep_work_files(const char* channel) {
  char current_hex[kHexCapacity];
  if (!channel_hex(channel, current_hex)) return;
  remove_in_temp("sweep_work_files", kUnpackWorkName);
  const char* state = work_files_dir();
  if (state == nullptr) return;
  remove_plain_file("sweep_work_files", state, kRefetchWorkName);
  DIR* dir = opendir(state);
  if (dir == nullptr) return;
  char hex[kHexCapacity];
  while (const dirent* entry = readdir(dir)) {
    if (channel_file_hex(entry->d_name, hex) && !is_channel_in_force(hex, current_hex)) {
      remove_plain_file("sweep_work_files", state, entry->d_name);
    }
  }
  closedir(dir);
}

void sweep_download_path(const char* relative) {
  char root[kPathCapacity];
  char path[kPathCapacity];
  if (!is_relative_path(relative) || !format_bounded(root, sizeof root, "%s/", config.temppath)) return;
  normalize_path(root);
  if (!format_bounded(path, sizeof path, "%s%s", root, relative) ||
      !through_plain_dirs(path, strlen(root))) {
    return;
  }
  remove_if_plain("sweep_download", path);
}

bool channel_in_force(const char* channel, const char* current) {
  char hex[kHexCapacity];
  char current_hex[kHexCapacity];
  return channel_hex(channel, hex) && channel_hex(current, current_hex) && is_channel_in_force(hex, current_hex);
}

bool downloads_sweepable() { return !trees_overlap(); }

void sweep_download(const char* name, const char* update_ver) {
  const char* base = base_name(name);
  if (is_sweepable_base_name(base, update_ver)) remove_in_temp("sweep_download", base);
}
