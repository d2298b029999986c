// TLS over a connection already made (to the upstream, or through the
// proxy's tunnel to it): TLS 1.2 or later, the host named in the
// handshake, the server's chain verified against the system's trust store
// or, with cafile set, against that file's certificates alone, and its
// name checked against the host (a DNS name, or an IP address for a
// literal). Nothing turns the verification off. Revocation is not checked.
//
// On Linux the system's OpenSSL does the work, on Windows the system's
// Schannel; a Windows build without it refuses every start, so that
// nothing is fetched unverified.
// Every wait is bounded by the deadline given and ends within about a
// quarter of a second of a stop request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "mirror/transport.h"

enum class TlsEnd {
  kUp,
  kRefused,  // the certificate was refused: the same server would refuse again
  kFailed,   // the handshake failed, timed out or was stopped
};

// Starts TLS on connection for host:port (the host as in the URL, an IPv6
// literal in brackets), the handshake within timeout_s seconds. The
// download slot (below kHttpSlots) offers the session of its last
// connection to the same host and port, so that the server may resume it
// instead of a full handshake. Failures are logged at level 0 with url
// and the library's reason; the connection stays open for the caller to
// close.
TlsEnd tls_start(Connection* connection, size_t slot, const char* host, uint32_t port, int32_t timeout_s,
                 const char* url);

// What transport_send and transport_receive do on an encrypted connection.
bool tls_send(Connection* connection, const char* data, size_t size);
ssize_t tls_receive(Connection* connection, void* buffer, size_t size, long long deadline_ms,
                    int flags, ReadEnd* end);

// Ends the encrypted link (the socket stays for transport_close).
void tls_end(Connection* connection);

// Forgets every slot's session, as a pass ends with no connection open:
// the next pass may be hours away. On Windows this also releases each
// slot's Schannel credentials, which hold its sessions.
void tls_end_pass();

// Bytes the link has decrypted and not yet handed out.
size_t tls_buffered(const Connection* connection);

// True when this build speaks TLS; otherwise says at level 0 that url is
// not fetched, before any connection is made.
bool tls_available(const char* url);
