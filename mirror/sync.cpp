#include "mirror/sync.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "core/stop.h"
#include "core/text.h"
#include "mirror/after_pass.h"
#include "mirror/downloads.h"
#include "mirror/filestore.h"
#include "mirror/httpget.h"
#include "mirror/partial.h"
#include "mirror/index.h"
#include "mirror/journal.h"
#include "mirror/placed.h"
#include "mirror/ratelimit.h"
#include "mirror/refetch.h"
#include "mirror/workfiles.h"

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
// stack beyond a few paths; only the main thread runs a pass. The two
// index buffers are address space until a text fills them: a pass of a
// small index touches a few pages of each.
char stored_index[kIndexCapacity];
char new_index[kIndexCapacity];
char new_section[kSectionCapacity];
char listed_name[kNameValueCapacity];
char size_value[kSizeValueCapacity];
char new_index_path[kPathCapacity];
size_t new_index_length;
// A listed file was downloaded where the new index waits.
bool index_displaced;

// Downloads wait here, each started on its way to the disk as it arrives,
// until a batch is synced and renamed into the mirror: one wait for the
// disk serves many files. A batch ends at kBatchFiles files, when its
// names fill kBatchNameBytes (a name holds at most 2,046 characters, so
// any one fits an empty batch), or once its files hold kBatchBytes, which
// bounds what temppath holds unplaced; and before the next download, or
// while the pass waits for concurrent downloads, once its first file has
// waited kBatchWaitMs, so that a kill loses little that had arrived.
constexpr size_t kBatchFiles = 512;
constexpr size_t kBatchNameBytes = 64 * 1024;
constexpr long kBatchBytes = 64L << 20;
constexpr long long kBatchWaitMs = 1000;
static_assert(kBatchNameBytes >= kNameValueCapacity, "a listed name must fit an empty batch");
struct QueuedPlacement {
  const char* name;  // in batch_names
  bool remember;     // a failure goes on the refetch list
  bool listed;       // a "file" section's, kept in the placed record
  uint64_t section_hash;
  uint64_t walk_order;  // when the walk asked for it
  // The file that the download left, as it was taken back: its placement
  // moves that file and nothing that took its place.
  FileIdentity written;
  bool written_known;
};
QueuedPlacement batch[kBatchFiles];
char batch_names[kBatchNameBytes];
size_t batch_names_used;
size_t batch_count;
int64_t batch_bytes;
long long batch_started_ms;
// Counts the downloads that the walk asks for, so that a batch filled by
// concurrent downloads as they end is placed in the order of the walk,
// the order in which the placed record is read.
uint64_t walk_order;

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

bool stored_has_equal_section(const char* section) { return section_table_has(section); }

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

// The download path of a listed name, as httpget and move_to_base form it.
bool temp_path_of(char* out, const char* name) {
  if (!format_bounded(out, kPathCapacity, "%s/%s", config.temppath, base_name(name))) return false;
  normalize_path(out);
  return true;
}

// A file whose fetch failed or was refused; remember: the next pass is to
// fetch it whatever its section and length say.
void fetch_failed(const char* name, bool remember) {
  metrics_fetch_ended(false);
  if (remember) refetch_remember(name);
}

// Where the mirror keeps a listed file, without a message when it does
// not fit: mirror_path's callers have said so.
bool quiet_mirror_path(char* out, const char* channel, const char* name) {
  bool fits = name[0] == '/'
                  ? format_bounded(out, kPathCapacity, "%s/%s", config.basepath, name)
                  : format_bounded(out, kPathCapacity, "%s/%s/%s", config.basepath, channel, name);
  normalize_path(out);
  return fits;
}

// The batch's entries in the order the walk asked for them: concurrent
// downloads end in any order. An insertion sort, since downloads end
// mostly in order.
void order_by_walk(size_t order[kBatchFiles]) {
  for (size_t i = 0; i < batch_count; ++i) {
    size_t j = i;
    for (; j > 0 && batch[order[j - 1]].walk_order > batch[i].walk_order; --j) order[j] = order[j - 1];
    order[j] = i;
  }
}

// Places the batch: every download's data is synced first, then each is
// renamed into the mirror. One sync of the file system serves the whole
// batch: a sync of each file waits for the disk once per file, which made
// a pass of small files ten times slower. Started on its way to the disk
// when it arrived, a file is mostly written by then.
void place_batch(const char* channel) {
  bool synced[kBatchFiles];
  bool together = batch_count > 1 && sync_downloads_together(batch[0].name);
  for (size_t i = 0; i < batch_count; ++i) {
    synced[i] = together || sync_download(batch[i].name) == 0;
  }
  size_t order[kBatchFiles];
  order_by_walk(order);
  for (size_t k = 0; k < batch_count; ++k) {
    size_t i = order[k];
    const QueuedPlacement& entry = batch[i];
    const FileIdentity* written = entry.written_known ? &entry.written : nullptr;
    if (!synced[i] || place_download(channel, entry.name, written) != 0) {
      fetch_failed(entry.name, entry.remember);
      continue;
    }
    metrics_fetch_ended(true);
    char target[kPathCapacity];
    if (entry.listed && quiet_mirror_path(target, channel, entry.name)) {
      placed_record_add(entry.section_hash, target);
    }
  }
  batch_count = 0;
  batch_names_used = 0;
  batch_bytes = 0;
}

void queue_placement(const char* channel, const char* name, bool listed, uint64_t section_hash,
                     bool remember, uint64_t order, int64_t length) {
  size_t name_bytes = strlen(name) + 1;
  if (batch_names_used + name_bytes > sizeof batch_names) place_batch(channel);
  if (batch_count == 0) batch_started_ms = monotonic_ms();
  QueuedPlacement& entry = batch[batch_count++];
  entry.name = batch_names + batch_names_used;
  memcpy(batch_names + batch_names_used, name, name_bytes);
  batch_names_used += name_bytes;
  entry.remember = remember;
  entry.listed = listed;
  entry.section_hash = section_hash;
  entry.walk_order = order;
  char path[kPathCapacity];
  entry.written_known = temp_path_of(path, name) && file_identity(path, &entry.written);
  if (length > 0) batch_bytes += length;
  if (batch_count == kBatchFiles || batch_bytes >= kBatchBytes) place_batch(channel);
}

uint64_t hash_of(const char* section) {
  return section != nullptr ? text_hash(section, strlen(section)) : 0;
}

// Before a download: a batch that has waited long enough is placed, and
// so is one that holds a download whose temporary path meets this one's:
// names with one base name share their temporary file, and a base name
// with backslashes lands in folders where another name's file may wait
// (y/a/C: at temppath/C:, C:\win.bin at temppath/C:/win.bin). Either
// download would clear the other out of its way.
void make_room_for(const char* channel, const char* name) {
  if (batch_count == 0) return;
  if (monotonic_ms() - batch_started_ms >= kBatchWaitMs) {
    place_batch(channel);
    return;
  }
  char path[kPathCapacity];
  char queued[kPathCapacity];
  if (!temp_path_of(path, name)) return;
  for (size_t i = 0; i < batch_count; ++i) {
    if (temp_path_of(queued, batch[i].name) && download_paths_meet(queued, path)) {
      place_batch(channel);
      return;
    }
  }
}

// A download that a worker has ended: queued to be placed, or noted as
// failed, as a download on the pass's own thread would have been.
void take_back(const char* channel, size_t slot) {
  const DownloadJob& job = downloads_job(slot);
  if (job.downloaded > 0) metrics_bytes_downloaded(static_cast<uint64_t>(job.downloaded));
  if (job.result == 0) {
    queue_placement(channel, job.name, job.listed, job.section_hash, job.remember, job.order,
                    job.downloaded);
  } else {
    fetch_failed(job.name, job.remember);
  }
  downloads_take_back(slot);
}

// Waits for a download to end, if any is out. Meanwhile a batch that has
// waited long enough is placed: the files that arrived are not held back
// by a slow one, and a kill loses little of what had arrived.
size_t wait_for_finished(const char* channel) {
  for (;;) {
    long long wait_ms = kUntilOneEnds;
    if (batch_count > 0) {
      long long left = batch_started_ms + kBatchWaitMs - monotonic_ms();
      wait_ms = left > 0 ? left : 0;
    }
    size_t slot = downloads_next_finished(wait_ms);
    if (slot != kNoSlot || !downloads_out()) return slot;
    place_batch(channel);
  }
}

// Takes back every download that has ended; with wait, first waits for
// one to end, if any is out.
void take_back_finished(const char* channel, bool wait) {
  size_t slot = wait ? wait_for_finished(channel) : downloads_next_finished(0);
  while (slot != kNoSlot) {
    take_back(channel, slot);
    slot = downloads_next_finished(0);
  }
}

// A download out, or ended and not yet taken back, whose temporary path
// meets path.
bool out_to(const char* path) {
  for (size_t slot = 0; slot < downloads_workers(); ++slot) {
    if (downloads_busy(slot) && download_paths_meet(downloads_job(slot).temp_path, path)) return true;
  }
  return false;
}

// Hands one download to a worker once no other download's temporary path
// meets its own (make_room_for tells why): it waits for the other to end
// and be placed.
void hand_to_worker(const char* channel, const char* name, const char* section, bool remember) {
  take_back_finished(channel, false);
  char path[kPathCapacity];
  if (!temp_path_of(path, name)) path[0] = '\0';
  while (path[0] != '\0' && out_to(path)) take_back_finished(channel, true);
  make_room_for(channel, name);
  size_t slot = downloads_idle_slot();
  while (slot == kNoSlot) {
    take_back_finished(channel, true);
    slot = downloads_idle_slot();
  }
  DownloadJob& job = downloads_job(slot);
  job.channel = channel;
  copy_cut(job.name, sizeof job.name, name);
  copy_cut(job.temp_path, sizeof job.temp_path, path);
  job.expected_size = section != nullptr ? listed_size(section) : kSizeUnknown;
  job.remember = remember;
  job.listed = section != nullptr;
  job.section_hash = hash_of(section);
  job.order = walk_order;
  job.result = 1;
  job.downloaded = 0;
  downloads_hand(slot);
}

// Waits for every download still out and takes it back.
void finish_downloads(const char* channel) {
  for (size_t slot = wait_for_finished(channel); slot != kNoSlot;
       slot = wait_for_finished(channel)) {
    take_back(channel, slot);
  }
  downloads_end();
}

// Set when this pass could start no worker: it is not tried for every file.
bool workers_refused;

// Runs concurrent downloads when connections allows and the workers could
// be started, at the pass's first download.
bool concurrent_downloads() {
  if (config.connections <= 1 || workers_refused) return false;
  if (downloads_start(static_cast<size_t>(config.connections))) return true;
  workers_refused = true;
  return false;
}

// Downloads one listed file and queues it to be moved into the mirror
// tree (place_batch), on the pass's own thread or handed to a worker. A
// failure leaves the mirror file as it was and has been logged where it
// happened; a file whose mirror path would not fit is refused before the
// download. section: the "file" section that lists name, or nullptr.
void fetch_file(const char* channel, const char* name, const char* section, bool remember) {
  // Refused before the download: it could not be placed, and would stay
  // in temppath.
  char target[kPathCapacity];
  if (!mirror_path(target, "move_to_base", channel, name)) {
    fetch_failed(name, remember);
    return;
  }
  ++walk_order;
  journal_add(name);
  if (concurrent_downloads()) {
    hand_to_worker(channel, name, section, remember);
    return;
  }
  make_room_for(channel, name);
  int64_t expected = section != nullptr ? listed_size(section) : kSizeUnknown;
  int64_t downloaded = 0;
  int result = httpget_in_slot(0, channel, name, expected, &downloaded);
  if (downloaded > 0) metrics_bytes_downloaded(static_cast<uint64_t>(downloaded));
  if (result == 0) {
    queue_placement(channel, name, section != nullptr, hash_of(section), remember, walk_order,
                    downloaded);
  } else {
    fetch_failed(name, remember);
  }
}

// A name whose base name is the index's own is downloaded where the new
// index waits, and one whose base name goes on below it ("update.ver\x")
// clears the index out of its way; the pass then writes the index back
// before installing it.
void note_displacement(const char* name) {
  char path[kPathCapacity];
  if (temp_path_of(path, name) && download_paths_meet(path, new_index_path)) index_displaced = true;
}

void fetch_listed(const char* channel, const char* name, const char* section) {
  note_displacement(name);
  fetch_file(channel, name, section, true);
}

// The placed record is asked about every file section, in the order of
// the walk, as it was written: true when an earlier pass under this same
// new index placed the file, and it is still the file in the mirror.
bool placed_before(const char* channel, const char* section, const char* name) {
  char path[kPathCapacity];
  return quiet_mirror_path(path, channel, name) &&
         placed_record_shows(text_hash(section, strlen(section)), path);
}

void fetch_unless_placed(const char* channel, const char* section, const char* name, bool placed) {
  if (!placed) {
    fetch_listed(channel, name, section);
    return;
  }
  log_message(1, "%s: placed before under this index.", name);
  metrics_file_up_to_date();
}

void handle_file_section(const char* channel, const char* section, const char* name) {
  bool placed = placed_before(channel, section, name);
  if (!stored_has_equal_section(section)) {
    fetch_unless_placed(channel, section, name, placed);
    return;
  }
  if (refetch_listed(name)) {
    if (!placed) log_message(1, "%s: fetching again.", name);
    fetch_unless_placed(channel, section, name, placed);
    return;
  }
  switch (local_copy(channel, section, name)) {
    case LocalCopy::kUpToDate:
      log_message(1, "%s: is up-to-date.", name);
      metrics_file_up_to_date();
      return;
    case LocalCopy::kStale:
      fetch_unless_placed(channel, section, name, placed);
      return;
    case LocalCopy::kUnplaceable:
      fetch_failed(name, true);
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
    fetch_file(channel, listed_name, nullptr, false);
    return;
  }
  if (section_value(section, "file", listed_name, sizeof listed_name) != 0) return;
  handle_file_section(channel, section, listed_name);
}

// The files handle_section would handle, for the display of a pass's
// progress: each is fetched, up to date or failed once it is done.
uint64_t count_listed_files() {
  uint64_t files = 0;
  size_t position = 0;
  while (next_section(new_index, &position, new_section, sizeof new_section) == 0) {
    if (is_ignored(new_section)) continue;
    const char* key = is_expire_section(new_section) ? "ExpireList" : "file";
    if (section_value(new_section, key, listed_name, sizeof listed_name) == 0) ++files;
  }
  return files;
}

// A section after a stop: nothing is fetched, but a file that this walk
// would have fetched is remembered, since the installed index will make
// its section look unchanged. Expire files are fetched on every pass anyway.
void note_unreached_section(const char* channel, const char* section) {
  if (is_ignored(section) || is_expire_section(section)) return;
  if (section_value(section, "file", listed_name, sizeof listed_name) != 0) return;
  if (placed_before(channel, section, listed_name)) return;
  if (!stored_has_equal_section(section) || refetch_listed(listed_name) ||
      local_copy(channel, section, listed_name) != LocalCopy::kUpToDate) {
    refetch_remember(listed_name);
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

const char* index_fault_text(IndexFault fault) {
  switch (fault) {
    case IndexFault::kNulByte:
      return "a NUL byte";
    case IndexFault::kNoHeaderFirst:
      return "no section header before it";
    case IndexFault::kNeitherLine:
      return "neither a section header, a key=value line nor a comment";
    case IndexFault::kNoHeader:
      return "no section header up to there";
    case IndexFault::kNone:
      break;
  }
  return "";
}

// Installed, a text that only holds a section somewhere (a page whose
// script holds ["a","b"]) would be served as the index, and the next real
// index would find every section changed.
bool reads_as_an_index() {
  size_t line = 0;
  IndexFault fault = index_text_fault(new_index, new_index_length, &line);
  if (fault == IndexFault::kNone) return true;
  log_message(0, "sync_channel(): %s is no index (line %lu: %s), the stored index stays.",
              new_index_path, static_cast<unsigned long>(line), index_fault_text(fault));
  return false;
}

// Steps 1 to 4; false when the pass ended before the walk.
bool download_and_walk(const char* channel, const char* update_ver) {
  journal_add(update_ver);
  if (httpget(channel, update_ver, 1) != 0) return false;
  char stored_path[kPathCapacity];
  if (!compose_path(stored_path, "sync_channel", "%s/%s/%s", config.basepath, channel, update_ver))
    return false;
  if (!compose_path(new_index_path, "sync_channel", "%s/%s", config.temppath, update_ver)) return false;
  read_text_file(stored_path, stored_index, sizeof stored_index);
  if (!read_new_index(update_ver) || !has_a_section() || !reads_as_an_index()) return false;
  // Indexed once, so that each section's search is a lookup, not a walk of
  // the whole stored index.
  section_table_build(stored_index);
  index_displaced = false;
  metrics_index_listed(count_listed_files());
  placed_record_open(channel, new_index, new_index_length);
  walk_order = 0;
  workers_refused = false;
  walk_new_index(channel);
  finish_downloads(channel);
  place_batch(channel);
  return true;
}

// True when the new index is in place.
bool install_new_index(const char* channel, const char* update_ver) {
  if (index_displaced &&
      write_whole_file(new_index_path, new_index, new_index_length, kDownloadMode) != 0) {
    log_message(0, "sync_channel(): failed to write %s back (%s), the stored index stays.",
                new_index_path, strerrordesc_np(errno));
    return false;
  }
  if (move_to_base(channel, update_ver) != 0) return false;
  metrics_index_installed();
  // The index is in place; a failure here is logged, and after a power cut
  // the older index would only make the next pass fetch more.
  sync_placed_dirs();
  return true;
}

// What the files and the list that the new index relies on need before it
// may replace the stored one: the placed files' directories on disk, then
// the refetch list. Without them the stored index stays, so the next pass
// compares against it and fetches again what this one could not secure.
bool secure_what_the_index_needs(const char* update_ver) {
  if (sync_placed_dirs() && refetch_save()) return true;
  log_message(0, "sync_channel(): the new %s is not installed, the stored index stays.", update_ver);
  return false;
}

// Downloads of every name that either index lists, left behind by a
// failed placement or a crash: the file was fetched anew, or is listed no
// more. Expire names too, for they are downloaded on every pass.
void sweep_listed_downloads(const char* index_text, const char* update_ver) {
  size_t position = 0;
  while (next_section(index_text, &position, new_section, sizeof new_section) == 0) {
    const char* key = is_expire_section(new_section) ? "ExpireList" : "file";
    if (section_value(new_section, key, listed_name, sizeof listed_name) == 0 &&
        !partial_kept(base_name(listed_name))) {
      sweep_download(listed_name, update_ver);
    }
  }
}

// Whether the new index lists name, as a file or an expire list.
bool new_index_lists(const char* name) {
  size_t position = 0;
  char listed[sizeof listed_name];
  while (next_section(new_index, &position, new_section, sizeof new_section) == 0) {
    const char* key = is_expire_section(new_section) ? "ExpireList" : "file";
    if (section_value(new_section, key, listed, sizeof listed) == 0 && strcmp(listed, name) == 0) return true;
  }
  return false;
}

}  // namespace

void sync_channel(const char* channel) {
  const char* update_ver = config.update_ver;
  // The load refuses such a file; this holds for a record set otherwise.
  if (!is_plain_file_name(update_ver)) {
    log_message(0, "sync_channel(): update_ver \"%s\" is not a plain file name.", update_ver);
    return;
  }
  // Before the first download, while everything in temppath is the
  // daemon's own: the downloads of a pass that was cut off go, and the
  // list is read, with what an earlier version left there folded in.
  journal_open();
  refetch_load(channel);
  httpget_forget_addresses();
  ratelimit_configure(config.ratelimit);
  bool installed = false;
  if (download_and_walk(channel, update_ver)) {
    // The list first: a stop between the two leaves the list with the
    // older index, and the next pass fetches what either of them calls for.
    installed = secure_what_the_index_needs(update_ver) && install_new_index(channel, update_ver);
    // Once the index is in place, its placements need no record.
    placed_record_close(installed);
    if (downloads_sweepable()) {
      sweep_listed_downloads(stored_index, update_ver);
      sweep_listed_downloads(new_index, update_ver);
      partial_sweep(channel, new_index_lists);
    }
  }
  journal_close(update_ver);
  sweep_work_files(channel);
  after_channel_pass(channel, installed, stored_index, new_index);
  // Kept connections live for one pass: the next one may be hours away.
  httpget_end_pass();
}
