#include "mirror/refetch.h"

#include <cerrno>
#include <cstring>

#include "core/config.h"
#include "core/durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "mirror/filestore.h"
#include "mirror/index.h"
#include "mirror/workfiles.h"

namespace {

constexpr mode_t kRefetchMode = 0660;

// Every name of a list comes from its own section of one index, shorter
// than the section's "file=" line, so a list never outgrows an index. The
// two buffers are address space until a list fills them.
char refetch_path[kPathCapacity];
char work_path[kPathCapacity];
char before[kIndexCapacity];  // as the last pass left it
char after[kIndexCapacity];   // as this pass leaves it
size_t after_length;
bool paths_formed;  // the list's paths could be formed

// Writes list over path; false, logged, when it is not on disk.
bool save_list(const char* path, const char* list, size_t length) {
  if (length == 0) {
    // A list that stays only costs a fetch too many.
    if (!DeleteFile(path) && errno != ENOENT) {
      log_message(0, "sync_channel(): failed to remove %s (%s).", path, strerrordesc_np(errno));
    }
    return true;
  }
  if (!file_replace_synced(path, work_path, list, length, kRefetchMode)) {
    log_message(0, "sync_channel(): failed to save %s (%s).", path, strerrordesc_np(errno));
    return false;
  }
  return true;
}

// An earlier version's list of the channel whose list is now at path:
// its names are added to that list, which is saved before the old one
// goes. A file of that name that was a download rather than a list only
// makes a pass fetch the files it happens to name once more. Runs before
// refetch_load, in the buffers that it then fills.
bool fold_in_old_list(const char* old_path, const char* path) {
  if (!state_path(work_path, "sync_channel", kRefetchWorkName)) return false;
  read_text_file(path, before, sizeof before);
  read_text_file(old_path, after, sizeof after);
  size_t length = strlen(before);
  if (length > 0 && before[length - 1] != '\n' && length + 1 < sizeof before) {
    before[length++] = '\n';
    before[length] = '\0';
  }
  for (char* line = after; *line != '\0';) {
    char* end = strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    if (line[0] != '\0' && !name_list_has(before, line)) name_list_add(before, &length, sizeof before, line);
    if (end == nullptr) break;
    line = end + 1;
  }
  if (!save_list(path, before, length)) return false;
  log_message(1, "sync_channel(): took over %s as %s.", old_path, path);
  return true;
}

}  // namespace

void refetch_load(const char* channel) {
  take_over_old_files(channel, fold_in_old_list);
  before[0] = '\0';
  after[0] = '\0';
  after_length = 0;
  paths_formed = channel_file_path(refetch_path, ChannelFile::kRefetch, channel) &&
                 state_path(work_path, "sync_channel", kRefetchWorkName);
  if (paths_formed) read_text_file(refetch_path, before, sizeof before);
}

bool refetch_listed(const char* name) { return name_list_has(before, name); }

void refetch_remember(const char* name) { name_list_add(after, &after_length, sizeof after, name); }

bool refetch_save() {
  if (!paths_formed) return after_length == 0;
  return save_list(refetch_path, after, after_length);
}
