// The log lines for refused clients: those outside the allowed subnet, and
// those past their address's share of the sessions. A line for every
// refused connection would let anyone who can reach the port fill the log
// and rotate the operator's history away within minutes, so each address
// gets one line at its first refusal and then one summary a minute.

#include "core/log.h"
#include "core/platform.h"
#include "lanserver/minihttp.h"

namespace {

// Addresses remembered at once; a new one beyond them takes the place of
// the one seen first, whose count is written out before it goes.
constexpr size_t kRefusalSlots = 256;
constexpr long long kRefusalSummaryMs = 60 * 1000;

enum class RefusalKind { kOutsideSubnet, kOverShare };

struct Refusal {
  uint32_t address;
  RefusalKind kind;
  long long since_ms;   // its first line or its last summary
  unsigned long count;  // refusals since then, not yet written
  bool used;
};

// Only the listener thread reads or writes these.
Refusal refusals[kRefusalSlots];
long long next_due_ms = 0;  // no summary is due before this

const char* dotted(uint32_t address, char out[INET_ADDRSTRLEN]) {
  in_addr a{};
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN) == nullptr) out[0] = '\0';
  return out;
}

void log_first(uint32_t address, RefusalKind kind, unsigned long share) {
  char text[INET_ADDRSTRLEN];
  if (kind == RefusalKind::kOutsideSubnet) {
    log_message(0, "minihttp(): %s dropped.", dotted(address, text));
  } else {
    log_message(0, "minihttp(): %s closed: it holds %lu sessions, the most one address may.",
                dotted(address, text), share);
  }
}

void log_summary(const Refusal& r) {
  char text[INET_ADDRSTRLEN];
  if (r.kind == RefusalKind::kOutsideSubnet) {
    log_message(0, "minihttp(): %s dropped %lu more times.", dotted(r.address, text), r.count);
  } else {
    log_message(0, "minihttp(): %s closed %lu more times over its share.",
                dotted(r.address, text), r.count);
  }
}

// The entry for a new address: a free one, or the one seen first.
Refusal* take_slot() {
  Refusal* oldest = &refusals[0];
  for (Refusal& r : refusals) {
    if (!r.used) return &r;
    if (r.since_ms < oldest->since_ms) oldest = &r;
  }
  if (oldest->count > 0) log_summary(*oldest);
  return oldest;
}

}  // namespace

void flush_refusals(long long now_ms) {
  if (now_ms < next_due_ms) return;
  next_due_ms = now_ms + kRefusalSummaryMs;
  for (Refusal& r : refusals) {
    if (!r.used) continue;
    if (now_ms - r.since_ms >= kRefusalSummaryMs) {
      if (r.count == 0) {
        r.used = false;
        continue;
      }
      log_summary(r);
      r.since_ms = now_ms;
      r.count = 0;
    }
    if (r.since_ms + kRefusalSummaryMs < next_due_ms) next_due_ms = r.since_ms + kRefusalSummaryMs;
  }
}

namespace {

void note(uint32_t address, RefusalKind kind, unsigned long share, long long now_ms) {
  flush_refusals(now_ms);
  for (Refusal& r : refusals) {
    if (r.used && r.address == address && r.kind == kind) {
      ++r.count;
      return;
    }
  }
  Refusal* r = take_slot();
  *r = {address, kind, now_ms, 0, true};
  if (now_ms + kRefusalSummaryMs < next_due_ms) next_due_ms = now_ms + kRefusalSummaryMs;
  log_first(address, kind, share);
}

}  // namespace

void note_refusal(uint32_t address, long long now_ms) {
  note(address, RefusalKind::kOutsideSubnet, 0, now_ms);
}

void note_over_share(uint32_t address, unsigned long share, long long now_ms) {
  note(address, RefusalKind::kOverShare, share, now_ms);
}
