#include "mirror/partial.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "mirror/placed.h"
#include "mirror/workfiles.h"

namespace {

constexpr char kPartialPrefix[] = "vestrel.partial-";
// The prefix and sixteen hex digits of the path's hash.
constexpr size_t kRecordNameCapacity = sizeof kPartialPrefix + 16;
// The first line; the number changes with the form of the lines.
constexpr char kRecordHeader[] = "vestrel partial 1";
// The last line: a record without it was cut short.
constexpr char kRecordEnd[] = "end\n";
constexpr size_t kRecordTextCapacity = 4096;
constexpr mode_t kRecordMode = 0660;

// Without a state directory no partial is kept, and nothing says so at
// every download: the pass's other records have said it.
bool record_path(char* out, const char* relative) {
  if (work_files_dir() == nullptr) return false;
  char name[kRecordNameCapacity];
  format_bounded(name, sizeof name, "%s%016" PRIx64, kPartialPrefix, text_hash(relative, strlen(relative)));
  return state_path(out, "httpget", name);
}

// The value of the line "{key} {value}" at *text into out; *text moves
// past the line. False when the line is another or does not fit.
bool take_line(const char** text, const char* key, char* out, size_t capacity) {
  size_t key_length = strlen(key);
  const char* line = *text;
  const char* end = strchr(line, '\n');
  if (end == nullptr || strncmp(line, key, key_length) != 0 || line[key_length] != ' ') return false;
  const char* value = line + key_length + 1;
  size_t size = static_cast<size_t>(end - value);
  if (size >= capacity) return false;
  memcpy(out, value, size);
  out[size] = '\0';
  *text = end + 1;
  return true;
}

bool take_number(const char** text, const char* key, int64_t* out) {
  char digits[24];
  if (!take_line(text, key, digits, sizeof digits) || digits[0] < '0' || digits[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(digits, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = value;
  return true;
}

bool parse_record(const char* text, PartialRecord* out) {
  size_t header_length = sizeof kRecordHeader - 1;
  if (strncmp(text, kRecordHeader, header_length) != 0 || text[header_length] != '\n') return false;
  const char* c = text + header_length + 1;
  bool taken = take_line(&c, "path", out->relative, sizeof out->relative) &&
               take_line(&c, "url", out->url, sizeof out->url) &&
               take_line(&c, "channel", out->channel, sizeof out->channel) &&
               take_line(&c, "name", out->name, sizeof out->name) &&
               take_line(&c, "validator", out->validator, sizeof out->validator) &&
               take_number(&c, "total", &out->total) && take_number(&c, "synced", &out->synced) &&
               take_line(&c, "boot", out->boot, sizeof out->boot);
  if (!taken || strcmp(c, kRecordEnd) != 0) return false;
  return out->validator[0] != '\0' && out->total > 0 && out->synced <= out->total;
}

// The record at path, read and parsed.
bool read_record(const char* path, PartialRecord* out) {
  char text[kRecordTextCapacity];
  long got = -1;
  return read_text_file(path, text, sizeof text, &got) == 0 && parse_record(text, out);
}

// temppath/{relative}, when a plain file is there.
bool partial_file_there(const char* relative) {
  char path[kPathCapacity];
  if (!format_bounded(path, sizeof path, "%s/%s", config.temppath, relative)) return false;
  normalize_path(path);
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void remove_record(const char* path) {
  if (DeleteFile(path) || errno == ENOENT) return;
  log_message(0, "httpget(): failed to remove %s (%s).", path, strerrordesc_np(errno));
}

// The record file at name in the state directory, as partial_sweep says.
void sweep_record(const char* dir, const char* name, const char* channel, bool (*listed)(const char* name)) {
  char path[kPathCapacity];
  if (!format_bounded(path, sizeof path, "%s/%s", dir, name)) return;
  normalize_path(path);
  PartialRecord record;
  bool sound = read_record(path, &record);
  if (sound && !partial_file_there(record.relative)) sound = false;
  bool unused = !sound;
  if (sound && strcmp(record.channel, channel) == 0) {
    unused = !listed(record.name);
  } else if (sound) {
    unused = !channel_in_force(record.channel, channel);
  }
  if (!unused) return;
  if (sound) sweep_download_path(record.relative);
  log_message(1, "httpget(): removed the partial download record %s.", path);
  remove_record(path);
}

}  // namespace

bool partial_load(const char* relative, PartialRecord* out) {
  char path[kPathCapacity];
  return record_path(path, relative) && read_record(path, out) && strcmp(out->relative, relative) == 0 &&
         partial_file_there(relative);
}

bool partial_save(const PartialRecord& record) {
  char path[kPathCapacity];
  char text[kRecordTextCapacity];
  if (!record_path(path, record.relative)) return false;
  bool formed = format_bounded(text, sizeof text,
                               "%s\npath %s\nurl %s\nchannel %s\nname %s\nvalidator %s\n"
                               "total %lld\nsynced %lld\nboot %s\n%s",
                               kRecordHeader, record.relative, record.url, record.channel, record.name,
                               record.validator, static_cast<long long>(record.total),
                               static_cast<long long>(record.synced), record.boot, kRecordEnd);
  if (!formed) return false;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kRecordMode);
  size_t size = strlen(text);
  bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
  int error = errno;
  if (fd >= 0) close(fd);
  if (!written) log_message(1, "httpget(): failed to write %s (%s).", path, strerrordesc_np(error));
  return written;
}

void partial_forget(const char* relative) {
  char path[kPathCapacity];
  if (record_path(path, relative)) remove_record(path);
}

bool partial_kept(const char* relative) {
  PartialRecord record;
  return partial_load(relative, &record);
}

void partial_sweep(const char* channel, bool (*listed)(const char* name)) {
  const char* state = work_files_dir();
  if (state == nullptr || !downloads_sweepable()) return;
  DIR* dir = opendir(state);
  if (dir == nullptr) return;
  size_t prefix_length = sizeof kPartialPrefix - 1;
  while (const dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, kPartialPrefix, prefix_length) == 0) sweep_record(state, entry->d_name, channel, listed);
  }
  closedir(dir);
}
