// The Windows build has no TLS yet: every https:// download is refused
// with a line that says so, never fetched unverified.
#if defined(_WIN32) && !defined(VESTREL_SCHANNEL)

#include "mirror/transport_tls.h"

#include <cerrno>

#include "core/log.h"

bool tls_available(const char* url) {
  log_message(0, "httpget(%s): https:// is not supported by this build; not fetched.", url);
  return false;
}

TlsEnd tls_start(Connection*, size_t, const char*, uint32_t, int32_t, const char* url) {
  tls_available(url);
  return TlsEnd::kRefused;
}

bool tls_send(Connection*, const char*, size_t) {
  errno = EPROTO;
  return false;
}

ssize_t tls_receive(Connection*, void*, size_t, long long, int, ReadEnd* end) {
  errno = EPROTO;
  *end = ReadEnd::kFailed;
  return -1;
}

void tls_end(Connection* connection) { connection->tls = nullptr; }

size_t tls_buffered(const Connection*) { return 0; }

void tls_end_pass() {}

#endif  // _WIN32 && !VESTREL_SCHANNEL
