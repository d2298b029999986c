#include "mirror/addresses.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/stop.h"
#include "core/text.h"

namespace {

// A running name lookup is looked at this often: an answer from the
// local hosts file or a near resolver is taken after a moment, not after
// a whole slice.
constexpr useconds_t kLookupPollUs = 25 * 1000;

// The name lookup runs in a thread of its own, so that the download can
// give up on a resolver that does not answer, or leave for a stop
// request; the thread ends by itself once the resolver answers. One
// lookup at a time: a lookup that a download gave up on is waited for by
// the next one, within that one's own bound.
constexpr int kLookupIdle = 0;
constexpr int kLookupRunning = 1;
constexpr int kLookupDone = 2;

struct Lookup {
  // kLookupRunning: the thread owns name and found; otherwise the
  // download that started it does. Stored with release, read with acquire.
  std::atomic<int> state{kLookupIdle};
  char name[kHttpTextCapacity];
  PeerAddresses found;
};
Lookup lookup;

// The addresses of the answer, IPv6 and IPv4, in the resolver's order of
// preference.
void take_answer(const addrinfo* answer, PeerAddresses* out) {
  out->count = 0;
  for (const addrinfo* a = answer; a != nullptr && out->count < kPeerAddressesMax; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      memcpy(&out->entries[out->count++].v4, a->ai_addr, sizeof(sockaddr_in));
    } else if (a->ai_family == AF_INET6) {
      memcpy(&out->entries[out->count++].v6, a->ai_addr, sizeof(sockaddr_in6));
    }
  }
}

void* run_lookup(void*) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  lookup.found.count = 0;
  if (getaddrinfo(lookup.name, nullptr, &hints, &answer) == 0) take_answer(answer, &lookup.found);
  if (answer != nullptr) freeaddrinfo(answer);
  lookup.state.store(kLookupDone, std::memory_order_release);
  return nullptr;
}

// Waits in stop-aware slices until no lookup runs; false when the stop
// request or deadline_ms came first.
bool lookup_finished(long long deadline_ms) {
  while (lookup.state.load(std::memory_order_acquire) == kLookupRunning) {
    if (stop_requested() || monotonic_ms() >= deadline_ms) return false;
    usleep(kLookupPollUs);
  }
  return true;
}

bool start_lookup(const char* name) {
  copy_cut(lookup.name, sizeof lookup.name, name);
  lookup.state.store(kLookupRunning, std::memory_order_release);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run_lookup, nullptr) != 0) {
    lookup.state.store(kLookupIdle, std::memory_order_release);
    return false;
  }
  pthread_detach(thread);
  return true;
}

// The peer's addresses as this pass found them: the upstream's (or the
// proxy's) name is looked up once per pass, not once per file, which over
// a far link would cost a round trip each. Guarded by found_peer_lock.
std::mutex found_peer_lock;
char found_peer_name[kHttpTextCapacity];
PeerAddresses found_peer_addresses;
bool found_peer = false;

// One download at a time runs the lookup above: the others wait for its
// answer, which they then find here.
std::mutex lookup_turn;

bool found_before(const char* name, PeerAddresses* out) {
  std::lock_guard<std::mutex> hold(found_peer_lock);
  if (!found_peer || strcmp(found_peer_name, name) != 0) return false;
  *out = found_peer_addresses;
  return true;
}

void remember_peer(const char* name, const PeerAddresses& found) {
  std::lock_guard<std::mutex> hold(found_peer_lock);
  copy_cut(found_peer_name, sizeof found_peer_name, name);
  found_peer_addresses = found;
  found_peer = true;
}

// Waits in stop-aware slices for the lookup's turn; false when the stop
// request or deadline_ms came first.
bool take_lookup_turn(long long deadline_ms) {
  while (!lookup_turn.try_lock()) {
    if (stop_requested() || monotonic_ms() >= deadline_ms) return false;
    usleep(kLookupPollUs);
  }
  return true;
}

// The lookup itself, in this download's turn.
bool look_up(const char* name, PeerAddresses* out, long long deadline) {
  bool found = lookup_finished(deadline) && start_lookup(name) && lookup_finished(deadline) &&
               lookup.found.count > 0;
  if (found) *out = lookup.found;
  if (lookup.state.load(std::memory_order_acquire) == kLookupDone) {
    lookup.state.store(kLookupIdle, std::memory_order_release);
  }
  if (found) remember_peer(name, *out);
  return found;
}

// An IPv6 literal in its brackets, "[2001:db8::1]"; false for any other text.
bool read_ipv6_literal(const char* name, in6_addr* out) {
  size_t length = strlen(name);
  if (length < 2 || name[0] != '[' || name[length - 1] != ']') return false;
  char inner[kHttpTextCapacity];
  format_bounded(inner, sizeof inner, "%.*s", static_cast<int>(length - 2), name + 1);
  return inet_pton(AF_INET6, inner, out) == 1;
}

// A literal address needs no lookup.
bool read_literal(const char* name, PeerAddresses* out) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_aton(name, &v4) != 0) {
    out->entries[0].v4 = sockaddr_in{};
    out->entries[0].v4.sin_family = AF_INET;
    out->entries[0].v4.sin_addr = v4;
  } else if (read_ipv6_literal(name, &v6)) {
    out->entries[0].v6 = sockaddr_in6{};
    out->entries[0].v6.sin6_family = AF_INET6;
    out->entries[0].v6.sin6_addr = v6;
  } else {
    return false;
  }
  out->count = 1;
  return true;
}

bool same_address(const PeerAddress& a, const PeerAddress& b) {
  if (a.any.sa_family != b.any.sa_family) return false;
  if (a.any.sa_family == AF_INET6) {
    return memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof a.v6.sin6_addr) == 0;
  }
  return a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
}

// A name found earlier in the pass is not looked up again.
bool resolve(const char* name, PeerAddresses* out) {
  if (read_literal(name, out) || found_before(name, out)) return true;
  long long deadline = monotonic_ms() + kLookupLimitMs;
  bool found = false;
  if (take_lookup_turn(deadline)) {
    // Another download may have found it while this one waited.
    found = found_before(name, out) || look_up(name, out, deadline);
    lookup_turn.unlock();
  }
  if (found) return true;
  if (stop_requested()) {
    log_message(0, "httpget(): stopped.");
  } else {
    log_message(0, "httpget(): no address for %s.", name);
  }
  return false;
}

}  // namespace

// The lookup's answers carry no port; the port is the URL's or the
// proxy setting's.
bool addresses_find(const char* host, uint32_t port, PeerAddresses* out) {
  out->count = 0;
  if (!resolve(host, out)) return false;
  uint16_t network_port = htons(static_cast<uint16_t>(port));
  for (size_t i = 0; i < out->count; ++i) {
    if (out->entries[i].any.sa_family == AF_INET6) {
      out->entries[i].v6.sin6_port = network_port;
    } else {
      out->entries[i].v4.sin_port = network_port;
    }
  }
  return true;
}

void addresses_prefer(const char* host, const PeerAddress& worked) {
  std::lock_guard<std::mutex> hold(found_peer_lock);
  if (!found_peer || strcmp(found_peer_name, host) != 0) return;
  PeerAddress* entries = found_peer_addresses.entries;
  for (size_t i = 1; i < found_peer_addresses.count; ++i) {
    if (!same_address(entries[i], worked)) continue;
    PeerAddress first = entries[i];
    memmove(&entries[1], &entries[0], i * sizeof entries[0]);
    entries[0] = first;
    return;
  }
}

void address_text(const PeerAddress& address, char* out, size_t capacity) {
  char shown[INET6_ADDRSTRLEN] = "";
  if (address.any.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &address.v6.sin6_addr, shown, sizeof shown);
    format_bounded(out, capacity, "[%s]:%u", shown, static_cast<unsigned>(ntohs(address.v6.sin6_port)));
  } else {
    inet_ntop(AF_INET, &address.v4.sin_addr, shown, sizeof shown);
    format_bounded(out, capacity, "%s:%u", shown, static_cast<unsigned>(ntohs(address.v4.sin_port)));
  }
}

void addresses_forget() {
  std::lock_guard<std::mutex> hold(found_peer_lock);
  found_peer = false;
}
