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

// The addresses of host (a dotted quad, an IPv6 literal in brackets, or a
// name), each with port; a name is looked up within kLookupLimitMs unless
// this pass found it before, and gives its IPv6 and IPv4 addresses in
// the resolver's order, the one that last worked in this pass first.
// False (logged) when there is none, or a stop request came.
bool addresses_find(const char* host, uint32_t port, PeerAddresses* out);

// The address of host that a connection was made to: tried first for the
// rest of the pass, so that an address that does not answer (a broken
// IPv6 route) costs one time-out, not one a file.
void addresses_prefer(const char* host, const PeerAddress& worked);

// "192.0.2.1:80", "[2001:db8::1]:8080".
constexpr size_t kAddressTextCapacity = 64;
void address_text(const PeerAddress& address, char* out, size_t capacity);

// Starts a pass: the names found so far are looked up again when next
// needed. Call while no download runs.
void addresses_forget();
