#include "mirror/transport.h"

#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/stop.h"
#include "core/text.h"
#include "mirror/transport_tls.h"

namespace {

constexpr int64_t kMillisPerSecond = 1000;
// Every wait is made in slices of at most this, with a look at the stop
// state between them: a stop request ends a download within about this.
constexpr int kStopCheckMs = 250;

}  // namespace

ReadEnd transport_wait(int fd, short events, long long deadline_ms) {
  for (;;) {
    if (stop_requested()) return ReadEnd::kStopped;
    long long left = deadline_ms - monotonic_ms();
    int slice = left <= 0 ? 0 : left < kStopCheckMs ? static_cast<int>(left) : kStopCheckMs;
    short found = 0;
    int ready = sock_poll(fd, events, slice, &found);
    // A closed or failed connection counts as ready: the receive or the
    // check that follows reports it.
    if (ready > 0) {
      return (found & (events | POLLHUP | POLLERR)) != 0 ? ReadEnd::kDone : ReadEnd::kFailed;
    }
    if (ready < 0 && errno != EINTR) return ReadEnd::kFailed;
    if (ready == 0 && left <= slice) return ReadEnd::kTimedOut;
  }
}

namespace {

// The attempt is bounded like every other wait on the peer: the socket is
// non-blocking, so connect returns at once and the wait for the outcome
// takes at most timeout_s seconds. Blocking again afterwards.
bool connect_bounded(int sock, const PeerAddress& peer, int32_t timeout_s) {
  socklen_t length = peer.any.sa_family == AF_INET6 ? sizeof peer.v6 : sizeof peer.v4;
  if (sock_connect(sock, &peer.any, length) != 0) {
    if (errno != EINPROGRESS) {
      log_message(0, "httpget(): connect failed: %s.", strerrordesc_np(errno));
      return false;
    }
    ReadEnd end = transport_wait(sock, POLLOUT, transport_deadline(timeout_s));
    if (end != ReadEnd::kDone) {
      transport_log_end(end, "connection");
      return false;
    }
    int error = sock_pending_error(sock);
    if (error != 0) {
      log_message(0, "httpget(): connect failed: %s.", strerrordesc_np(error));
      return false;
    }
  }
  return sock_set_blocking(sock);
}

// A connection kept for a slot's next request, and where it goes.
struct Kept {
  Connection connection;
  char host[kHttpTextCapacity];
  uint32_t port;
};
Kept kept[kHttpSlots];

void close_kept(Kept* k) { transport_close(&k->connection); }

// A kept connection is fit for a request only while nothing waits on it:
// a readable socket, or bytes the encrypted link holds, mean the peer
// closed it or sent what nobody asked.
bool still_quiet(const Connection& connection) {
  if (connection.tls != nullptr && tls_buffered(&connection) > 0) return false;
  return sock_poll(connection.sock, POLLIN, 0) == 0;
}

}  // namespace

long long transport_deadline(int32_t timeout_s) {
  return monotonic_ms() + int64_t{timeout_s} * kMillisPerSecond;
}

// Each address in turn, until one takes the connection. The address used
// is traced; after a failed one it is a main event, since it says which
// of the host's addresses works.
ConnectEnd transport_connect(Connection* connection, const PeerAddresses& addresses,
                             int32_t timeout_s, size_t* used) {
  if (timeout_s < 0) {
    transport_log_end(ReadEnd::kTimedOut, "connection");
    return ConnectEnd::kFailed;
  }
  bool any_socket = false;
  for (size_t i = 0; i < addresses.count; ++i) {
    const PeerAddress& peer = addresses.entries[i];
    char shown[kAddressTextCapacity];
    address_text(peer, shown, sizeof shown);
    log_message(1, "httpget(): connecting to %s.", shown);
    connection->sock = sock_open(true, peer.any.sa_family);
    if (connection->sock < 0) continue;
    any_socket = true;
    if (connect_bounded(connection->sock, peer, timeout_s)) {
      log_message(i > 0 ? 0 : 1, "httpget(): connected to %s.", shown);
      *used = i;
      return ConnectEnd::kConnected;
    }
    transport_close(connection);
  }
  return any_socket || addresses.count == 0 ? ConnectEnd::kFailed : ConnectEnd::kNoSocket;
}

void transport_adopt(Connection* connection, int sock) { connection->sock = sock; }

bool transport_send(Connection* connection, const char* data, size_t size) {
  if (connection->tls != nullptr) return tls_send(connection, data, size);
  ssize_t sent = sock_send(connection->sock, data, size, MSG_NOSIGNAL);
  if (sent >= 0 && static_cast<size_t>(sent) != size) errno = EPIPE;
  return sent >= 0 && static_cast<size_t>(sent) == size;
}

ssize_t transport_receive(Connection* connection, void* buffer, size_t size, long long deadline_ms,
                          int flags, ReadEnd* end) {
  *end = ReadEnd::kFailed;
  if (stop_requested()) {
    *end = ReadEnd::kStopped;
    return -1;
  }
  if (connection->tls != nullptr) return tls_receive(connection, buffer, size, deadline_ms, flags, end);
  int fd = connection->sock;
  // Bytes already there need no wait: the wait would return at once.
  ssize_t got = sock_recv(fd, buffer, size, flags | MSG_DONTWAIT);
  if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
  *end = transport_wait(fd, POLLIN, deadline_ms);
  if (*end != ReadEnd::kDone) return -1;
  *end = ReadEnd::kFailed;
  return sock_recv(fd, buffer, size, flags);
}

void transport_close(Connection* connection) {
  if (connection->tls != nullptr) tls_end(connection);
  if (connection->sock >= 0) sock_close(connection->sock);
  connection->sock = -1;
}

void transport_log_end(ReadEnd end, const char* what) {
  switch (end) {
    case ReadEnd::kDone:
    case ReadEnd::kTooLong:
      return;
    case ReadEnd::kClosed:
      log_message(0, "httpget(): connection closed in the %s.", what);
      return;
    case ReadEnd::kTimedOut:
      log_message(0, "httpget(): timed out waiting for the %s.", what);
      return;
    case ReadEnd::kStopped:
      log_message(0, "httpget(): stopped.");
      return;
    case ReadEnd::kFailed:
      log_message(0, "httpget(): receiving the %s: %s.", what, strerrordesc_np(errno));
      return;
  }
}

void transport_keep(size_t slot, Connection* connection, const char* host, uint32_t port) {
  Kept* k = &kept[slot];
  close_kept(k);
  k->connection = *connection;
  copy_cut(k->host, sizeof k->host, host);
  k->port = port;
  *connection = Connection{};
}

bool transport_reuse(size_t slot, Connection* connection, const char* host, uint32_t port) {
  Kept* k = &kept[slot];
  if (k->connection.sock < 0) return false;
  if (k->port != port || strcmp(k->host, host) != 0 || !still_quiet(k->connection)) {
    close_kept(k);
    return false;
  }
  *connection = k->connection;
  k->connection = Connection{};
  return true;
}

void transport_drop_kept(size_t slot) { close_kept(&kept[slot]); }
