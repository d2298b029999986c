// The cap on the download rate: one token bucket for every download slot
// of the pass together, the index included, however many `connections`
// run. The bucket starts each pass empty, fills from the clock at the
// rate in force and holds about one second's worth: the most that may
// arrive in a burst, after the pass spent a while elsewhere. Each
// receive of a body takes what it may read from it, waiting while it is
// empty. Without a cap a take costs one atomic load.
//
// The rate follows the ratelimit timetable (core/rate_table.h): it is
// looked up as the pass starts and again every second while downloads
// take, so a boundary passed during a pass reaches the running downloads
// within a second. A wait looks at the stop state every tenth of a
// second.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/rate_table.h"

// The clock the bucket runs on: the monotonic milliseconds, the local
// minute of the day the timetable is read at, and a sleep. Tests give it
// a fake one.
struct RateClock {
  long long (*now_ms)();
  int32_t (*minute_of_day)();
  void (*sleep_ms)(long long ms);
};
extern const RateClock kSystemRateClock;

// Uses clock (nullptr: kSystemRateClock). Call while nobody takes.
void ratelimit_use_clock(const RateClock* clock);

// The bucket holds this long's worth of the rate: the burst.
constexpr long long kRateBurstMs = 1000;
// The longest sleep between two looks at the stop state and the rate.
constexpr long long kRateWaitSliceMs = 100;
// How often the timetable is asked for the rate in force.
constexpr long long kRateTableLookMs = 1000;
// A take under a cap waits until it can have this much, so that a slow
// cap does not cost a receive per byte: the smallest of this, a quarter
// of the burst, and what was asked.
constexpr size_t kRateGrainBytes = 16 * 1024;
constexpr int64_t kRateGrainsPerBurst = 4;

// Sets the timetable in force from now, with the bucket empty; the pass
// calls it as it starts, once the configuration has been read. A cap
// that the timetable changes keeps what the bucket holds, up to its own
// burst; a cap that follows none starts empty too.
void ratelimit_configure(const RateTable& table);

// Before a receive of up to want (at least 1) bytes: how many it may
// receive now, taken from the bucket, after waiting for them if need be;
// *waited_ms: how long it waited. 0 when a stop request ended the wait.
size_t ratelimit_take(size_t want, long long* waited_ms);

// After the receive: what was taken but not received goes back.
void ratelimit_give_back(size_t unused);

// The rate in force in bytes per second, 0 for none, as of the last take.
int64_t ratelimit_rate();
