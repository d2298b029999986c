// Retries in the same pass: a download that failed for a cause that
// passes (a reset, a time-out, an overloaded server) is tried again after
// a wait that doubles from a second up to a minute, or what the server's
// Retry-After asks within that bound. The download client's conversation
// (mirror/httpget.cpp) runs the attempts and says how each one ended;
// this module decides whether another follows, says so, and waits.
#pragma once

#include <cstdint>

// How a failed attempt ended, as far as trying again goes.
enum class Failure {
  kFinal,    // an answer that will not change (404, a refused size, a full disk)
  kPassing,  // no connection, a reset or a close, a time-out, a cut body, 408/429/5xx
};

struct AttemptEnd {
  Failure failure = Failure::kFinal;
  long long retry_after_s = -1;  // what the answer asked; -1: nothing
};

// The answers worth asking again: a time-out, too many requests, and the
// server errors that say it is overloaded or behind a failing gateway.
bool is_passing_status(int code);

// The longest wait between two attempts, in seconds.
constexpr int kRetryWaitMax = 60;

// The wait before retry number attempt (1 first): 1 s doubled for each
// later one, or retry_after_s when the answer asked, both at most
// kRetryWaitMax.
int retry_wait_s(int attempt, long long retry_after_s);

// After failed attempt number attempt of url: true when another attempt
// follows, once the level-0 retry line is logged, the retry counted in the
// metrics and the wait over. False when the failure is final, the
// retries are spent, or a stop request came (which ends a wait at once).
bool retry_after_failure(const char* url, int attempt, const AttemptEnd& end);

// The length of a second of waiting; tests shorten it, the daemon never
// changes it.
extern int64_t retry_second_ms;
