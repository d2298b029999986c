#include "core/durable.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/config.h"
#include "core/platform.h"
#include "core/text.h"

namespace {

// A short write is repeated for the rest, so that a full disk shows as
// ENOSPC rather than as a count that came up short.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = ENOSPC;
      return false;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

// The directory part of path ("." for a bare name, "/" for "/x").
bool dir_of(const char* path, char* out, size_t capacity) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return format_bounded(out, capacity, ".");
  size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (n >= capacity) return false;
  memcpy(out, path, n);
  out[n] = '\0';
  return true;
}

}  // namespace

bool file_write_synced(const char* path, const char* data, size_t size, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool whole = write_all(fd, data, size) && file_sync(fd);
  int error = errno;
  if (close(fd) != 0 && whole) {
    whole = false;
    error = errno;
  }
  if (whole) return true;
  // Half a file must not stay to be taken for a whole one, nor hold the
  // space that the next attempt needs.
  file_delete(path);
  errno = error;
  return false;
}

bool file_replace_synced(const char* path, const char* work_path, const char* data, size_t size,
                         mode_t mode) {
  char dir[kPathCapacity];
  if (!dir_of(path, dir, sizeof dir)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (!file_write_synced(work_path, data, size, mode)) return false;
  if (!file_rename_replacing(work_path, path)) {
    int error = errno;
    file_delete(work_path);
    errno = error;
    return false;
  }
  return dir_sync(dir);
}
