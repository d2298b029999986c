// The upstream's response header, fed through a socket pair to the
// one-byte reader, then the status and Content-Length parsing of what it
// stored, and of the raw bytes as a text. A length read is one that the
// text spells exactly: its digits printed again are found in the text.
// The same bytes are the proxy's answer to CONNECT: a tunnel opens only on
// an HTTP status line with a 2xx code.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.h"
#include "mirror/httpget.h"
#include "mirror/tunnel.h"

namespace {

// Four times what a header may hold: enough to cross the bound, small
// enough to fit the socket buffer in one send and keep each input cheap.
constexpr size_t kMaxInput = 4 * kHeaderMax;

char header[kHeaderCapacity];
char rest[kMaxInput];
char text[kMaxInput + 1];

// A length that was read stands in the text as those very digits.
void check_length(const char* text) {
  int64_t length = -1;
  if (!content_length(text, &length)) return;
  char digits[24];
  snprintf(digits, sizeof digits, "%lld", static_cast<long long>(length));
  if (length < 0 || strstr(text, digits) == nullptr) __builtin_trap();
}

// A connection on pair[0] that reads the bytes, then their end; false
// when no socket pair could be made.
bool connection_reading(const uint8_t* data, size_t size, int pair[2], Connection* connection) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  if (send(pair[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) __builtin_trap();
  shutdown(pair[1], SHUT_WR);
  transport_adopt(connection, pair[0]);
  return true;
}

void check_reader(const uint8_t* data, size_t size) {
  int pair[2];
  Connection connection;
  if (!connection_reading(data, size, pair, &connection)) return;
  bool ended = read_response_header(&connection, 0, header);
  size_t stored = strnlen(header, sizeof header);
  if (stored > kHeaderMax || memchr(header, '\r', stored) != nullptr) __builtin_trap();
  if (ended) {
    // Nothing past the empty line was taken: what is left in the socket
    // is the tail of the input, right after an LF.
    ssize_t left = recv(pair[0], rest, sizeof rest, MSG_DONTWAIT);
    size_t n = left > 0 ? static_cast<size_t>(left) : 0;
    if (n >= size || data[size - n - 1] != '\n' || memcmp(rest, data + size - n, n) != 0) {
      __builtin_trap();
    }
    response_status(header);
    check_length(header);
  }
  close(pair[0]);
  close(pair[1]);
}

void check_tunnel(const uint8_t* data, size_t size) {
  int pair[2];
  Connection connection;
  if (!connection_reading(data, size, pair, &connection)) return;
  config.httptimeout = 0;  // only what is there already
  bool opened = tunnel_open(&connection, "127.0.0.1", 443, "", "", "https://127.0.0.1/x", header);
  if (opened) {
    int code = response_code(header);
    if (strncasecmp(header, "HTTP/", 5) != 0 || code < 200 || code > 299) __builtin_trap();
  }
  close(pair[0]);
  close(pair[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  check_reader(data, size);
  check_tunnel(data, size);
  memcpy(text, data, size);
  text[size] = '\0';
  response_status(text);
  check_length(text);
  return 0;
}
