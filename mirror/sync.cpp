#include "mirror/sync.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "core/stop.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "mirror/httpget.h"
#include "mirror/index.h"

namespace {

// One ignore-list entry holds 126 characters; a longer one is taken in
// pieces of that size.
constexpr size_t kIgnoreEntryCapacity = 127;
// The "ignored" message shows 125 characters of the section name.
constexpr size_t kShownNameCapacity = 126;
// Sections whose name begins with this, in any case, name an extra file.
constexpr char kExpirePrefix[] = "Expire";
constexpr size_t kExpirePrefixLength = sizeof kExpirePrefix - 1;

// The refetch list of a channel: the names that the next pass fetches
// whatever their section and length say, because their fetch or placement
// failed, or a stop ended the walk before a section that needed it. The
// index is installed all the same, so without the list they would look up
// to date for ever. One name a line, in temppath so that it outlives a
// restart and is never served, named "$r{channel in hex}$": one list per
// channel, and a listed name would have to be built for the purpose to
// meet it. 126 bytes of channel name give 255 characters.
constexpr char kRefetchNameFormat[] = "$r%s$";
constexpr size_t kRefetchHexCapacity = 2 * kChannelNameMax + 1;
// Each list is written whole under this name, then renamed over the old
// one; "." is no hex digit, so no channel's list has this name.
constexpr char kRefetchWorkName[] = "$r.new$";
constexpr mode_t kRefetchMode = 0660;

// The pass's texts. Process-wide, so a pass allocates nothing and needs no
// stack beyond a few paths; only the main thread runs a pass.
char stored_index[kIndexCapacity];
char new_index[kIndexCapacity];
char new_section[kSectionCapacity];
char stored_section[kSectionCapacity];
char listed_name[kNameValueCapacity];
char size_value[kSizeValueCapacity];
char new_index_path[kPathCapacity];
size_t new_index_length;
// A listed file was downloaded where the new index waits.
bool index_displaced;

// Every name of a list comes from its own section of one index, shorter
// than the section's "file=" line, so a list never outgrows an index.
char refetch_path[kPathCapacity];
char refetch_work_path[kPathCapacity];
char refetch_before[kIndexCapacity];  // as the last pass left it
char refetch_after[kIndexCapacity];   // as this pass leaves it
size_t refetch_after_length;
bool refetch_kept;  // the list's paths could be formed

// The index is stored beside the channel's files and downloaded to
// temppath under the same name, so it must name one file and nothing else.
bool is_plain_file_name(const char* name) {
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "/\\") == nullptr;
}

bool form_refetch_paths(const char* channel) {
  char hex[kRefetchHexCapacity];
  size_t n = strlen(channel);
  if (2 * n >= sizeof hex) return false;  // the scheduler's names always fit
  for (size_t i = 0; i < n; ++i) {
    snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>(channel[i]));
  }
  hex[2 * n] = '\0';
  char name[sizeof kRefetchNameFormat + kRefetchHexCapacity];
  format_bounded(name, sizeof name, kRefetchNameFormat, hex);
  return compose_path(refetch_path, "sync_channel", "%s/%s", config.temppath, name) &&
         compose_path(refetch_work_path, "sync_channel", "%s/%s", config.temppath, kRefetchWorkName);
}

void load_refetch_list(const char* channel) {
  refetch_before[0] = '\0';
  refetch_after[0] = '\0';
  refetch_after_length = 0;
  refetch_kept = form_refetch_paths(channel);
  if (refetch_kept) read_text_file(refetch_path, refetch_before, sizeof refetch_before);
}

void remember_for_next_pass(const char* name) {
  name_list_add(refetch_after, &refetch_after_length, sizeof refetch_after, name);
}

// A rename onto a directory fails; whatever an archive left there goes.
bool rename_clearing(const char* from, const char* to) {
  if (MoveFileEx(from, to)) return true;
  return clear_way(to, static_cast<size_t>(base_name(to) - to)) && MoveFileEx(from, to);
}

// Published by rename, so a stop or a crash leaves the old list or the new
// one, never half of one.
void save_refetch_list(const char* list, size_t length) {
  if (!refetch_kept) return;
  if (length == 0) {
    DeleteFile(refetch_path);
    return;
  }
  if (write_whole_file(refetch_work_path, list, length, kRefetchMode) != 0 ||
      !rename_clearing(refetch_work_path, refetch_path)) {
    log_message(0, "sync_channel(): failed to save %s.", refetch_path);
  }
}

bool is_ignored(const char* section) {
  const char* list = config.ignorelist;
  if (list[0] == '\0') return false;
  char entry[kIgnoreEntryCapacity];
  size_t position = 0;
  bool more = true;
  while (more) {
    more = list_take_entry(list, &position, entry, sizeof entry, ListOverflow::kSplit);
    if (strncasecmp(section, entry, strlen(entry)) == 0) return true;
  }
  return false;
}

bool is_expire_section(const char* section) {
  return strncasecmp(section, kExpirePrefix, kExpirePrefixLength) == 0;
}

bool stored_has_equal_section(const char* section) {
  size_t position = 0;
  while (next_section(stored_index, &position, stored_section, sizeof stored_section) == 0) {
    if (strcmp(stored_section, section) == 0) return true;
  }
  return false;
}

bool has_length(const char* path, int64_t expected) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int64_t length = file_length(fd);
  close(fd);
  return length == expected;
}

enum class LocalCopy { kUpToDate, kStale, kUnplaceable };

// The section's "size" as the up-to-date test reads it, the daemon's way
// (none reads as 0), over the 64-bit range.
int64_t listed_length(const char* section) {
  if (section_value(section, "size", size_value, sizeof size_value) != 0) return 0;
  return read_decimal64(size_value);
}

// The section's "size" that a download must announce: only one that reads
// exactly, else kSizeUnknown and any length is taken.
int64_t listed_size(const char* section) {
  int64_t size = kSizeUnknown;
  if (section_value(section, "size", size_value, sizeof size_value) != 0 ||
      !read_length(size_value, strlen(size_value), &size)) {
    return kSizeUnknown;
  }
  return size;
}

// The up-to-date test for a section already found unchanged in the stored
// index: the local copy exists and has the length that "size" gives.
LocalCopy local_copy(const char* channel, const char* section, const char* name) {
  int64_t expected = listed_length(section);
  char path[kPathCapacity];
  if (!mirror_path(path, "sync_channel", channel, name)) return LocalCopy::kUnplaceable;
  return has_length(path, expected) ? LocalCopy::kUpToDate : LocalCopy::kStale;
}

// Downloads one listed file and moves it into the mirror tree: 0 when it
// was placed. A failure leaves the mirror file as it was and has been
// logged where it happened; a file whose mirror path would not fit is
// refused before the download.
int fetch_file(const char* channel, const char* name, int64_t expected_size = kSizeUnknown) {
  // Refused before the download: it could not be placed, and would stay
  // in temppath.
  char target[kPathCapacity];
  bool placed = mirror_path(target, "move_to_base", channel, name) &&
                httpget(channel, name, 0, expected_size) == 0 && move_to_base(channel, name) == 0;
  metrics_fetch_ended(placed);
  return placed ? 0 : 1;
}

// A name whose base name is the index's own is downloaded where the new
// index waits; the pass then writes the index back before installing it.
void note_displacement(const char* name) {
  char path[kPathCapacity];
  if (!format_bounded(path, sizeof path, "%s/%s", config.temppath, base_name(name))) return;
  normalize_path(path);
  if (strcmp(path, new_index_path) == 0) index_displaced = true;
}

void fetch_listed(const char* channel, const char* section, const char* name) {
  note_displacement(name);
  if (fetch_file(channel, name, listed_size(section)) != 0) remember_for_next_pass(name);
}

void handle_file_section(const char* channel, const char* section, const char* name) {
  if (!stored_has_equal_section(section)) {
    fetch_listed(channel, section, name);
    return;
  }
  if (name_list_has(refetch_before, name)) {
    log_message(1, "%s: fetching again.", name);
    fetch_listed(channel, section, name);
    return;
  }
  switch (local_copy(channel, section, name)) {
    case LocalCopy::kUpToDate:
      log_message(1, "%s: is up-to-date.", name);
      metrics_file_up_to_date();
      return;
    case LocalCopy::kStale:
      fetch_listed(channel, section, name);
      return;
    case LocalCopy::kUnplaceable:
      metrics_fetch_ended(false);
      remember_for_next_pass(name);
      return;
  }
}

void handle_section(const char* channel, const char* section) {
  if (is_ignored(section)) {
    char shown[kShownNameCapacity];
    copy_line(section, shown, sizeof shown);
    log_message(1, "%s: ignored", shown);
    return;
  }
  if (is_expire_section(section)) {
    if (section_value(section, "ExpireList", listed_name, sizeof listed_name) != 0) return;
    log_message(1, "ExpireList=[%s]", listed_name);
    note_displacement(listed_name);
    fetch_file(channel, listed_name);
    return;
  }
  if (section_value(section, "file", listed_name, sizeof listed_name) != 0) return;
  handle_file_section(channel, section, listed_name);
}

// A section after a stop: nothing is fetched, but a file that this walk
// would have fetched is remembered, since the installed index will make
// its section look unchanged. Expire files are fetched on every pass anyway.
void note_unreached_section(const char* channel, const char* section) {
  if (is_ignored(section) || is_expire_section(section)) return;
  if (section_value(section, "file", listed_name, sizeof listed_name) != 0) return;
  if (!stored_has_equal_section(section) || name_list_has(refetch_before, listed_name) ||
      local_copy(channel, section, listed_name) != LocalCopy::kUpToDate) {
    remember_for_next_pass(listed_name);
  }
}

void walk_new_index(const char* channel) {
  size_t position = 0;
  bool stopped = false;
  while (next_section(new_index, &position, new_section, sizeof new_section) == 0) {
    if (!stopped) stopped = stop_requested();
    if (stopped) {
      note_unreached_section(channel, new_section);
    } else {
      handle_section(channel, new_section);
    }
  }
}

// Reads the new index; false, with the reason at level 0, when the pass
// has to end without it.
bool read_new_index(const char* update_ver) {
  struct stat st;
  bool found = lstat(new_index_path, &st) == 0;
  if (!found && errno == ENOENT) {
    // httpget left a file here unless it was an archive without the index.
    log_message(0, "sync_channel(): the archive holds no %s, the stored index stays.", update_ver);
    return false;
  }
  long got = -1;
  // Only a plain file: an unpacked link would be installed as a link.
  if (found && S_ISREG(st.st_mode) &&
      read_text_file(new_index_path, new_index, sizeof new_index, &got) == 0) {
    new_index_length = static_cast<size_t>(got);
    return true;
  }
  if (got < 0) {
    log_message(0, "sync_channel(): cannot read %s, the stored index stays.", new_index_path);
  } else if (got == 0) {
    log_message(0, "sync_channel(): %s is empty, the stored index stays.", new_index_path);
  } else {
    log_message(0, "sync_channel(): %s holds %lu bytes or more, the stored index stays.",
                new_index_path, static_cast<unsigned long>(kIndexCapacity - 1));
  }
  return false;
}

// A page that is no index (a proxy's or a portal's answer) would replace
// the index and make the next pass fetch the whole channel again.
bool has_a_section() {
  size_t position = 0;
  if (next_section(new_index, &position, new_section, sizeof new_section) == 0) return true;
  log_message(0, "sync_channel(): %s holds no section, the stored index stays.", new_index_path);
  return false;
}

// Steps 1 to 4; false when the pass ended before the walk.
bool download_and_walk(const char* channel, const char* update_ver) {
  if (httpget(channel, update_ver, 1) != 0) return false;
  char stored_path[kPathCapacity];
  if (!compose_path(stored_path, "sync_channel", "%s/%s/%s", config.basepath, channel, update_ver))
    return false;
  if (!compose_path(new_index_path, "sync_channel", "%s/%s", config.temppath, update_ver)) return false;
  read_text_file(stored_path, stored_index, sizeof stored_index);
  if (!read_new_index(update_ver) || !has_a_section()) return false;
  index_displaced = false;
  walk_new_index(channel);
  return true;
}

void install_new_index(const char* channel, const char* update_ver) {
  if (index_displaced &&
      write_whole_file(new_index_path, new_index, new_index_length, kDownloadMode) != 0) {
    log_message(0, "sync_channel(): failed to write %s back, the stored index stays.",
                new_index_path);
    return;
  }
  if (move_to_base(channel, update_ver) == 0) metrics_index_installed();
}

}  // namespace

void sync_channel(const char* channel) {
  const char* update_ver = config.update_ver;
  if (!is_plain_file_name(update_ver)) {
    log_message(0, "sync_channel(): update_ver \"%s\" is not a plain file name.", update_ver);
    return;
  }
  // Read before the download, so nothing the upstream sends can change it.
  load_refetch_list(channel);
  if (!download_and_walk(channel, update_ver)) {
    save_refetch_list(refetch_before, strlen(refetch_before));
    return;
  }
  // Saved first: a stop between the two leaves the list with the older
  // index, and the next pass fetches what either of them calls for.
  save_refetch_list(refetch_after, refetch_after_length);
  install_new_index(channel, update_ver);
}
