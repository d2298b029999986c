#include "mirror/tunnel.h"

#include <cerrno>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "mirror/filestore.h"

namespace {

// The CONNECT request: its line and Host carry host:port twice, then the
// User-Agent and the proxy's credentials.
constexpr size_t kConnectCapacity = 4 * kHttpTextCapacity;
// The first line of a refusal is logged with up to 119 characters.
constexpr size_t kStatusLineCapacity = 120;
constexpr int kFirstSuccess = 200;
constexpr int kPastSuccess = 300;

bool format_connect(char* out, uint32_t port, const char* host, const char* proxy_authorization) {
  unsigned long p = port;
  return format_bounded(out, kConnectCapacity,
                        "CONNECT %s:%lu HTTP/1.1\r\nHost: %s:%lu\r\nUser-Agent: %s\r\n%s\r\n", host, p,
                        host, p, config.user_agent, proxy_authorization);
}

}  // namespace

bool tunnel_answer_opens(const char* header) {
  if (response_status(header) == HttpStatus::kNotHttp) return false;
  int code = response_code(header);
  return code >= kFirstSuccess && code < kPastSuccess;
}

bool tunnel_open(Connection* connection, const char* host, uint32_t port, const char* proxy_authorization,
                 const char* masked, const char* url, char header[kHeaderCapacity]) {
  char request[kConnectCapacity];
  if (!format_connect(request, port, host, proxy_authorization)) {
    log_message(0, "httpget(%s): CONNECT request over %lu characters.", url,
                static_cast<unsigned long>(kConnectCapacity - 1));
    return false;
  }
  char logged[kConnectCapacity];
  format_connect(logged, port, host, masked);
  log_message(1, "httpget(): tunnelrequest:[%s]", logged);
  if (!transport_send(connection, request, strlen(request))) {
    log_message(0, "httpget(): sending the CONNECT request: %s.", strerrordesc_np(errno));
    return false;
  }
  ReadEnd end = ReadEnd::kDone;
  if (!read_response_header(connection, config.httptimeout, header, &end)) {
    if (end == ReadEnd::kTooLong) {
      log_message(0, "httpget(): proxy's answer to CONNECT over %lu characters.",
                  static_cast<unsigned long>(kHeaderMax));
    } else {
      transport_log_end(end, "proxy's answer to CONNECT");
    }
    return false;
  }
  log_message(1, "httpget(): tunnel:[%s]", header);
  if (tunnel_answer_opens(header)) return true;
  char status[kStatusLineCapacity];
  copy_line(header, status, sizeof status);
  log_message(0, "httpget(%s): the proxy refused the tunnel: %s", url, status);
  return false;
}
