#include "mirror/placed.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "mirror/workfiles.h"

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
// The first line; the number changes with the form of the lines.
constexpr char kHeaderFormat[] = "vestrel placed 1 %" PRIu64 " %016" PRIx64 "\n";
// A line: section hash, file number, length, time of last write; four
// 64-bit numbers of at most 20 characters each, three blanks, a line feed.
constexpr char kLineFormat[] = "%016" PRIx64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n";
constexpr size_t kLineCapacity = 4 * 20 + 4 + 1;
constexpr size_t kReadChunk = 4096;
constexpr mode_t kRecordMode = 0660;

struct Line {
  uint64_t section_hash;
  FileIdentity file;
};

char record_path[kPathCapacity];
int append_fd = -1;  // -1: nothing is recorded in this pass
int read_fd = -1;    // -1: nothing more to use
char chunk[kReadChunk];
size_t chunk_length = 0;
size_t chunk_position = 0;
Line next_line;
bool next_line_read = false;

void stop_reading() {
  if (read_fd >= 0) close(read_fd);
  read_fd = -1;
  next_line_read = false;
}

// The next line of the record without its line feed; false at the end or
// at a line that is too long or cut short.
bool read_line(char* out, size_t capacity) {
  size_t n = 0;
  while (true) {
    if (chunk_position == chunk_length) {
      ssize_t got = read(read_fd, chunk, sizeof chunk);
      if (got <= 0) return false;
      chunk_length = static_cast<size_t>(got);
      chunk_position = 0;
    }
    char c = chunk[chunk_position++];
    if (c == '\n') break;
    if (n + 1 == capacity) return false;
    out[n++] = c;
  }
  out[n] = '\0';
  return true;
}

bool parse_line(const char* text, Line* out) {
  int used = -1;
  int fields = sscanf(text, "%16" SCNx64 " %" SCNu64 " %" SCNu64 " %" SCNu64 "%n", &out->section_hash,
                      &out->file.id, &out->file.length, &out->file.written, &used);
  return fields == 4 && used >= 0 && text[used] == '\0';
}

bool has_next_line() {
  if (next_line_read) return true;
  if (read_fd < 0) return false;
  char text[kLineCapacity];
  // A line that is damaged ends the use of the record: what follows it
  // is fetched again.
  if (!read_line(text, sizeof text) || !parse_line(text, &next_line)) {
    stop_reading();
    return false;
  }
  next_line_read = true;
  return true;
}

void give_up_recording(const char* routine) {
  log_message(0, "%s(): failed to write %s (%s).", routine, record_path, strerrordesc_np(errno));
  if (append_fd >= 0) close(append_fd);
  append_fd = -1;
}

// A short write is a full disk, whatever errno said before.
bool write_text(int fd, const char* text) {
  size_t n = strlen(text);
  ssize_t wrote = write(fd, text, n);
  if (wrote >= 0 && static_cast<size_t>(wrote) != n) errno = ENOSPC;
  return wrote == static_cast<ssize_t>(n);
}

// Opens the record for reading when its first line is header; false when
// there is no such record.
bool open_matching(const char* header) {
  read_fd = open(record_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (read_fd < 0) return false;
  chunk_length = chunk_position = 0;
  char first[kLineCapacity];
  if (read_line(first, sizeof first) && strlen(first) + 1 == strlen(header) &&
      strncmp(first, header, strlen(first)) == 0) {
    return true;
  }
  stop_reading();
  return false;
}

}  // namespace

uint64_t text_hash(const char* text, size_t length) {
  uint64_t hash = kFnvOffset;
  for (size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(text[i]);
    hash *= kFnvPrime;
  }
  return hash;
}

void placed_record_open(const char* channel, const char* index_text, size_t length) {
  placed_record_close(false);
  record_path[0] = '\0';
  if (!channel_work_path(record_path, kPlacedKind, channel)) {
    record_path[0] = '\0';
    return;
  }
  char header[kLineCapacity];
  format_bounded(header, sizeof header, kHeaderFormat, static_cast<uint64_t>(length),
                 text_hash(index_text, length));
  if (open_matching(header)) {
    append_fd = open(record_path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (append_fd < 0) give_up_recording("placed_record_open");
    return;
  }
  // Not a file the daemon could not have made: the name is its own.
  clear_way(record_path, static_cast<size_t>(base_name(record_path) - record_path));
  append_fd = open(record_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                   kRecordMode);
  if (append_fd < 0) {
    log_message(0, "placed_record_open(): failed to write %s (%s).", record_path, strerrordesc_np(errno));
    return;
  }
  if (!write_text(append_fd, header)) {
    give_up_recording("placed_record_open");
    DeleteFile(record_path);  // a record without its first line serves nobody
  }
}

bool placed_record_shows(uint64_t section_hash, const char* path) {
  if (!has_next_line() || next_line.section_hash != section_hash) return false;
  next_line_read = false;
  FileIdentity now;
  return file_identity(path, &now) && same_file(now, next_line.file);
}

void placed_record_add(uint64_t section_hash, const char* path) {
  FileIdentity placed;
  if (append_fd < 0 || !file_identity(path, &placed)) return;
  char line[kLineCapacity];
  format_bounded(line, sizeof line, kLineFormat, section_hash, placed.id, placed.length, placed.written);
  if (!write_text(append_fd, line)) give_up_recording("placed_record_add");
}

void placed_record_close(bool remove) {
  stop_reading();
  bool recording = append_fd >= 0;
  if (recording) close(append_fd);
  append_fd = -1;
  if (!remove || record_path[0] == '\0') return;
  if (!DeleteFile(record_path) && errno != ENOENT) {
    log_message(0, "placed_record_close(): failed to remove %s (%s).", record_path, strerrordesc_np(errno));
  }
}
