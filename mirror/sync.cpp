#include "mirror/sync.h"

#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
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

// The pass's texts. Process-wide, so a pass allocates nothing and needs no
// stack beyond a few paths; only the main thread runs a pass.
char stored_index[kIndexCapacity];
char new_index[kIndexCapacity];
char new_section[kSectionCapacity];
char stored_section[kSectionCapacity];
char listed_name[kNameValueCapacity];
char size_value[kSizeValueCapacity];

// The index is stored beside the channel's files and downloaded to
// temppath under the same name, so it must name one file and nothing else.
bool is_plain_file_name(const char* name) {
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "/\\") == nullptr;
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

// Where the mirror keeps a listed file; false (logged) when the path would
// be cut, and then the file cannot be placed either.
bool local_path(char* out, const char* channel, const char* name) {
  if (name[0] == '/') return compose_path(out, "sync_channel", "%s/%s", config.basepath, name);
  return compose_path(out, "sync_channel", "%s/%s/%s", config.basepath, channel, name);
}

bool has_length(const char* path, long expected) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  long length = file_length(fd);
  close(fd);
  return length == expected;
}

// The up-to-date test for a section already found unchanged in the stored
// index: the local copy exists and has the length that "size" gives.
void fetch_unless_up_to_date(const char* channel, const char* section, const char* name) {
  long expected = 0;
  if (section_value(section, "size", size_value, sizeof size_value) == 0) {
    expected = read_decimal(size_value);
  }
  char path[kPathCapacity];
  if (!local_path(path, channel, name)) return;
  if (has_length(path, expected)) {
    log_message(1, "%s: is up-to-date.", name);
    metrics_file_up_to_date();
    return;
  }
  fetch_file(channel, name);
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
    fetch_file(channel, listed_name);
    return;
  }
  if (section_value(section, "file", listed_name, sizeof listed_name) != 0) return;
  if (!stored_has_equal_section(section)) {
    fetch_file(channel, listed_name);
    return;
  }
  fetch_unless_up_to_date(channel, section, listed_name);
}

void walk_new_index(const char* channel) {
  size_t position = 0;
  while (next_section(new_index, &position, new_section, sizeof new_section) == 0) {
    if (stop_requested()) return;
    handle_section(channel, new_section);
  }
}

}  // namespace

void fetch_file(const char* channel, const char* name) {
  metrics_fetch_ended(httpget(channel, name, 0) == 0 && move_to_base(channel, name) == 0);
}

void sync_channel(const char* channel) {
  const char* update_ver = config.update_ver;
  if (!is_plain_file_name(update_ver)) {
    log_message(0, "sync_channel(): update_ver \"%s\" is not a plain file name.", update_ver);
    return;
  }
  if (httpget(channel, update_ver, 1) != 0) return;

  char stored_path[kPathCapacity];
  char new_path[kPathCapacity];
  if (!compose_path(stored_path, "sync_channel", "%s/%s/%s", config.basepath, channel, update_ver))
    return;
  if (!compose_path(new_path, "sync_channel", "%s/%s", config.temppath, update_ver)) return;
  read_text_file(stored_path, stored_index, sizeof stored_index);
  if (read_text_file(new_path, new_index, sizeof new_index) != 0) return;

  walk_new_index(channel);
  if (move_to_base(channel, update_ver) == 0) metrics_index_installed();
}
