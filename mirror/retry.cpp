/*
 * Decides on the calling thread whether a failed download gets another attempt, and blocks there
 * until it is due. The cheap checks come first; only then is the wait worked out, logged, counted
 * and slept through in slices.
 */
#include "mirror/retry.h"

#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/stop.h"

int64_t retry_second_ms = 1000;

namespace {

// A wait looks at the stop state this often.
constexpr int64_t kStopCheckMs = 100;

// False when a stop request ended the wait.
bool wait_unless_stopped(int64_t wait_ms) {
  // A fixed end on the monotonic clock keeps slices that oversleep from adding up.
  long long end = monotonic_ms() + wait_ms;
  for (;;) {
    if (stop_requested()) return false;
    long long left = end - monotonic_ms();
    if (left <= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(left < kStopCheckMs ? left : kStopCheckMs));
  }
}

}  // namespace

bool is_passing_status(int code) {
  return code == 408 || code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
}

int retry_wait_s(int attempt, long long retry_after_s) {
  if (retry_after_s >= 0) return retry_after_s < kRetryWaitMax ? static_cast<int>(retry_after_s) : kRetryWaitMax;
  long long wait = 1;
  // Attempt 6 gives 32 s; attempt 7 reaches 64, cut to 60 below. Stopping there also keeps a large
  // attempt from overflowing wait.
  for (int i = 1; i < attempt && wait < kRetryWaitMax; ++i) wait *= 2;
  return wait < kRetryWaitMax ? static_cast<int>(wait) : kRetryWaitMax;
}

bool retry_after_failure(const char* url, int attempt, const AttemptEnd& end) {
  // With retries at 3, failures 1 to 3 are retried and the fourth is not.
  if (end.failure != Failure::kPassing || attempt > config.retries || stop_requested()) {
    return false;
  }
  int wait = retry_wait_s(attempt, end.retry_after_s);
  log_message(0, "%s: retry %d of %d in %d s.", url, attempt, static_cast<int>(config.retries), wait);
  metrics_download_retried();
  return wait_unless_stopped(wait * retry_second_ms);
}
