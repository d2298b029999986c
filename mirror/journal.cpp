#include "mirror/journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/config.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "mirror/partial.h"
#include "mirror/workfiles.h"

namespace {

// The first line; the number changes with the form of the lines.
constexpr char kHeaderFormat[] = "vestrel downloads 1 %s";
constexpr size_t kHeaderCapacity = sizeof kHeaderFormat + kSettingCapacity;
constexpr mode_t kJournalMode = 0660;

char journal_path[kPathCapacity];
char header[kHeaderCapacity];
int append_fd = -1;  // -1: this pass's downloads are not journaled
// Only the main thread journals: the pass hands out every download.
LineReader reader;
char line[kPathCapacity + 1];

void give_up(const char* routine) {
  log_message(0, "%s(): failed to write %s (%s).", routine, journal_path, strerrordesc_np(errno));
  if (append_fd >= 0) close(append_fd);
  append_fd = -1;
}

// One write for the whole line, so that a kill leaves it whole or absent;
// a short write is a full disk.
bool append_line(const char* text) {
  size_t n = strlen(text);
  if (n + 1 >= sizeof line) {
    errno = ENAMETOOLONG;
    return false;
  }
  memmove(line, text, n);
  line[n] = '\n';
  ssize_t wrote = write(append_fd, line, n + 1);
  if (wrote >= 0 && static_cast<size_t>(wrote) != n + 1) errno = ENOSPC;
  return wrote == static_cast<ssize_t>(n + 1);
}

// Removes what the journal at journal_path names, when it is for this
// temppath; keep (or nullptr) stays.
void sweep_journaled(const char* keep) {
  if (journal_path[0] == '\0' || !downloads_sweepable() || !line_reader_open(&reader, journal_path)) {
    return;
  }
  if (line_reader_next(&reader, line, sizeof line) && strcmp(line, header) == 0) {
    while (line_reader_next(&reader, line, sizeof line)) {
      // A partial that its record keeps waits for its resume; the pass's
      // sweep of partials removes it once no index lists it.
      if ((keep == nullptr || strcmp(line, keep) != 0) && !partial_kept(line)) sweep_download_path(line);
    }
  }
  line_reader_close(&reader);
}

}  // namespace

void journal_open() {
  if (append_fd >= 0) close(append_fd);
  append_fd = -1;
  if (!state_path(journal_path, "journal_open", kJournalName) ||
      !format_bounded(header, sizeof header, kHeaderFormat, config.temppath)) {
    journal_path[0] = '\0';
    return;
  }
  sweep_journaled(nullptr);
  append_fd = open(journal_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                   kJournalMode);
  if (append_fd < 0 || !append_line(header)) give_up("journal_open");
}

void journal_add(const char* name) {
  if (append_fd < 0) return;
  char relative[kPathCapacity];
  if (!format_bounded(relative, sizeof relative, "%s", base_name(name))) return;  // refused by the download too
  normalize_path(relative);
  // As below temppath's own "/": "\x" lands at temppath/x.
  const char* below = relative;
  while (*below == '/') ++below;
  if (!append_line(below)) give_up("journal_add");
}

void journal_close(const char* keep) {
  if (append_fd >= 0) close(append_fd);
  append_fd = -1;
  if (journal_path[0] == '\0') return;
  char kept[kPathCapacity];
  copy_cut(kept, sizeof kept, keep);
  normalize_path(kept);
  sweep_journaled(kept);
  if (!DeleteFile(journal_path) && errno != ENOENT) {
    log_message(0, "journal_close(): failed to remove %s (%s).", journal_path, strerrordesc_np(errno));
  }
  journal_path[0] = '\0';
}
