// The log lines for refused clients: those outside the allowed subnet, and
// those past their address's share of the sessions. A line for every
// refused connection would let anyone who can reach the port fill the log
// and rotate the operator's history away within minutes, so each address
// gets one line at its first refusal and then one summary a minute.

#include <mutex>

#include "core/clock.h"
#include "core/log.h"
#include "core/platform.h"
#include "lanserver/minihttp.h"

namespace {

// Addresses remembered at once. A new one that finds them all taken is
// counted with the other addresses, one line a minute for all of them,
// so that however many addresses take turns, no refusal is written
// alone once the table is full.
constexpr size_t kRefusalSlots = 256;
constexpr long long kRefusalSummaryMs = 60 * 1000;

enum class RefusalKind { kOutsideSubnet, kOverShare };

struct Refusal {
  IpAddress address;
  RefusalKind kind;
  long long since_ms;   // its first line or its last summary
  unsigned long count;  // refusals since then, not yet written
  bool used;
};

// Refusals of addresses that found the table full, by kind.
struct OtherRefusals {
  long long since_ms;   // the first of them since the last line
  unsigned long count;  // not yet written
};
constexpr size_t kRefusalKinds = 2;

// Guarded by refusals_lock: the listener writes them, and main writes out
// what is left at shutdown should the listener not end in time.
std::mutex refusals_lock;
Refusal refusals[kRefusalSlots];
OtherRefusals others[kRefusalKinds];
// No summary is due before this: read without the lock, so that a check
// at every turn of the listener costs no more than a load.
std::atomic<long long> next_due_ms{0};

const char* shown(const IpAddress& address, char out[kIpTextCapacity]) {
  ip_address_text(address, out);
  return out;
}

void log_first(const IpAddress& address, RefusalKind kind, unsigned long share) {
  char text[kIpTextCapacity];
  if (kind == RefusalKind::kOutsideSubnet) {
    log_message(0, "minihttp(): %s dropped.", shown(address, text));
  } else {
    log_message(0, "minihttp(): %s closed: it holds %lu sessions, the most one address may.",
                shown(address, text), share);
  }
}

void log_summary(const Refusal& r) {
  char text[kIpTextCapacity];
  if (r.kind == RefusalKind::kOutsideSubnet) {
    log_message(0, "minihttp(): %s dropped %lu more times.", shown(r.address, text), r.count);
  } else {
    log_message(0, "minihttp(): %s closed %lu more times over its share.",
                shown(r.address, text), r.count);
  }
}

void log_others(RefusalKind kind, unsigned long count) {
  if (kind == RefusalKind::kOutsideSubnet) {
    log_message(0, "minihttp(): %lu more connections from other addresses dropped.", count);
  } else {
    log_message(0, "minihttp(): %lu more connections from other addresses closed over their share.",
                count);
  }
}

// A free entry for a new address; nullptr when all are taken.
Refusal* take_slot() {
  for (Refusal& r : refusals) {
    if (!r.used) return &r;
  }
  return nullptr;
}

// Writes the other addresses' count once its minute is over.
void flush_others(long long now_ms, long long* next_due) {
  for (size_t kind = 0; kind < kRefusalKinds; ++kind) {
    OtherRefusals& o = others[kind];
    if (o.count == 0) continue;
    if (now_ms - o.since_ms >= kRefusalSummaryMs) {
      log_others(static_cast<RefusalKind>(kind), o.count);
      o.count = 0;
      continue;
    }
    if (o.since_ms + kRefusalSummaryMs < *next_due) *next_due = o.since_ms + kRefusalSummaryMs;
  }
}

// The summaries whose minute is over; refusals_lock is held.
void flush_due(long long now_ms) {
  if (now_ms < next_due_ms.load()) return;
  long long next_due = now_ms + kRefusalSummaryMs;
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
    if (r.since_ms + kRefusalSummaryMs < next_due) next_due = r.since_ms + kRefusalSummaryMs;
  }
  flush_others(now_ms, &next_due);
  next_due_ms.store(next_due);
}

void note(const IpAddress& address, RefusalKind kind, unsigned long share, long long now_ms) {
  std::lock_guard<std::mutex> hold(refusals_lock);
  flush_due(now_ms);
  for (Refusal& r : refusals) {
    if (r.used && ip_address_equal(r.address, address) && r.kind == kind) {
      ++r.count;
      return;
    }
  }
  if (now_ms + kRefusalSummaryMs < next_due_ms.load()) next_due_ms.store(now_ms + kRefusalSummaryMs);
  Refusal* r = take_slot();
  if (r == nullptr) {
    OtherRefusals& o = others[static_cast<size_t>(kind)];
    if (o.count++ == 0) o.since_ms = now_ms;
    return;
  }
  *r = {address, kind, now_ms, 0, true};
  log_first(address, kind, share);
}

}  // namespace

void flush_refusals(long long now_ms) {
  if (now_ms < next_due_ms.load()) return;
  std::lock_guard<std::mutex> hold(refusals_lock);
  flush_due(now_ms);
}

void flush_all_refusals() {
  std::lock_guard<std::mutex> hold(refusals_lock);
  long long now_ms = monotonic_ms();
  for (Refusal& r : refusals) {
    if (!r.used || r.count == 0) continue;
    log_summary(r);
    r.since_ms = now_ms;
    r.count = 0;
  }
  for (size_t kind = 0; kind < kRefusalKinds; ++kind) {
    if (others[kind].count == 0) continue;
    log_others(static_cast<RefusalKind>(kind), others[kind].count);
    others[kind].count = 0;
  }
}

void note_refusal(const IpAddress& address, long long now_ms) {
  note(address, RefusalKind::kOutsideSubnet, 0, now_ms);
}

void note_over_share(const IpAddress& address, unsigned long share, long long now_ms) {
  note(address, RefusalKind::kOverShare, share, now_ms);
}
