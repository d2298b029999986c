#include "daemon/state_lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "core/config.h"
#include "core/platform.h"
#include "core/text.h"

namespace {

// The holder's process id, left-aligned in a fixed width and ended by a
// line feed: a later holder overwrites it whole without truncating a file
// that another process may be reading.
constexpr size_t kPidWidth = 20;
constexpr size_t kPidTextCapacity = kPidWidth + sizeof "\n";
// Readable by a monitoring user who wants to know who holds it.
constexpr mode_t kLockMode = 0644;

char lock_path[kPathCapacity];
int lock_fd = -1;

void write_holder(int fd) {
  char text[kPidTextCapacity];
  format_bounded(text, sizeof text, "%-*ld\n", static_cast<int>(kPidWidth),
                 static_cast<long>(getpid()));
  if (lseek(fd, 0, SEEK_SET) == 0) {
    // Only a message depends on it: a short write is not worth failing for.
    ssize_t written = write(fd, text, kPidWidth + 1);
    (void)written;
  }
}

long read_holder(int fd) {
  char text[kPidTextCapacity] = "";
  if (lseek(fd, 0, SEEK_SET) != 0) return 0;
  ssize_t got = read(fd, text, sizeof text - 1);
  if (got <= 0) return 0;
  text[got] = '\0';
  long pid = strtol(text, nullptr, 10);
  return pid > 0 ? pid : 0;
}

}  // namespace

const char* state_lock_path() { return lock_path; }

LockTry state_lock_try(const char* dir, long* holder) {
  *holder = 0;
  if (lock_fd >= 0) return LockTry::kTaken;
  if (dir == nullptr || !format_bounded(lock_path, sizeof lock_path, "%s/vestrel.lock", dir)) {
    errno = ENAMETOOLONG;
    return LockTry::kFailed;
  }
  int fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, kLockMode);
  if (fd < 0) return LockTry::kFailed;
  if (file_lock_try(fd)) {
    write_holder(fd);
    lock_fd = fd;
    return LockTry::kTaken;
  }
  int error = errno;
  if (error == EWOULDBLOCK) *holder = read_holder(fd);
  close(fd);
  errno = error;
  return error == EWOULDBLOCK ? LockTry::kHeld : LockTry::kFailed;
}

void state_lock_release() {
  if (lock_fd < 0) return;
  close(lock_fd);
  lock_fd = -1;
}
