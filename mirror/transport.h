// The connection beneath the download client's HTTP conversation: connect
// over the peer's addresses with a bounded wait, send, receive with a
// deadline, close, and keep a connection for the next request of the same
// download slot. The conversation (mirror/httpget.cpp) sees only these
// calls, so that another kind of connection (an encrypted one, a tunnel
// through the proxy) joins here without touching it.
//
// Every wait is made in slices that look at the stop state: a stop
// request ends it within about a quarter of a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "core/config.h"
#include "core/platform.h"
#include "mirror/addresses.h"

// Downloads that may run at once, each in a slot of its own.
constexpr size_t kHttpSlots = kMaxConnections;

// How a wait for, or a read from, the peer ended.
enum class ReadEnd { kDone, kClosed, kTooLong, kTimedOut, kStopped, kFailed };

// An encrypted link over a connection (mirror/transport_tls.h).
struct TlsLink;

// One connection to the peer; sock is -1 when there is none. With tls
// set, every send and receive goes through the encrypted link.
struct Connection {
  int sock = -1;
  TlsLink* tls = nullptr;
};

enum class ConnectEnd {
  kConnected,
  kNoSocket,  // no socket could be made: nothing was attempted
  kFailed,    // logged
};

// Connects to the peer at the first of addresses that takes the
// connection, tried in their order, each attempt bounded by timeout_s
// seconds (a negative value fails at once); *used: the index of the one.
ConnectEnd transport_connect(Connection* connection, const PeerAddresses& addresses,
                             int32_t timeout_s, size_t* used);

// Takes sock, connected already, as the connection.
void transport_adopt(Connection* connection, int sock);

// Sends all of data in one call: true when every byte was taken, else
// false with errno set (EPIPE for a short send).
bool transport_send(Connection* connection, const char* data, size_t size);

// Receives with the receive flags of recv (kTransportPeek looks without
// taking). What has arrived is taken at once; otherwise it waits until
// data arrive or deadline_ms passes (a deadline already passed looks
// once). recv's result, or -1 with *end saying why the wait ended.
constexpr int kTransportPeek = MSG_PEEK;
ssize_t transport_receive(Connection* connection, void* buffer, size_t size, long long deadline_ms,
                          int flags, ReadEnd* end);

void transport_close(Connection* connection);

// Waits until fd is ready for events (POLLIN, POLLOUT), or the peer
// closed or failed, until deadline_ms, in slices that look at the stop
// state; a deadline already passed polls once.
ReadEnd transport_wait(int fd, short events, long long deadline_ms);

// The moment timeout_s seconds from now on the monotonic clock.
long long transport_deadline(int32_t timeout_s);

// The level-0 line that says why a wait or a read ended short; what names
// the part being read ("connection", "header", "body"). kTooLong is the
// caller's to say.
void transport_log_end(ReadEnd end, const char* what);

// Keeps an open connection to host:port for the next request of slot, and
// empties *connection; a connection kept before for the slot is closed.
// An encrypted connection is kept with its link.
void transport_keep(size_t slot, Connection* connection, const char* host, uint32_t port);

// The connection kept for slot when it goes to host:port and the peer has
// neither closed it nor sent anything unasked meanwhile: true, and it is
// the caller's. Otherwise false, and whatever was kept is closed.
bool transport_reuse(size_t slot, Connection* connection, const char* host, uint32_t port);

// Closes what is kept for slot.
void transport_drop_kept(size_t slot);
