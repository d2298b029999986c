#include "core/rate_table.h"

#include <cstring>

#include "core/text.h"

namespace {

constexpr int64_t kBytesPerKib = 1024;
constexpr int64_t kKibPerMib = 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One rate, text[0, size): digits with an optional k (KiB/s, the unit
// anyway) or M (MiB/s) in either case, or "off". False past kRateKibMax.
bool parse_rate(const char* text, size_t size, int64_t* kib) {
  if (size == 3 && strncmp(text, "off", 3) == 0) {
    *kib = 0;
    return true;
  }
  int64_t scale = 1;
  char last = size > 0 ? text[size - 1] : '\0';
  if (last == 'k' || last == 'K') --size;
  if (last == 'm' || last == 'M') {
    scale = kKibPerMib;
    --size;
  }
  int64_t value = 0;
  if (!read_length(text, size, &value) || value > kRateKibMax / scale) return false;
  *kib = value * scale;
  return true;
}

// "HH:MM" at text: the minute of the day, or -1.
int32_t parse_time(const char* text, size_t size) {
  if (size != 5 || !is_digit(text[0]) || !is_digit(text[1]) || text[2] != ':' ||
      !is_digit(text[3]) || !is_digit(text[4]))
    return -1;
  int32_t hour = (text[0] - '0') * 10 + (text[1] - '0');
  int32_t minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return -1;
  return hour * 60 + minute;
}

// One blank-separated word of the value, "HH:MM,rate", appended to table.
bool parse_step(const char* word, size_t size, RateTable* table, char* why) {
  const char* comma = static_cast<const char*>(memchr(word, ',', size));
  int shown = static_cast<int>(size);
  if (comma == nullptr) {
    format_bounded(why, kRateWhyCapacity, "\"%.*s\" is not HH:MM,rate", shown, word);
    return false;
  }
  int32_t minute = parse_time(word, static_cast<size_t>(comma - word));
  if (minute < 0) {
    format_bounded(why, kRateWhyCapacity, "\"%.*s\" is not a time of day",
                   static_cast<int>(comma - word), word);
    return false;
  }
  const char* rate = comma + 1;
  size_t rate_size = size - static_cast<size_t>(rate - word);
  int64_t kib = 0;
  if (!parse_rate(rate, rate_size, &kib)) {
    format_bounded(why, kRateWhyCapacity, "\"%.*s\" is not a rate in KiB/s",
                   static_cast<int>(rate_size), rate);
    return false;
  }
  if (table->count > 0 && minute <= table->steps[table->count - 1].minute) {
    format_bounded(why, kRateWhyCapacity, "\"%.*s\" does not come after the step before it",
                   shown, word);
    return false;
  }
  if (table->count == kRateStepsMax) {
    format_bounded(why, kRateWhyCapacity, "more than %u steps",
                   static_cast<unsigned>(kRateStepsMax));
    return false;
  }
  table->steps[table->count++] = {minute, kib};
  return true;
}

}  // namespace

bool rate_table_parse(const char* value, RateTable* out, char why[kRateWhyCapacity]) {
  RateTable table;
  size_t length = strlen(value);
  while (length > 0 && is_blank(value[length - 1])) --length;
  if (length == 0) {
    format_bounded(why, kRateWhyCapacity, "no rate given");
    return false;
  }
  int64_t kib = 0;
  if (memchr(value, ':', length) == nullptr && memchr(value, ',', length) == nullptr) {
    if (!parse_rate(value, length, &kib)) {
      format_bounded(why, kRateWhyCapacity, "not a rate in KiB/s");
      return false;
    }
    if (kib != 0) table.steps[table.count++] = {0, kib};
    *out = table;
    return true;
  }
  size_t at = 0;
  while (at < length) {
    while (at < length && is_blank(value[at])) ++at;
    size_t end = at;
    while (end < length && !is_blank(value[end])) ++end;
    if (!parse_step(value + at, end - at, &table, why)) return false;
    at = end;
  }
  *out = table;
  return true;
}

int64_t rate_table_bytes_at(const RateTable& table, int32_t minute) {
  if (table.count == 0) return 0;
  const RateStep* in_force = &table.steps[table.count - 1];
  for (uint32_t i = 0; i < table.count && table.steps[i].minute <= minute; ++i)
    in_force = &table.steps[i];
  return in_force->kib_per_s * kBytesPerKib;
}

void rate_table_format(const RateTable& table, char* out, size_t capacity) {
  if (table.count == 1 && table.steps[0].minute == 0) {
    format_bounded(out, capacity, "%lld", static_cast<long long>(table.steps[0].kib_per_s));
    return;
  }
  out[0] = '\0';
  size_t used = 0;
  for (uint32_t i = 0; i < table.count && used < capacity; ++i) {
    const RateStep& step = table.steps[i];
    format_bounded(out + used, capacity - used, "%s%02d:%02d,%lld", i > 0 ? " " : "",
                   static_cast<int>(step.minute / 60), static_cast<int>(step.minute % 60),
                   static_cast<long long>(step.kib_per_s));
    used += strlen(out + used);
  }
}
