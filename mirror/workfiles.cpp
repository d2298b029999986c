#include "mirror/workfiles.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <strings.h>

#include "core/config.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "mirror/filestore.h"

namespace {

// "$", the kind, two hex digits for each of a channel name's 126 bytes, "$".
constexpr size_t kHexCapacity = 2 * kChannelNameMax + 1;
constexpr size_t kWorkNameCapacity = kHexCapacity + 3;
// The unpacker's work file: a failed unpacking leaves the archive there.
constexpr char kUnpackWorkName[] = "$tempf$";

void to_hex(const char* text, char* out) {
  size_t n = strlen(text);
  for (size_t i = 0; i < n; ++i) snprintf(out + 2 * i, 3, "%02x", static_cast<unsigned char>(text[i]));
  out[2 * n] = '\0';
}

bool is_channel_in_force(const char* hex, const char* current_hex) {
  if (strcmp(hex, current_hex) == 0) return true;
  if (config.updates[0] == '\0') return false;
  char channel[kChannelNameMax + 1];
  char channel_hex[kHexCapacity];
  size_t position = 0;
  bool more = true;
  // Taken as the scheduler takes them, so the names are the ones it passes.
  while (more) {
    more = list_take_entry(config.updates, &position, channel, sizeof channel,
                           ListOverflow::kDropNextChar);
    to_hex(channel, channel_hex);
    if (strcmp(channel_hex, hex) == 0) return true;
  }
  return false;
}

// "$r{hex}$" or "$p{hex}$" of a channel that updates no longer names.
bool is_orphaned_channel_file(const char* name, const char* current_hex) {
  if (name[0] != '$' || (name[1] != kRefetchKind && name[1] != kPlacedKind)) return false;
  size_t n = strlen(name);
  if (n < 3 || name[n - 1] != '$' || (n - 3) % 2 != 0 || n - 3 >= kHexCapacity) return false;
  char hex[kHexCapacity];
  memcpy(hex, name + 2, n - 3);
  hex[n - 3] = '\0';
  // Lower-case hex only, as channel_work_path writes it.
  if (strspn(hex, "0123456789abcdef") != n - 3) return false;
  return !is_channel_in_force(hex, current_hex);
}

void remove_in_temp(const char* routine, const char* name) {
  char path[kPathCapacity];
  if (!format_bounded(path, sizeof path, "%s/%s", config.temppath, name)) return;
  normalize_path(path);
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (DeleteFile(path)) {
    log_message(1, "%s(): removed %s.", routine, path);
  } else {
    log_message(0, "%s(): DeleteFile(%s) failed (%s).", routine, path, strerrordesc_np(errno));
  }
}

bool is_within(const char* inner, const char* outer) {
  size_t n = strlen(outer);
  if (n > 0 && outer[n - 1] == '/') --n;  // "/" itself, or a drive's root
  return strncasecmp(inner, outer, n) == 0 && (inner[n] == '\0' || inner[n] == '/');
}

// Compared resolved, and without regard to case, so that a link or a
// file system that ignores case cannot hide an overlap; a tree that
// cannot be resolved counts as overlapping.
bool trees_overlap() {
  char temp[PATH_MAX];
  char base[PATH_MAX];
  if (!path_resolve(config.temppath, temp, sizeof temp) ||
      !path_resolve(config.basepath, base, sizeof base)) {
    return true;
  }
  return is_within(temp, base) || is_within(base, temp);
}

// A base name that composes a path directly in temppath: no "\" (which
// would keep a directory part), no "." or ".." and nothing empty.
bool is_sweepable_base_name(const char* base, const char* update_ver) {
  if (base[0] == '\0' || base[0] == '$' || strchr(base, '\\') != nullptr) return false;
  if (strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return false;
  return strcmp(base, update_ver) != 0;
}

}  // namespace

bool channel_work_path(char* out, char kind, const char* channel) {
  char hex[kHexCapacity];
  if (2 * strlen(channel) >= sizeof hex) return false;  // the scheduler's names always fit
  to_hex(channel, hex);
  char name[kWorkNameCapacity];
  format_bounded(name, sizeof name, "$%c%s$", kind, hex);
  return compose_path(out, "sync_channel", "%s/%s", config.temppath, name);
}

void sweep_work_files(const char* channel) {
  char current_hex[kHexCapacity];
  if (2 * strlen(channel) >= sizeof current_hex) return;
  to_hex(channel, current_hex);
  remove_in_temp("sweep_work_files", kWorkFileName);
  remove_in_temp("sweep_work_files", kUnpackWorkName);
  DIR* dir = opendir(config.temppath);
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    if (is_orphaned_channel_file(entry->d_name, current_hex)) remove_in_temp("sweep_work_files", entry->d_name);
  }
  closedir(dir);
}

bool downloads_sweepable() { return !trees_overlap(); }

void sweep_download(const char* name, const char* update_ver) {
  const char* base = base_name(name);
  if (is_sweepable_base_name(base, update_ver)) remove_in_temp("sweep_download", base);
}
