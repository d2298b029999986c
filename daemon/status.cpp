/*
 * Judges how old each channel's last complete pass is and prints the result as a monitoring check.
 * run_status settles the options, finds the state directory, fills the shared record and only then
 * derives missing limits, since the default warning comes from the schedule kept in that record.
 * level_of rates each channel, the worst rating becomes the exit status, and the print functions
 * read the same record. Ages and limits are in seconds throughout; hours appear only in the
 * options and the printed text.
 */
#include "daemon/status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/config.h"
#include "core/platform.h"
#include "core/clock.h"
#include "core/status_record.h"
#include "core/text.h"

namespace {

constexpr long long kSecondsPerHour = 3600;
// Indexed by the kStatus values, so the order must match them.
constexpr const char* kLevelNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// Filled by status_record_read in run_status; the helpers that read it must not run before that.
StatusRecord record;

// A positive whole number of hours, in seconds: false for anything else.
bool read_hours(const char* text, long long* seconds) {
  int64_t hours = 0;
  // Zero is refused, which leaves 0 free to mean "not given" in run_status. The upper bound keeps
  // the product with 3600, and its double, well inside a long long.
  if (!read_length(text, strlen(text), &hours) || hours <= 0 || hours > INT32_MAX) return false;
  *seconds = hours * kSecondsPerHour;
  return true;
}

// The format must take exactly two strings; callers with less to say pass empty ones.
int unknown(const char* format, const char* a, const char* b) {
  printf("VESTREL UNKNOWN - ");
  printf(format, a, b);
  printf("\n");
  return kStatusUnknown;
}

// A limit is passed only when the age exceeds it: with a warning of 90000, an age of 90000 is
// still OK and 90001 is not. Critical is tested first, so it wins even when it is set below the
// warning.
int level_of(const StatusChannel& c, long long now, long long warning, long long critical) {
  if (c.last_complete == 0) return kStatusCritical;
  long long age = now - c.last_complete;
  if (age > critical) return kStatusCritical;
  if (age > warning) return kStatusWarning;
  return kStatusOk;
}

// A perfdata label: quoted when it holds a blank or "=", with no quote of
// its own inside.
void print_perf_label(const char* label) {
  bool quote = strpbrk(label, " =") != nullptr;
  if (quote) putchar('\'');
  for (const char* p = label; *p != '\0'; ++p) putchar(*p == '\'' ? '_' : *p);
  if (quote) putchar('\'');
}

void print_first_line(int level, size_t behind, long long now, long long warning,
                      long long critical) {
  printf("VESTREL %s - ", kLevelNames[level]);
  if (record.channel_count == 0) {
    printf("no channel in the state");
  } else if (behind == 0) {
    printf("%zu channel%s current", record.channel_count, record.channel_count == 1 ? "" : "s");
  } else {
    printf("%zu of %zu channels not current:", behind, record.channel_count);
    for (size_t i = 0; i < record.channel_count; ++i) {
      // Rated again with the same now and limits as in run_status, so the names listed agree with
      // the count behind.
      if (level_of(record.channels[i], now, warning, critical) != kStatusOk) {
        printf(" %s", record.channels[i].label);
      }
    }
  }
  printf(" |");
  for (size_t i = 0; i < record.channel_count; ++i) {
    const StatusChannel& c = record.channels[i];
    putchar(' ');
    print_perf_label(c.label);
    // U is the plugins' mark for a value that cannot be determined.
    if (c.last_complete == 0) {
      printf("_age=U;%lld;%lld;0", warning, critical);
    } else {
      printf("_age=%llds;%lld;%lld;0", now - c.last_complete, warning, critical);
    }
  }
  putchar('\n');
}

void print_channel(const StatusChannel& c, long long now) {
  if (c.last_complete == 0) {
    printf("%s: no complete pass\n", c.label);
    return;
  }
  time_t at = static_cast<time_t>(c.last_complete);
  struct tm local;
  char when[32] = "?";
  if (localtime_r(&at, &local) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  long long age = now - c.last_complete;
  // A pass stamped later than the present clock is shown as 0:00 h ago.
  if (age < 0) age = 0;
  // An age of 93784 s prints as 26:03, since hours are not folded into days.
  printf("%s: last complete pass %s, %lld:%02lld h ago, %llu files\n", c.label, when,
         age / kSecondsPerHour, age % kSecondsPerHour / 60,
         static_cast<unsigned long long>(c.files));
}

long long default_warning() {
  int minutes[kUpdateSlots];
  for (size_t i = 0; i < record.slot_count; ++i) {
    minutes[i] = record.slots[i].hour * 60 + record.slots[i].minute;
  }
  return status_default_warning(minutes, static_cast<int>(record.slot_count));
}

}  // namespace

long long status_default_warning(const int* minutes, int count) {
  // With no slot or one, the longest gap is a full day, giving 25 hours in all.
  int longest = kMinutesPerDay;
  if (count > 1) {
    longest = 0;
    // Each slot's gap to the next one after it, round the clock.
    for (int i = 0; i < count; ++i) {
      int gap = kMinutesPerDay;
      for (int j = 0; j < count; ++j) {
        // Adding a day before the remainder carries the gap past midnight. For 22:00 and 06:00
        // (1320 and 360) the gaps are 480 and 960 minutes, so the result is 960 * 60 + 3600 =
        // 61200 s, or 17 hours.
        int ahead = (minutes[j] - minutes[i] + kMinutesPerDay) % kMinutesPerDay;
        // Zero is the slot itself or a duplicate of it; if all slots are equal, the gap stays a
        // full day.
        if (ahead > 0 && ahead < gap) gap = ahead;
      }
      if (gap > longest) longest = gap;
    }
  }
  return static_cast<long long>(longest) * 60 + kSecondsPerHour;
}

int run_status(const StatusOptions& options) {
  long long warning = 0;
  long long critical = 0;
  if (options.warning != nullptr && !read_hours(options.warning, &warning)) {
    return unknown("--warning takes a whole number of hours, not \"%s\"%s", options.warning, "");
  }
  if (options.critical != nullptr && !read_hours(options.critical, &critical)) {
    return unknown("--critical takes a whole number of hours, not \"%s\"%s", options.critical, "");
  }
  const char* dir = options.statepath;
  if (dir == nullptr) {
    // An unreadable configuration (it holds the upstream password) leaves
    // statepath at its default.
    config_reset();
    config_load();
    dir = config_state_dir();
  }
  char path[kPathCapacity];
  if (dir == nullptr || !format_bounded(path, sizeof path, "%s/vestrel.status", dir)) {
    return unknown("no state directory to read%s%s", "", "");
  }
  int error = status_record_read(path, &record);
  // A missing record counts as CRITICAL, while one that cannot be read is UNKNOWN, as it tells
  // nothing about the mirror.
  if (error == ENOENT) {
    printf("VESTREL CRITICAL - no state yet: %s does not exist\n", path);
    return kStatusCritical;
  }
  if (error != 0) {
    return unknown("cannot read %s (%s)", path,
                   error == EINVAL ? "not a status record" : strerrordesc_np(error));
  }
  if (warning == 0) warning = default_warning();
  // Doubles whichever warning is in force: --warning 10 alone gives a critical limit of 20 hours.
  if (critical == 0) critical = 2 * warning;
  long long now = static_cast<long long>(time(nullptr));
  // Without channels the loop below rates nothing, so the level has to start at CRITICAL.
  int level = record.channel_count == 0 ? kStatusCritical : kStatusOk;
  size_t behind = 0;
  for (size_t i = 0; i < record.channel_count; ++i) {
    int channel_level = level_of(record.channels[i], now, warning, critical);
    if (channel_level != kStatusOk) ++behind;
    // The levels rise with severity, so the largest is the worst.
    if (channel_level > level) level = channel_level;
  }
  print_first_line(level, behind, now, warning, critical);
  for (size_t i = 0; i < record.channel_count; ++i) print_channel(record.channels[i], now);
  return level;
}
