#include "core/status_record.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/durable.h"
#include "core/platform.h"
#include "core/text.h"

namespace {

constexpr char kHeader[] = "vestrel-status 1\n";
// A channel line: "channel", four numbers of at most 20 characters, their
// blanks, the label and its line feed.
constexpr size_t kChannelLineMax = sizeof "channel" + 4 * 21 + kLabelCapacity + 1;
// The header, the written line and the schedule (" HH:MM" per slot).
constexpr size_t kHeadMax = sizeof kHeader + sizeof "written " + 20 + sizeof "updateat" +
                            kUpdateSlots * 6 + 2;
constexpr size_t kRecordTextCapacity = kHeadMax + kMaxListedChannels * kChannelLineMax;
// A monitoring user reads it, as the metrics file.
constexpr mode_t kStatusMode = 0644;

char text[kRecordTextCapacity];

bool append(size_t* used, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool append(size_t* used, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool fit = vformat_bounded(text + *used, sizeof text - *used, format, args);
  va_end(args);
  if (fit) *used += strlen(text + *used);
  return fit;
}

// "HH:MM HH:MM ..." into the record's slots.
void take_slots(const char* list, StatusRecord* out) {
  out->slot_count = 0;
  const char* p = list;
  while (*p != '\0' && out->slot_count < kUpdateSlots) {
    while (*p == ' ') ++p;
    char* end = nullptr;
    long hour = strtol(p, &end, 10);
    if (end == p || *end != ':') return;
    const char* minute_text = end + 1;
    long minute = strtol(minute_text, &end, 10);
    if (end == minute_text || hour < 0 || hour > 23 || minute < 0 || minute > 59) return;
    out->slots[out->slot_count++] = {static_cast<uint8_t>(hour), static_cast<uint8_t>(minute)};
    p = end;
  }
}

// "<n> <n> <n> <0|1> <label>".
bool take_channel(char* line, StatusChannel* out) {
  long long numbers[4];
  char* p = line;
  for (long long& number : numbers) {
    char* end = nullptr;
    number = strtoll(p, &end, 10);
    if (end == p || *end != ' ' || number < 0) return false;
    p = end + 1;
  }
  if (strlen(p) == 0 || strlen(p) >= kLabelCapacity) return false;
  out->last_complete = numbers[0];
  out->files = static_cast<uint64_t>(numbers[1]);
  out->last_end = numbers[2];
  out->last_complete_flag = numbers[3] == 1;
  copy_cut(out->label, sizeof out->label, p);
  return true;
}

bool take_line(char* line, StatusRecord* out) {
  if (strncmp(line, "written ", 8) == 0) {
    out->written = strtoll(line + 8, nullptr, 10);
    return true;
  }
  if (strncmp(line, "updateat", 8) == 0) {
    take_slots(line + 8, out);
    return true;
  }
  if (strncmp(line, "channel ", 8) != 0) return true;  // a later version's line
  if (out->channel_count == kMaxListedChannels) return false;
  return take_channel(line + 8, &out->channels[out->channel_count++]);
}

}  // namespace

bool status_record_write(const char* path, const char* work_path, const StatusRecord& record) {
  size_t used = 0;
  bool fit = append(&used, "%swritten %lld\nupdateat", kHeader, record.written);
  for (size_t i = 0; fit && i < record.slot_count; ++i) {
    fit = append(&used, " %02u:%02u", record.slots[i].hour, record.slots[i].minute);
  }
  fit = fit && append(&used, "\n");
  for (size_t i = 0; fit && i < record.channel_count; ++i) {
    const StatusChannel& c = record.channels[i];
    fit = append(&used, "channel %lld %llu %lld %d %s\n", c.last_complete,
                 static_cast<unsigned long long>(c.files), c.last_end,
                 c.last_complete_flag ? 1 : 0, c.label);
  }
  if (!fit) {
    errno = EOVERFLOW;  // the sizes above hold every record the daemon makes
    return false;
  }
  return file_replace_synced(path, work_path, text, used, kStatusMode);
}

int status_record_read(const char* path, StatusRecord* out) {
  out->written = 0;
  out->slot_count = 0;
  out->channel_count = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t used = 0;
  ssize_t got = 0;
  while (used + 1 < sizeof text && (got = read(fd, text + used, sizeof text - 1 - used)) > 0) {
    used += static_cast<size_t>(got);
  }
  int error = got < 0 ? errno : 0;
  close(fd);
  if (error != 0) return error;
  text[used] = '\0';
  if (strncmp(text, kHeader, sizeof kHeader - 1) != 0) return EINVAL;
  char* line = text + sizeof kHeader - 1;
  while (*line != '\0') {
    char* newline = strchr(line, '\n');
    if (newline == nullptr) return EINVAL;  // cut short: not the daemon's whole record
    *newline = '\0';
    if (!take_line(line, out)) return EINVAL;
    line = newline + 1;
  }
  return 0;
}
