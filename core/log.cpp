#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "core/config.h"
#include "core/text.h"

char log_path[kLogPathCapacity];

namespace {

// "DD.MM.YYYY HH:MM:SS " and its terminator.
constexpr size_t kStampCapacity = 21;
constexpr unsigned kLockRetryMs = 100;

// Guarded by log_lock: the open file and the two format buffers.
std::atomic_flag log_lock = ATOMIC_FLAG_INIT;
int log_fd = -1;
// Set with the run's last line; nothing is written after it.
bool log_sealed = false;
char message_buffer[kLogMessageMax + 1];
char stamp_buffer[kStampCapacity];
size_t stamp_length;

void lock_log() {
  while (log_lock.test_and_set(std::memory_order_acquire)) usleep(kLockRetryMs * 1000);
}

void unlock_log() { log_lock.clear(std::memory_order_release); }

void rotate_if_full() {
  off_t end = lseek(log_fd, 0, SEEK_END);
  if (end < 0 || end < kMaxLogSize) return;
  char rotated[kLogPathCapacity];
  if (!format_bounded(rotated, sizeof rotated, "%s.0", log_path)) return;
  unlink(rotated);
  close(log_fd);
  log_fd = -1;
  rename(log_path, rotated);
}

void format_stamp() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  int n = snprintf(stamp_buffer, sizeof stamp_buffer, "%2.02d.%2.02d.%4.04d %2.02d:%2.02d:%2.02d ",
           local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
           local.tm_sec);
  stamp_length = n < 0 ? 0 : strnlen(stamp_buffer, sizeof stamp_buffer);
}

}  // namespace

void log_open() {
  if (log_fd >= 0) {
    rotate_if_full();
    if (log_fd >= 0) return;
  }
  if (log_path[0] == '\0') return;
  log_fd = open(log_path, O_RDWR | O_CLOEXEC);
  if (log_fd >= 0) return;
  int created = open(log_path, O_RDWR | O_CREAT | O_CLOEXEC, 0777);
  if (created < 0) return;
  close(created);
  log_fd = open(log_path, O_RDWR | O_CLOEXEC);
}

void log_close() {
  lock_log();
  if (log_fd >= 0) close(log_fd);
  log_fd = -1;
  unlock_log();
}

void log_start(const char* dir) {
  log_path[0] = '\0';
  // Cut at 510 characters like every composed path.
  if (dir != nullptr) format_bounded(log_path, kLogPathCapacity - 1, "%s/vestrel.log", dir);
  log_fd = -1;
  log_open();
}

bool log_wants(unsigned level) {
  return static_cast<unsigned>(config.loglevel.load(std::memory_order_relaxed)) >= level;
}

namespace {

void write_message(unsigned level, bool seal, const char* format, va_list args) {
  if (!log_wants(level)) return;
  lock_log();
  int length = log_sealed ? -1 : vsnprintf(message_buffer, sizeof message_buffer, format, args);
  if (length >= 0 && static_cast<size_t>(length) <= kLogMessageMax) {
    format_stamp();
    log_open();
    if (log_fd >= 0) {
      lseek(log_fd, 0, SEEK_END);
      ssize_t ignored = write(log_fd, stamp_buffer, stamp_length);
      ignored = write(log_fd, message_buffer, static_cast<size_t>(length));
      ignored = write(log_fd, "\r\n", 2);
      (void)ignored;
    }
  }
  if (seal) log_sealed = true;
  unlock_log();
}

}  // namespace

void log_message(unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_message(level, false, format, args);
  va_end(args);
}

void log_last_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_message(0, true, format, args);
  va_end(args);
}
