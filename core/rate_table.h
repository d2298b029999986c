// The ratelimit setting: one rate for the whole day, or a day's timetable
// of rates ("08:00,512 18:00,0": from 08:00 512 KiB/s, from 18:00 no cap).
// Read here once; the download rate cap (mirror/ratelimit.h) asks it
// which rate is in force.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/clock.h"

// Steps a timetable holds: one an hour is more than any admin writes, and
// the whole table stays a small fixed record.
constexpr size_t kRateStepsMax = 24;
// The highest rate taken, in KiB/s (1 TiB/s): its bytes per second times
// a thousand still fit 64 bits with room to spare.
constexpr int64_t kRateKibMax = int64_t{1} << 30;
// A reason the value was refused holds this many characters.
constexpr size_t kRateWhyCapacity = 96;

struct RateStep {
  int32_t minute;       // of the day, local time, 0 to 1439
  int64_t kib_per_s;    // 0: no cap from this minute on
};

// count 0: no cap at any time (the key absent, or 0).
struct RateTable {
  uint32_t count = 0;
  RateStep steps[kRateStepsMax];
};

// Reads a value: a rate alone ("512", "512k", "2M", "0", "off"), in KiB/s
// without a suffix, or steps "HH:MM,rate" separated by blanks, their times
// rising. True with *out filled; false with why saying what is wrong and
// *out untouched.
bool rate_table_parse(const char* value, RateTable* out, char why[kRateWhyCapacity]);

// The rate in bytes per second at minute of the day (0: no cap). Before
// the first step the last one holds, carried over from the day before.
int64_t rate_table_bytes_at(const RateTable& table, int32_t minute);

// Writes the table as the file would ("512", "08:00,512 18:00,0").
void rate_table_format(const RateTable& table, char* out, size_t capacity);
