#include "mirror/filestore.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/text.h"
#include "lanserver/minihttp.h"

namespace {

// How much of a refused path the message shows.
constexpr int kRefusedPathShown = 80;

}  // namespace

void normalize_path(char* path) {
  size_t out = 0;
  for (size_t in = 0; path[in] != '\0'; ++in) {
    char c = path[in] == '\\' ? '/' : path[in];
    if (c == '/' && out > 0 && path[out - 1] == '/') continue;
    path[out++] = c;
  }
  path[out] = '\0';
}

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

namespace {

// Creates prefix[0, end) as a directory; true when it exists afterwards or
// when nothing more can be done about it here.
bool make_dir_at(char* prefix, size_t end, bool* missing_parent) {
  char kept = prefix[end];
  prefix[end] = '\0';
  int result = mkdir(prefix, kDirMode);
  *missing_parent = result != 0 && errno == ENOENT;
  prefix[end] = kept;
  return !*missing_parent;
}

size_t previous_slash(const char* text, size_t before) {
  while (before > 0 && text[--before] != '/') {
  }
  return before;
}

}  // namespace

// The result is that of creating every prefix from the left, failures
// ignored; it starts at the deepest one, since that usually exists already,
// and steps back only while a parent is missing.
void make_dirs(const char* path) {
  char prefix[PATH_MAX];
  size_t n = strnlen(path, sizeof prefix);
  if (n >= sizeof prefix) return;
  memcpy(prefix, path, n + 1);
  size_t end = previous_slash(prefix, n);
  bool missing_parent = false;
  while (end > 0 && !make_dir_at(prefix, end, &missing_parent)) end = previous_slash(prefix, end);
  // prefix[0, end) exists or cannot be made; create the levels below it.
  for (size_t i = end + 1; i < n; ++i) {
    if (prefix[i] == '/') make_dir_at(prefix, i, &missing_parent);
  }
}

int MoveFileEx(const char* from, const char* to) { return rename(from, to) == 0 ? 1 : 0; }

int DeleteFile(const char* path) { return unlink(path) == 0 ? 1 : 0; }

long file_length(int fd) {
  off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0) return -1;
  off_t end = lseek(fd, 0, SEEK_END);
  if (lseek(fd, here, SEEK_SET) < 0 || end < 0) return -1;
  return static_cast<long>(end);
}

int read_text_file(const char* path, char* buffer, size_t capacity) {
  buffer[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  ssize_t got = read(fd, buffer, capacity - 1);
  close(fd);
  if (got >= 1 && static_cast<size_t>(got) <= capacity - 2) {
    buffer[got] = '\0';
    return 0;
  }
  buffer[got == static_cast<ssize_t>(capacity - 1) ? capacity - 1 : 0] = '\0';
  return 1;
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
  int length = vsnprintf(out, kPathCapacity, format, args);
  va_end(args);
  if (length < 0 || static_cast<size_t>(length) >= kPathCapacity) {
    log_message(0, "%s(): path too long: %.*s...", routine, kRefusedPathShown, out);
    out[0] = '\0';
    return false;
  }
  normalize_path(out);
  return true;
}

int move_to_base(const char* channel, const char* name) {
  char source[kPathCapacity];
  char target[kPathCapacity];
  if (!compose_path(source, "move_to_base", "%s/%s", config.temppath, base_name(name))) return 1;
  bool composed = name[0] == '/'
                      ? compose_path(target, "move_to_base", "%s/%s", config.basepath, name)
                      : compose_path(target, "move_to_base", "%s/%s/%s", config.basepath, channel, name);
  if (!composed) return 1;
  make_dirs(target);
  for (int attempt = 1; attempt <= kMoveAttempts; ++attempt) {
    if (MoveFileEx(source, target)) return 0;
    if (attempt < kMoveAttempts) usleep(kMoveRetryMs * 1000);
  }
  log_message(0, "MoveFileEx(%s,%s) failed. ClientIsDownloading=%lu.", source, target,
              ClientIsDownloading.load());
  return 1;
}
