// TLS on Linux: the system's OpenSSL over a non-blocking socket, every
// wait made by transport_wait so that the deadline and the stop request
// hold for the handshake as for any read.
#ifndef _WIN32

#include "mirror/transport_tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"

namespace {

// One context for every connection while cafile stays the same: it holds
// the trust store, read once rather than for every download. A reload
// that names another file gets a new one; connections made with the old
// one keep it alive through their own reference.
std::mutex context_lock;
SSL_CTX* context = nullptr;            // guarded by context_lock
char context_cafile[kSettingCapacity];  // guarded by context_lock
// The reason the last context could not be made, for every refused start.
char context_problem[kLogMessageMax];   // guarded by context_lock

// Each slot's last session, offered to its next connection to the same
// host and port. Only the slot's own thread touches its record (the
// library stores a new session from within that thread's reads); a
// session of an older context (another cafile) is never offered.
struct SlotSession {
  SSL_SESSION* session = nullptr;
  char host[kHttpTextCapacity];
  uint32_t port = 0;
  unsigned generation = 0;
};
SlotSession sessions[kHttpSlots];
// Bumped with every new context, under context_lock.
std::atomic<unsigned> context_generation{0};
// Where the library finds the slot record of a connection.
int slot_index = -1;

void forget_session(SlotSession* record) {
  SSL_SESSION_free(record->session);
  record->session = nullptr;
}

// The library hands over a session the server offered for resumption,
// after a handshake that verified the server; it stays the slot's.
int keep_session(SSL* ssl, SSL_SESSION* session) {
  auto* record = static_cast<SlotSession*>(SSL_get_ex_data(ssl, slot_index));
  if (record == nullptr) return 0;
  forget_session(record);
  record->session = session;
  return 1;
}

// The slot's session for host:port, if it has one from this context.
void offer_session(SSL* ssl, SlotSession* record, const char* host, uint32_t port) {
  bool same = record->session != nullptr && record->port == port && strcmp(record->host, host) == 0 &&
              record->generation == context_generation.load();
  if (!same) {
    forget_session(record);
    copy_cut(record->host, sizeof record->host, host);
    record->port = port;
    record->generation = context_generation.load();
    return;
  }
  SSL_set_session(ssl, record->session);
}

// A TlsLink is the library's SSL object under the seam's own name.
SSL* ssl_of(const Connection* connection) { return reinterpret_cast<SSL*>(connection->tls); }

// The library's reason for the failure at the front of this thread's
// error queue, or the system's when the library has none.
const char* library_reason() {
  unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  if (reason != nullptr) return reason;
  return errno != 0 ? strerrordesc_np(errno) : "connection closed by the server";
}

bool load_trust(SSL_CTX* ctx, const char* cafile) {
  if (cafile[0] == '\0') return SSL_CTX_set_default_verify_paths(ctx) == 1;
  return SSL_CTX_load_verify_locations(ctx, cafile, nullptr) == 1;
}

SSL_CTX* make_context(const char* cafile) {
  ERR_clear_error();
  errno = 0;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  bool made = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              load_trust(ctx, cafile);
  if (!made) {
    format_bounded(context_problem, sizeof context_problem, "%s: %s",
                   cafile[0] != '\0' ? cafile : "the system's trust store", library_reason());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Sessions are kept by slot here, not in the library's own cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, keep_session);
  // An answer's end is known from its Content-Length, so a server that
  // closes without the closing alert loses nothing, and a body cut short
  // is caught by its length.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

// A new SSL object from the context for the cafile in force.
SSL* new_ssl() {
  std::lock_guard<std::mutex> hold(context_lock);
  if (context == nullptr || strcmp(context_cafile, config.cafile) != 0) {
    SSL_CTX_free(context);
    copy_cut(context_cafile, sizeof context_cafile, config.cafile);
    if (slot_index < 0) slot_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    context = make_context(config.cafile);
    context_generation.fetch_add(1);
  }
  return context != nullptr ? SSL_new(context) : nullptr;
}

// The host without an IPv6 literal's brackets.
void bare_host(const char* host, char out[kHttpTextCapacity]) {
  size_t length = strlen(host);
  if (host[0] == '[' && length >= 2 && host[length - 1] == ']') {
    copy_cut(out, kHttpTextCapacity, host + 1);
    out[length - 2] = '\0';
    return;
  }
  copy_cut(out, kHttpTextCapacity, host);
}

bool is_ip_literal(const char* bare) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, bare, address) == 1 || inet_pton(AF_INET6, bare, address) == 1;
}

// The name the certificate must carry, and the name the server is told:
// an address literal is matched against the IP addresses of the
// certificate and is not named in the handshake, which carries DNS names
// only.
bool expect_name(SSL* ssl, const char* host) {
  char bare[kHttpTextCapacity];
  bare_host(host, bare);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip_literal(bare)) return X509_VERIFY_PARAM_set1_ip_asc(param, bare) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, bare, 0) == 1 && SSL_set_tlsext_host_name(ssl, bare) == 1;
}

bool set_nonblocking(int sock) {
  int flags = fcntl(sock, F_GETFL);
  return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What the library wants before the call can go on: the socket readable
// or writable. False for an error that no wait mends.
bool wants_wait(SSL* ssl, int result, short* events) {
  int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_WANT_READ) *events = POLLIN;
  else if (error == SSL_ERROR_WANT_WRITE) *events = POLLOUT;
  else return false;
  return true;
}

// Why the handshake failed, said once at level 0 with the URL.
TlsEnd report_handshake(SSL* ssl, ReadEnd waited, const char* url) {
  if (waited == ReadEnd::kTimedOut) {
    log_message(0, "httpget(%s): timed out in the TLS handshake.", url);
    return TlsEnd::kFailed;
  }
  if (waited == ReadEnd::kStopped) {
    log_message(0, "httpget(): stopped.");
    return TlsEnd::kFailed;
  }
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    log_message(0, "httpget(%s): certificate refused: %s.", url, X509_verify_cert_error_string(verified));
    return TlsEnd::kRefused;
  }
  log_message(0, "httpget(%s): TLS handshake failed: %s.", url, library_reason());
  return TlsEnd::kFailed;
}

}  // namespace

bool tls_available(const char*) { return true; }

TlsEnd tls_start(Connection* connection, size_t slot, const char* host, uint32_t port, int32_t timeout_s,
                 const char* url) {
  SSL* ssl = new_ssl();
  if (ssl == nullptr) {
    std::lock_guard<std::mutex> hold(context_lock);
    log_message(0, "httpget(%s): no TLS: %s.", url, context_problem);
    return TlsEnd::kRefused;
  }
  connection->tls = reinterpret_cast<TlsLink*>(ssl);
  SlotSession* record = &sessions[slot];
  SSL_set_ex_data(ssl, slot_index, record);
  offer_session(ssl, record, host, port);
  if (!expect_name(ssl, host) || SSL_set_fd(ssl, connection->sock) != 1 ||
      !set_nonblocking(connection->sock)) {
    log_message(0, "httpget(%s): TLS set-up failed: %s.", url, library_reason());
    return TlsEnd::kFailed;
  }
  long long deadline = transport_deadline(timeout_s);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int result = SSL_connect(ssl);
    if (result == 1) break;
    short events = 0;
    ReadEnd waited = wants_wait(ssl, result, &events) ? transport_wait(connection->sock, events, deadline)
                                                      : ReadEnd::kFailed;
    if (waited != ReadEnd::kDone) {
      // A session that led to a failed handshake is not offered again.
      forget_session(record);
      return report_handshake(ssl, waited, url);
    }
  }
  log_message(1, "httpget(): %s with %s%s.", SSL_get_version(ssl), SSL_get_cipher_name(ssl),
              SSL_session_reused(ssl) == 1 ? ", session resumed" : "");
  return TlsEnd::kUp;
}

bool tls_send(Connection* connection, const char* data, size_t size) {
  SSL* ssl = ssl_of(connection);
  long long deadline = transport_deadline(config.httptimeout);
  while (size > 0) {
    ERR_clear_error();
    size_t written = 0;
    int result = SSL_write_ex(ssl, data, size, &written);
    if (result == 1) {
      data += written;
      size -= written;
      continue;
    }
    short events = 0;
    if (!wants_wait(ssl, result, &events)) {
      if (errno == 0) errno = EPIPE;
      return false;
    }
    ReadEnd waited = transport_wait(connection->sock, events, deadline);
    if (waited != ReadEnd::kDone) {
      errno = waited == ReadEnd::kTimedOut ? ETIMEDOUT : waited == ReadEnd::kStopped ? EINTR : EPIPE;
      return false;
    }
  }
  return true;
}

ssize_t tls_receive(Connection* connection, void* buffer, size_t size, long long deadline_ms,
                    int flags, ReadEnd* end) {
  SSL* ssl = ssl_of(connection);
  bool peek = (flags & kTransportPeek) != 0;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int result = peek ? SSL_peek_ex(ssl, buffer, size, &got) : SSL_read_ex(ssl, buffer, size, &got);
    if (result == 1) return static_cast<ssize_t>(got);
    int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    short events = 0;
    if (!wants_wait(ssl, result, &events)) {
      *end = ReadEnd::kFailed;
      if (errno == 0) errno = EPROTO;
      return -1;
    }
    *end = transport_wait(connection->sock, events, deadline_ms);
    if (*end != ReadEnd::kDone) return -1;
  }
}

size_t tls_buffered(const Connection* connection) {
  return static_cast<size_t>(SSL_pending(ssl_of(connection)));
}

void tls_end_pass() {
  for (SlotSession& record : sessions) forget_session(&record);
}

void tls_end(Connection* connection) {
  SSL* ssl = ssl_of(connection);
  // The closing alert is sent if the socket takes it at once; nobody waits
  // for the server's.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  connection->tls = nullptr;
}

#endif  // !_WIN32
