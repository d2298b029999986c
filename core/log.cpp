#include "core/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/platform.h"
#include "core/text.h"

char log_path[kPathCapacity];

namespace {

// "DD.MM.YYYY HH:MM:SS " is 20 characters; a year past 9999 is cut to fit.
constexpr size_t kStampMax = 20;
// Stamp, message, CR LF, and the terminator vsnprintf writes after a
// message of kLogMessageMax characters before the CR LF replaces it.
constexpr size_t kLineCapacity = kStampMax + kLogTagMax + kLogMessageMax + 2;
// The log holds nothing to run: read and write, less the umask.
constexpr mode_t kLogFileMode = 0666;

// Guards everything below: the open file, the line and message buffers
// and the cached stamp. Writers block on it; a line is written whole while
// it is held, so lines never interleave.
std::mutex log_lock;
int log_fd = -1;
// Set with the run's last line; nothing is written after it.
bool log_sealed = false;
// Messages go to standard error, without stamps and with a bare LF,
// instead of the file: the configuration check, which writes no file.
bool log_on_stderr = false;
char line_buffer[kLineCapacity];
// The tag of the thread that writes, put between stamp and message; each
// thread sets its own, so it needs no lock.
thread_local char line_tag[kLogTagMax + 1];
char message_buffer[kLogMessageMax + 1];  // as formatted, before escaping
// The stamp of the second last formatted; lines within one second share it.
time_t stamp_time = -1;
char stamp_text[kStampMax + 1];
size_t stamp_length = 0;

// Lines of the thread that holds them (log_hold_lines), gathered here to
// go out in one write. Any other line writes them first, so the file keeps
// the order in which lines were made.
constexpr size_t kHeldLinesCapacity = 32 * 1024;
char held_lines[kHeldLinesCapacity];
size_t held_length = 0;
thread_local bool holding_lines = false;
// This thread has held a line since it last wrote them: without one there
// is nothing of its own to write, and log_write_held takes no lock.
thread_local bool held_since_write = false;

// The file's size as this process counts it: its real size at opening
// plus every byte written since. The count decides when to ask the file
// itself, and the file's answer decides whether to rotate: copytruncate
// may have shrunk it behind the count, and a log truncated that way must
// not be rotated away early. A line thus costs one write.
off_t counted_size = 0;

// The file's real size, asked of the file itself: something else may have
// truncated it (logrotate's copytruncate) or written to it. -1 when unknown.
off_t open_file_size() {
  struct stat status;
  return fstat(log_fd, &status) == 0 ? status.st_size : -1;
}

void rotate_if_full() {
  if (counted_size < kMaxLogSize) return;
  off_t real = open_file_size();
  if (real < 0) return;  // unknown: keep the file, ask again at the next line
  counted_size = real;
  if (real < kMaxLogSize) return;
  char rotated[kPathCapacity];
  if (!format_bounded(rotated, sizeof rotated, "%s.0", log_path)) return;
  unlink(rotated);
  close(log_fd);
  log_fd = -1;
  rename(log_path, rotated);
}

int open_existing() { return open(log_path, O_RDWR | O_APPEND | O_CLOEXEC); }

// Opens the file, creating it when it is missing.
void open_log() {
  log_fd = open_existing();
  if (log_fd < 0) {
    int created = open(log_path, O_RDWR | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (created < 0) return;
    close(created);
    log_fd = open_existing();
  }
  counted_size = log_fd >= 0 ? open_file_size() : 0;
  if (counted_size < 0) counted_size = kMaxLogSize;  // ask again at the next line
}

// Makes sure the file is open, rotating it first when it is full.
void log_open() {
  if (log_fd >= 0) {
    rotate_if_full();
    if (log_fd >= 0) return;
  }
  if (log_path[0] == '\0') return;
  open_log();
}

// Copies the stamp for the current second to the start of line_buffer.
size_t put_stamp() {
  time_t now = time(nullptr);
  if (now != stamp_time) {
    struct tm local;
    localtime_r(&now, &local);
    int n = snprintf(stamp_text, sizeof stamp_text, "%2.02d.%2.02d.%4.04d %2.02d:%2.02d:%2.02d ",
                     local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
                     local.tm_min, local.tm_sec);
    stamp_length = n < 0 ? 0 : strnlen(stamp_text, sizeof stamp_text);
    stamp_time = now;
  }
  memcpy(line_buffer, stamp_text, stamp_length);
  return stamp_length;
}

// Formats stamp, message and CR LF into line_buffer; 0 when the message
// cannot be formatted or is longer than kLogMessageMax. Control bytes of
// the message, line breaks included, are written escaped: names from an
// upstream index, a request or a path then stay on their one line and
// cannot steer a terminal. An escaped message is cut at kLogMessageMax.
size_t format_line(const char* format, va_list args) {
  int length = vsnprintf(message_buffer, sizeof message_buffer, format, args);
  if (length < 0 || static_cast<size_t>(length) > kLogMessageMax) return 0;
  size_t stamp = put_stamp();
  size_t tag = strlen(line_tag);
  memcpy(line_buffer + stamp, line_tag, tag);
  stamp += tag;
  escape_controls(message_buffer, line_buffer + stamp, kLogMessageMax + 1);
  size_t end = stamp + strlen(line_buffer + stamp);
  line_buffer[end] = '\r';
  line_buffer[end + 1] = '\n';
  return end + 2;
}

// Lines go in whole or not at all: on a full disk a partial line would be
// glued to the next one, so a short write is cut back to the end of its
// last whole line. The file is opened for appending and only written
// under log_lock, so what this call added is the end of the file.
void write_lines(const char* text, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t written = write(log_fd, text + done, length - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written == 0 || errno != EINTR) {
      break;
    }
  }
  counted_size += static_cast<off_t>(done);
  if (done == 0 || done == length) return;
  size_t whole = done;
  while (whole > 0 && text[whole - 1] != '\n') --whole;
  off_t torn = static_cast<off_t>(done - whole);
  off_t after = open_file_size();
  if (after >= torn && ftruncate(log_fd, after - torn) == 0) counted_size = after - torn;
  // Otherwise nothing more can be done; the next line starts on its own anyway.
}

void write_held_lines() {
  if (held_length == 0) return;
  log_open();
  if (log_fd >= 0) write_lines(held_lines, held_length);
  held_length = 0;
}

// Keeps the formatted line for the holding thread's next write; false
// when it must go out now. Near the rotation size lines go out one by one,
// so that the file passes it by one line at most.
bool hold_line(size_t length) {
  if (!holding_lines || log_on_stderr) return false;
  if (held_length + length > sizeof held_lines) write_held_lines();
  if (counted_size + static_cast<off_t>(held_length + length) >= kMaxLogSize) {
    write_held_lines();
    return false;
  }
  memcpy(held_lines + held_length, line_buffer, length);
  held_length += length;
  held_since_write = true;
  return true;
}

// Standard error takes the message alone, ended by a line feed.
void write_to_stderr(size_t length) {
  line_buffer[length - 2] = '\n';
  size_t start = stamp_length;
  if (write(STDERR_FILENO, line_buffer + start, length - 1 - start) < 0) {
    // Nowhere else to say it.
  }
}

void write_message(unsigned level, bool seal, const char* format, va_list args) {
  if (!log_wants(level)) return;
  std::lock_guard<std::mutex> hold(log_lock);
  if (!holding_lines) write_held_lines();
  size_t length = log_sealed ? 0 : format_line(format, args);
  if (length > 0 && log_on_stderr) {
    write_to_stderr(length);
  } else if (length > 0 && !hold_line(length)) {
    log_open();
    if (log_fd >= 0) write_lines(line_buffer, length);
  }
  if (seal) log_sealed = true;
}

}  // namespace

void log_close() {
  std::lock_guard<std::mutex> hold(log_lock);
  write_held_lines();
  if (log_fd >= 0) close(log_fd);
  log_fd = -1;
}

bool log_start(const char* dir) {
  // A cut path would name another file.
  if (dir == nullptr || !format_bounded(log_path, sizeof log_path, "%s/vestrel.log", dir)) {
    log_path[0] = '\0';
  }
  log_fd = -1;
  log_open();
  return log_fd >= 0;
}

void log_reopen() {
  std::lock_guard<std::mutex> hold(log_lock);
  write_held_lines();
  if (log_fd >= 0) close(log_fd);
  log_fd = -1;
  log_open();
}

void log_hold_lines(bool hold) {
  std::lock_guard<std::mutex> guard(log_lock);
  write_held_lines();
  holding_lines = hold;
}

void log_write_held() {
  if (!held_since_write) return;
  std::lock_guard<std::mutex> hold(log_lock);
  write_held_lines();
  held_since_write = false;
}

void log_to_stderr() { log_on_stderr = true; }

void log_set_thread_tag(const char* tag) { copy_cut(line_tag, sizeof line_tag, tag); }

bool log_wants(unsigned level) {
  return static_cast<unsigned>(config.loglevel.load(std::memory_order_relaxed)) >= level;
}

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
