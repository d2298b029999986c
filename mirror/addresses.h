// The addresses of the peer the download client connects to (the
// upstream, or the proxy in front of it): a literal address as written,
// or the answer of a name lookup that is made once a pass and bounded in
// time, so that neither a far resolver nor a stop request is waited for
// without end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/platform.h"

// The client's texts (the URL, a host cut from it, the proxy setting, the
// request) hold 510 characters.
constexpr size_t kHttpTextMax = 510;
constexpr size_t kHttpTextCapacity = kHttpTextMax + 1;

// The name lookup has its own bound: a resolver that does not answer
// within it fails the download (glibc's own gives up after 2 x 5 s per
// name server).
constexpr int64_t kLookupLimitMs = 30 * 1000;

// The most addresses of one name that are kept and tried.
constexpr size_t kPeerAddressesMax = 8;

// One address with its port, of either family.
union PeerAddress {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

struct PeerAddresses {
  size_t count;
  PeerAddress entries[kPeerAddressesMax];
};

// The addresses of host (a dotted quad, or a name), each with port; a
// name is looked up within kLookupLimitMs unless this pass found it
// before. False (logged) when there is none, or a stop request came.
bool addresses_find(const char* host, uint32_t port, PeerAddresses* out);

// Starts a pass: the names found so far are looked up again when next
// needed. Call while no download runs.
void addresses_forget();
