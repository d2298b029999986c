#include "mirror/ratelimit.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "core/clock.h"
#include "core/platform.h"
#include "core/stop.h"

namespace {

long long system_now_ms() { return monotonic_ms(); }

int32_t system_minute_of_day() {
  time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_hour * 60 + local.tm_min;
}

void system_sleep_ms(long long ms) { usleep(static_cast<useconds_t>(ms * 1000)); }

// Credit is counted in thousandths of a byte, so that a refill of rate
// bytes per second over whole milliseconds is exact: rate per ms.
constexpr int64_t kCreditPerByte = 1000;

// Every field is guarded by bucket_lock.
struct Bucket {
  RateTable table;
  int64_t rate = 0;          // bytes per second in force, 0 for none
  int64_t credit = 0;        // thousandths of a byte, up to burst_credit()
  long long refilled_ms = 0;
  long long next_look_ms = 0;  // when the timetable is asked again
};
std::mutex bucket_lock;
Bucket bucket;

// Any step of the timetable caps: without one, takes skip the lock.
std::atomic<bool> capped{false};
// The rate of the bucket, for readers outside the lock.
std::atomic<int64_t> rate_word{0};
std::atomic<const RateClock*> rate_clock{&kSystemRateClock};

int64_t burst_credit(int64_t rate) { return rate * kRateBurstMs; }

void refill(long long now) {
  long long elapsed = now - bucket.refilled_ms;
  bucket.refilled_ms = now;
  if (elapsed <= 0 || bucket.rate == 0) return;
  // A longer idle time fills the bucket anyway; the bound keeps the
  // product small.
  if (elapsed > kRateBurstMs) elapsed = kRateBurstMs;
  int64_t full = burst_credit(bucket.rate);
  bucket.credit += bucket.rate * elapsed;
  if (bucket.credit > full) bucket.credit = full;
}

void change_rate(int64_t rate) {
  if (rate == bucket.rate) return;
  bool was_capped = bucket.rate != 0;
  bucket.rate = rate;
  rate_word.store(rate);
  int64_t full = burst_credit(rate);
  if (!was_capped) bucket.credit = 0;
  if (bucket.credit > full) bucket.credit = full;
}

// Brings the bucket to now: the credit the old rate earned, then the
// rate the timetable gives, when it is time to ask it.
void bring_to(long long now, const RateClock* c, bool look_now) {
  refill(now);
  if (!look_now && now < bucket.next_look_ms) return;
  bucket.next_look_ms = now + kRateTableLookMs;
  change_rate(rate_table_bytes_at(bucket.table, c->minute_of_day()));
}

size_t grain_of(size_t want, int64_t rate) {
  int64_t grain = rate / kRateGrainsPerBurst;
  if (grain > static_cast<int64_t>(kRateGrainBytes)) grain = kRateGrainBytes;
  if (grain < 1) grain = 1;
  return want < static_cast<size_t>(grain) ? want : static_cast<size_t>(grain);
}

// One attempt under the lock: the bytes granted, or 0 and *sleep_ms, the
// time until a grain's worth has come in (within one slice).
size_t try_take(size_t want, const RateClock* c, long long* sleep_ms) {
  std::lock_guard<std::mutex> hold(bucket_lock);
  bring_to(c->now_ms(), c, false);
  if (bucket.rate == 0) return want;
  int64_t needed = static_cast<int64_t>(grain_of(want, bucket.rate)) * kCreditPerByte;
  if (bucket.credit >= needed) {
    int64_t whole = bucket.credit / kCreditPerByte;
    size_t granted = whole < static_cast<int64_t>(want) ? static_cast<size_t>(whole) : want;
    bucket.credit -= static_cast<int64_t>(granted) * kCreditPerByte;
    return granted;
  }
  long long wait = (needed - bucket.credit + bucket.rate - 1) / bucket.rate;
  *sleep_ms = wait < 1 ? 1 : wait > kRateWaitSliceMs ? kRateWaitSliceMs : wait;
  return 0;
}

}  // namespace

const RateClock kSystemRateClock = {system_now_ms, system_minute_of_day, system_sleep_ms};

void ratelimit_use_clock(const RateClock* c) {
  rate_clock.store(c != nullptr ? c : &kSystemRateClock);
}

void ratelimit_configure(const RateTable& table) {
  const RateClock* c = rate_clock.load();
  std::lock_guard<std::mutex> hold(bucket_lock);
  bucket.table = table;
  bool any_cap = false;
  for (uint32_t i = 0; i < table.count; ++i) any_cap = any_cap || table.steps[i].kib_per_s != 0;
  bring_to(c->now_ms(), c, true);
  // Empty, so that a pass keeps to the cap from its start: the idle time
  // before it would otherwise come as a burst on top.
  bucket.credit = 0;
  capped.store(any_cap);
}

size_t ratelimit_take(size_t want, long long* waited_ms) {
  *waited_ms = 0;
  if (!capped.load(std::memory_order_relaxed)) return want;
  const RateClock* c = rate_clock.load();
  long long start = c->now_ms();
  for (;;) {
    if (stop_requested()) return 0;
    long long sleep_ms = 0;
    size_t granted = try_take(want, c, &sleep_ms);
    if (granted > 0) {
      *waited_ms = c->now_ms() - start;
      return granted;
    }
    c->sleep_ms(sleep_ms);
  }
}

void ratelimit_give_back(size_t unused) {
  if (unused == 0 || !capped.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(bucket_lock);
  if (bucket.rate == 0) return;
  int64_t full = burst_credit(bucket.rate);
  bucket.credit += static_cast<int64_t>(unused) * kCreditPerByte;
  if (bucket.credit > full) bucket.credit = full;
}

int64_t ratelimit_rate() { return rate_word.load(); }
