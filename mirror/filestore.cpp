#include "mirror/filestore.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "core/durable.h"
#include <strings.h>
#include "core/log.h"
#include "core/platform.h"
#include "core/process_state.h"
#include "core/text.h"

namespace {

// A placement tries the rename this often, kMoveRetryMs apart (about 20 s).
constexpr int kMoveAttempts = 2000;
constexpr unsigned kMoveRetryMs = 10;
// Directories of the mirror and temporary trees take mirrormode.
// How much of a refused path the message shows.
constexpr int kRefusedPathShown = 80;

// Directories that received a file or a new directory and are not yet
// synced. A pass places its files in a few directories, so a set this
// small syncs each of them once a pass; when a pass fills it, its
// directories are synced early to make room.
constexpr size_t kPendingDirCapacity = 16;
char pending_dirs[kPendingDirCapacity][kPathCapacity];
size_t pending_dir_count = 0;

// Notes the directory that holds path ("." for a bare name) for the next
// sync_placed_dirs.
void note_pending_dir(const char* path) {
  const char* slash = strrchr(path, '/');
  char dir[kPathCapacity];
  if (slash == nullptr) {
    copy_cut(dir, sizeof dir, ".");
  } else {
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);  // "/x" lies in "/"
    if (n >= sizeof dir) return;
    memcpy(dir, path, n);
    dir[n] = '\0';
  }
  for (size_t i = 0; i < pending_dir_count; ++i) {
    if (strcmp(pending_dirs[i], dir) == 0) return;
  }
  if (pending_dir_count == kPendingDirCapacity) sync_placed_dirs();
  copy_cut(pending_dirs[pending_dir_count++], kPathCapacity, dir);
}

// Creates prefix[0, end) as a directory; false when its parent is missing,
// true when it exists afterwards or nothing more can be done about it here.
bool make_dir_at(char* prefix, size_t end) {
  char kept = prefix[end];
  prefix[end] = '\0';
  bool made = dir_make(prefix, config.mirrormode) == 0;
  bool missing_parent = !made && errno == ENOENT;
  // The new directory's entry in its parent reaches the disk with the
  // files placed below it.
  if (made) note_pending_dir(prefix);
  prefix[end] = kept;
  return !missing_parent;
}

size_t previous_slash(const char* text, size_t before) {
  while (before > 0 && text[--before] != '/') {
  }
  return before;
}

// A rename that failed for one of these reasons fails the same way for as
// long as the trees stay as they are, so waiting for it cannot help: the
// target is a directory or lies below a file, a part is missing or too
// long, the trees are on different file systems, or nobody may write.
bool rename_may_clear(int error) {
  switch (error) {
    case EXDEV:
    case EISDIR:
    case ENOTDIR:
    case ENOENT:
    case ENAMETOOLONG:
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case EINVAL:
    case ENOTEMPTY:
    case EEXIST:
      return false;
    default:
      return true;
  }
}

// A directory with everything below it, on its own file system only;
// links are removed, not followed. True when nothing stays at path.
bool remove_entry(const char* path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    dir_remove_tree(path);
  } else {
    file_delete(path);
  }
  struct stat after;
  return lstat(path, &after) != 0 && errno == ENOENT;
}

// Whether a placement may move what stands at source: the plain file that
// written names, or with written null any plain file. Nothing at all there
// is left to the rename, which says so in its own failure line.
bool is_the_download(const char* source, const FileIdentity* written) {
  FileIdentity now;
  if (file_identity(source, &now)) return written == nullptr || same_file(now, *written);
  struct stat st;
  return lstat(source, &st) != 0 && errno == ENOENT;
}

// Windows names ignore case and a name's trailing dots and blanks, and a
// ":" begins the name of a stream of the file: "K", "k", "K. " and "K:s"
// are one file there.
#ifdef _WIN32
constexpr bool kWindowsNames = true;
#else
constexpr bool kWindowsNames = false;
#endif

struct PathPart {
  const char* text;
  size_t length;
};

// The next part of a "/"-separated path from *at on, as the file system
// reads it, on Windows without its stream name: "." parts (and on Windows
// parts of dots and blanks only) name the folder they stand in, and are
// passed over. False at the end.
bool next_part(const char** at, PathPart* out) {
  for (;;) {
    const char* p = *at;
    while (*p == '/') ++p;
    if (*p == '\0') {
      *at = p;
      return false;
    }
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    *at = p;
    size_t length = static_cast<size_t>(p - start);
    if (kWindowsNames) {
      const char* colon = static_cast<const char*>(memchr(start, ':', length));
      if (colon != nullptr) length = static_cast<size_t>(colon - start);
    }
    while (kWindowsNames && length > 0 && (start[length - 1] == '.' || start[length - 1] == ' ')) {
      --length;
    }
    if (length == 0 || (length == 1 && start[0] == '.')) continue;
    *out = {start, length};
    return true;
  }
}

bool same_part(const PathPart& a, const PathPart& b) {
  if (a.length != b.length) return false;
  if (!kWindowsNames) return memcmp(a.text, b.text, a.length) == 0;
  return strncasecmp(a.text, b.text, a.length) == 0;
}

}  // namespace

bool download_paths_meet(const char* a, const char* b) {
  // An empty path is no download's: its name did not fit.
  if (a[0] == '\0' || b[0] == '\0') return false;
  PathPart part_a;
  PathPart part_b;
  for (;;) {
    bool more_a = next_part(&a, &part_a);
    bool more_b = next_part(&b, &part_b);
    // One path has ended within the other: it is the other, or holds it.
    if (!more_a || !more_b) return true;
    if (!same_part(part_a, part_b)) return false;
  }
}

// Windows reaches a share (\\server\share\m) only through the path's
// leading pair of separators; elsewhere "//x" is "/x".
#ifdef _WIN32
constexpr bool kKeepsLeadingPair = true;
#else
constexpr bool kKeepsLeadingPair = false;
#endif

void normalize_path(char* path) { fold_slashes(path, true, kKeepsLeadingPair); }

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The result is that of creating every prefix from the left, failures
// ignored; it starts at the deepest one, since that usually exists already,
// and steps back only while a parent is missing.
void make_dirs(const char* path) {
  char prefix[PATH_MAX];
  size_t n = strnlen(path, sizeof prefix);
  if (n >= sizeof prefix) return;
  memcpy(prefix, path, n + 1);
  size_t end = previous_slash(prefix, n);
  while (end > 0 && !make_dir_at(prefix, end)) end = previous_slash(prefix, end);
  // prefix[0, end) exists or cannot be made; create the levels below it.
  for (size_t i = end + 1; i < n; ++i) {
    if (prefix[i] == '/') make_dir_at(prefix, i);
  }
}

int MoveFileEx(const char* from, const char* to) { return file_rename_replacing(from, to) ? 1 : 0; }

int DeleteFile(const char* path) { return file_delete(path) ? 1 : 0; }

int64_t file_length(int fd) {
  off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0) return -1;
  off_t end = lseek(fd, 0, SEEK_END);
  if (lseek(fd, here, SEEK_SET) < 0 || end < 0) return -1;
  return static_cast<int64_t>(end);
}

int read_text_file(const char* path, char* buffer, size_t capacity, long* got_out) {
  buffer[0] = '\0';
  if (got_out != nullptr) *got_out = -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  // Read until the end or a full buffer: one read of a large file may
  // return only part of it.
  ssize_t got = 0;
  while (static_cast<size_t>(got) < capacity - 1) {
    ssize_t part = read(fd, buffer + got, capacity - 1 - static_cast<size_t>(got));
    if (part < 0 && errno == EINTR) continue;
    if (part < 0) {
      got = -1;
      break;
    }
    if (part == 0) break;
    got += part;
  }
  close(fd);
  if (got_out != nullptr) *got_out = static_cast<long>(got);
  if (got >= 1 && static_cast<size_t>(got) <= capacity - 2) {
    buffer[got] = '\0';
    return 0;
  }
  // A file that may be longer keeps what came; anything else leaves nothing.
  if (got == static_cast<ssize_t>(capacity - 1)) {
    buffer[capacity - 1] = '\0';
  } else {
    buffer[0] = '\0';
  }
  return 1;
}

bool line_reader_open(LineReader* reader, const char* path) {
  reader->fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  reader->length = reader->position = 0;
  return reader->fd >= 0;
}

bool line_reader_next(LineReader* reader, char* out, size_t capacity) {
  size_t n = 0;
  while (reader->fd >= 0) {
    if (reader->position == reader->length) {
      ssize_t got = read(reader->fd, reader->chunk, sizeof reader->chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      reader->length = static_cast<size_t>(got);
      reader->position = 0;
    }
    char c = reader->chunk[reader->position++];
    if (c == '\n') {
      out[n] = '\0';
      return true;
    }
    if (n + 1 == capacity) return false;
    out[n++] = c;
  }
  return false;
}

void line_reader_close(LineReader* reader) {
  if (reader->fd >= 0) close(reader->fd);
  reader->fd = -1;
}

void copy_line(const char* source, char* destination, size_t capacity) {
  size_t n = 0;
  while (n + 1 < capacity && source[n] != '\0' && source[n] != '\r' && source[n] != '\n') {
    destination[n] = source[n];
    ++n;
  }
  if (capacity > 0) destination[n] = '\0';
}

bool compose_path(char* out, const char* routine, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool whole = vformat_bounded(out, kPathCapacity, format, args);
  va_end(args);
  if (!whole) {
    log_message(0, "%s(): path too long: %.*s...", routine, kRefusedPathShown, out);
    out[0] = '\0';
    return false;
  }
  normalize_path(out);
  return true;
}

bool mirror_path(char* out, const char* routine, const char* channel, const char* name) {
  if (name[0] == '/') return compose_path(out, routine, "%s/%s", config.basepath, name);
  return compose_path(out, routine, "%s/%s/%s", config.basepath, channel, name);
}

// Opened for writing, since Windows flushes only such a handle; a source
// that cannot be opened is left to the rename, which then says what is
// wrong.
int sync_download(const char* name) {
  char source[kPathCapacity];
  if (!compose_path(source, "move_to_base", "%s/%s", config.temppath, base_name(name))) return 1;
  int fd = open(source, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  bool synced = file_sync(fd);
  int error = errno;
  close(fd);
  if (synced) return 0;
  log_message(0, "move_to_base(): cannot sync %s (%s).", source, strerrordesc_np(error));
  return 1;
}

bool sync_downloads_together(const char* name) {
  char source[kPathCapacity];
  if (!compose_path(source, "move_to_base", "%s/%s", config.temppath, base_name(name))) return false;
  int fd = open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool synced = file_system_sync(fd);
  close(fd);
  return synced;
}

int place_download(const char* channel, const char* name, const FileIdentity* written) {
  char source[kPathCapacity];
  char target[kPathCapacity];
  if (!compose_path(source, "move_to_base", "%s/%s", config.temppath, base_name(name))) return 1;
  if (!mirror_path(target, "move_to_base", channel, name)) return 1;
  if (!is_the_download(source, written)) {
    log_message(0, "move_to_base(): %s is not the file that was downloaded, it stays.", source);
    return 1;
  }
  make_dirs(target);
  int error = 0;
  for (int attempt = 1; attempt <= kMoveAttempts; ++attempt) {
    if (MoveFileEx(source, target)) {
      note_pending_dir(target);
      return 0;
    }
    error = errno;
    if (!rename_may_clear(error)) break;
    if (attempt < kMoveAttempts) usleep(kMoveRetryMs * 1000);
  }
  log_message(0, "MoveFileEx(%s,%s) failed (%s). ClientIsDownloading=%lu.", source, target,
              strerrordesc_np(error), ClientIsDownloading.load());
  return 1;
}

int move_to_base(const char* channel, const char* name) {
  if (sync_download(name) != 0) return 1;
  return place_download(channel, name);
}

bool clear_way(const char* path, size_t keep) {
  char prefix[PATH_MAX];
  size_t n = strnlen(path, sizeof prefix);
  // A path that ends in "/" names no file, and one no longer than keep
  // names the kept root itself: listed as "dir/", the temporary directory
  // would otherwise go with everything in it.
  if (n >= sizeof prefix || n <= keep || path[n - 1] == '/') return false;
  memcpy(prefix, path, n + 1);
  struct stat st;
  for (size_t i = keep; i < n; ++i) {
    if (prefix[i] != '/' || i == 0) continue;
    prefix[i] = '\0';
    // A missing directory leaves nothing below it to clear.
    if (lstat(prefix, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return remove_entry(prefix, st);
    prefix[i] = '/';
  }
  if (lstat(prefix, &st) != 0 || S_ISREG(st.st_mode)) return false;
  return remove_entry(prefix, st);
}

bool sync_placed_dirs() {
  bool all = true;
  for (size_t i = 0; i < pending_dir_count; ++i) {
    if (dir_sync(pending_dirs[i])) continue;
    log_message(0, "sync_placed_dirs(): cannot sync %s (%s).", pending_dirs[i], strerrordesc_np(errno));
    all = false;
  }
  pending_dir_count = 0;
  return all;
}

int write_whole_file(const char* path, const char* data, size_t size, mode_t mode) {
  clear_way(path, static_cast<size_t>(base_name(path) - path));
  return file_write_synced(path, data, size, mode) ? 0 : 1;
}
