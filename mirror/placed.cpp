#include "mirror/placed.h"

#include <algorithm>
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
constexpr mode_t kRecordMode = 0660;
// The lines taken from a record: far more than an index of 16 MiB holds
// file sections of a common size (a few hundred bytes each). Lines past
// this bound are not used: their files are fetched again. Address space
// until a record fills it: 32 bytes a line.
constexpr size_t kRecordLinesMax = 512 * 1024;

struct Line {
  uint64_t section_hash;
  FileIdentity file;
};

char record_path[kPathCapacity];
int append_fd = -1;  // -1: nothing is recorded in this pass
LineReader reader;
// The earlier pass's lines, ordered by section hash: a file that a slow
// download placed after files listed behind it is found all the same.
Line lines[kRecordLinesMax];
size_t line_count = 0;

bool parse_line(const char* text, Line* out) {
  int used = -1;
  int fields = sscanf(text, "%16" SCNx64 " %" SCNu64 " %" SCNu64 " %" SCNu64 "%n", &out->section_hash,
                      &out->file.id, &out->file.length, &out->file.written, &used);
  return fields == 4 && used >= 0 && text[used] == '\0';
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

// Takes the lines of the record whose first line is header; false when
// there is no such record. A damaged line ends what is taken: what follows
// it is fetched again.
bool take_matching(const char* header) {
  line_count = 0;
  if (!line_reader_open(&reader, record_path)) return false;
  char text[kLineCapacity];
  bool matching = line_reader_next(&reader, text, sizeof text) && strlen(text) + 1 == strlen(header) &&
                  strncmp(text, header, strlen(text)) == 0;
  while (matching && line_count < kRecordLinesMax && line_reader_next(&reader, text, sizeof text) &&
         parse_line(text, &lines[line_count])) {
    ++line_count;
  }
  line_reader_close(&reader);
  std::sort(lines, lines + line_count,
            [](const Line& a, const Line& b) { return a.section_hash < b.section_hash; });
  return matching;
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
  if (!channel_file_path(record_path, ChannelFile::kPlaced, channel)) {
    record_path[0] = '\0';
    return;
  }
  char header[kLineCapacity];
  format_bounded(header, sizeof header, kHeaderFormat, static_cast<uint64_t>(length),
                 text_hash(index_text, length));
  if (take_matching(header)) {
    append_fd = open(record_path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (append_fd < 0) give_up_recording("placed_record_open");
    return;
  }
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
  const Line* first = std::lower_bound(
      lines, lines + line_count, section_hash,
      [](const Line& line, uint64_t hash) { return line.section_hash < hash; });
  FileIdentity now;
  if (first == lines + line_count || first->section_hash != section_hash || !file_identity(path, &now)) {
    return false;
  }
  // A file placed twice under the index (a restart fetched it again) has
  // a line for each time; the last placement's is the one in place.
  for (const Line* line = first; line < lines + line_count && line->section_hash == section_hash; ++line) {
    if (same_file(now, line->file)) return true;
  }
  return false;
}

void placed_record_add(uint64_t section_hash, const char* path) {
  FileIdentity placed;
  if (append_fd < 0 || !file_identity(path, &placed)) return;
  char line[kLineCapacity];
  format_bounded(line, sizeof line, kLineFormat, section_hash, placed.id, placed.length, placed.written);
  if (!write_text(append_fd, line)) give_up_recording("placed_record_add");
}

void placed_record_close(bool remove) {
  line_count = 0;
  if (append_fd >= 0) close(append_fd);
  append_fd = -1;
  if (!remove || record_path[0] == '\0') return;
  if (!DeleteFile(record_path) && errno != ENOENT) {
    log_message(0, "placed_record_close(): failed to remove %s (%s).", record_path, strerrordesc_np(errno));
  }
}
