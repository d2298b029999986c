#include "mirror/httpget.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "mirror/unpack.h"

namespace {

// The header is looked at in pieces of this size: one covers a whole
// header block of 510 characters with its CR bytes.
constexpr size_t kHeaderPeek = 1024;
// Body bytes collected before one write to the file; also the most that
// one receive takes.
constexpr size_t kBodyStaging = 64 * 1024;
// The first line of a refused answer is logged with up to 119 characters.
constexpr size_t kStatusLineCapacity = 120;
// "http://", never touched by the slash folding.
constexpr char kHttpScheme[] = "http://";
constexpr size_t kHttpSchemeLength = sizeof kHttpScheme - 1;
constexpr uint32_t kDefaultHttpPort = 80;
constexpr uint32_t kDefaultProxyPort = 8080;
// How much of a refused URL the message shows.
constexpr int kRefusedUrlShown = 80;
// A wait longer than poll() can take in one call is made in slices.
constexpr int64_t kMillisPerSecond = 1000;

// Working texts of one call, reused by every call: httpget runs on the
// main thread only, one call at a time.
char url[kHttpTextCapacity];
char temp_path[kPathCapacity];
char host[kHttpTextCapacity];
static_assert(sizeof host >= sizeof url, "the host is cut from the URL");
char proxy_host[kHttpTextCapacity];
char credentials[kHttpTextCapacity];
char credentials_base64[kBase64Capacity];
char authorization[kHttpTextCapacity];
char authorization_masked[kHttpTextCapacity];
char request[kHttpTextCapacity];
char request_logged[kHttpTextCapacity];
char header[kHeaderCapacity];
char body_staging[kBodyStaging];
char status_line[kStatusLineCapacity];

// Reduces every run of "/" to one, from the eighth character on: the
// scheme's "//" stays.
void fold_url_slashes(char* text) {
  if (strlen(text) > kHttpSchemeLength) fold_slashes(text + kHttpSchemeLength, false);
}

// Cuts host at its first ":" and returns the decimal number after it, or
// default_port when there is no ":".
uint32_t split_port(char* text, uint32_t default_port) {
  char* colon = strchr(text, ':');
  if (colon == nullptr) return default_port;
  *colon = '\0';
  return static_cast<uint32_t>(read_decimal(colon + 1));
}

// Host, port and path of a URL beginning with "http://"; false for any
// other scheme (compared case-sensitively). path points into text. The
// host is part of the URL, so it always fits a buffer the URL fits.
bool split_url(const char* text, char out_host[kHttpTextCapacity], uint32_t* port,
               const char** path) {
  if (strncmp(text, kHttpScheme, kHttpSchemeLength) != 0) return false;
  const char* start = text + kHttpSchemeLength;
  const char* slash = strchr(start, '/');
  size_t length = slash != nullptr ? static_cast<size_t>(slash - start) : strlen(start);
  memcpy(out_host, start, length);
  out_host[length] = '\0';
  *path = slash != nullptr ? slash : start + strlen(start);
  *port = split_port(out_host, kDefaultHttpPort);
  return true;
}

// Waits until fd is ready for any poll() events (POLLOUT for a connection
// attempt), or the peer closed, at most timeout_s seconds; 0 polls once, a
// negative value always fails.
bool wait_ready(int fd, short events, int32_t timeout_s) {
  if (timeout_s < 0) return false;
  int64_t left_ms = int64_t{timeout_s} * kMillisPerSecond;
  for (;;) {
    int slice = left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
    short found = 0;
    int ready = sock_poll(fd, events, slice, &found);
    // A closed or failed connection counts as ready: the receive or the
    // check that follows reports it.
    if (ready > 0) return (found & (events | POLLHUP | POLLERR)) != 0;
    if (ready < 0) return false;
    left_ms -= slice;
    if (left_ms <= 0) return false;
  }
}

bool wait_readable(int fd, int32_t timeout_s) { return wait_ready(fd, POLLIN, timeout_s); }

// One receive (recv flags such as MSG_PEEK) after the readiness wait: what
// the wait would find at once is taken without it. -1 when the wait fails
// (always for a negative timeout), else recv's result.
ssize_t receive_when_ready(int fd, void* buffer, size_t size, int32_t timeout_s, int flags) {
  if (timeout_s < 0) return -1;
  // Bytes already there need no wait: the wait would return at once.
  ssize_t got = sock_recv(fd, buffer, size, flags | MSG_DONTWAIT);
  if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
  if (!wait_readable(fd, timeout_s)) return -1;
  return sock_recv(fd, buffer, size, flags);
}

enum class HeaderStep { kMore, kEnded, kTooLong };

// One byte of the header block: CR left out, an LF right after a stored
// LF ends it, a 511th stored byte is one too many.
HeaderStep take_header_byte(char c, char out[kHeaderCapacity], size_t* stored) {
  if (c == '\r') return HeaderStep::kMore;
  if (c == '\n' && *stored > 0 && out[*stored - 1] == '\n') return HeaderStep::kEnded;
  if (*stored == kHeaderMax) return HeaderStep::kTooLong;
  out[(*stored)++] = c;
  out[*stored] = '\0';
  return HeaderStep::kMore;
}

// One download's open descriptors; every way out closes both.
struct Transfer {
  int sock = -1;
  int file = -1;
};

void close_transfer(Transfer* transfer) {
  if (transfer->file >= 0) close(transfer->file);
  if (transfer->sock >= 0) sock_close(transfer->sock);
  transfer->file = -1;
  transfer->sock = -1;
}

int refuse_call() {
  log_message(0, "httpget(%s) failed.", url);
  return 1;
}

// Failure after the connection attempt: nothing stays at the temporary path.
int fail_transfer(Transfer* transfer) {
  close_transfer(transfer);
  DeleteFile(temp_path);
  return refuse_call();
}

bool form_url(const char* channel, const char* name) {
  bool whole = name[0] == '/'
                   ? format_bounded(url, sizeof url, "%s/%s", config.startup_server, name)
                   : format_bounded(url, sizeof url, "%s/%s/%s", config.startup_server, channel, name);
  // A cut URL would fetch another file and store it under this name.
  if (!whole) log_message(0, "httpget(): URL too long: %.*s...", kRefusedUrlShown, url);
  return whole;
}

bool resolve_ipv4(const char* name, in_addr* address) {
  if (inet_aton(name, address) != 0) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// The attempt is bounded like every other wait on the peer: the socket was
// made non-blocking, so connect returns at once and the wait for the
// outcome takes at most httptimeout seconds. Blocking again afterwards.
bool connect_bounded(int sock, const sockaddr_in& peer) {
  if (sock_connect(sock, peer) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!wait_ready(sock, POLLOUT, config.httptimeout)) return false;
    if (sock_pending_error(sock) != 0) return false;
  }
  return sock_set_blocking(sock);
}

// The peer is the proxy in proxy mode, else the URL's host and port.
bool connect_peer(int sock, uint32_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  if (proxy_enabled()) {
    copy_cut(proxy_host, sizeof proxy_host, config.proxy);
    uint32_t proxy_port = split_port(proxy_host, kDefaultProxyPort);
    if (!resolve_ipv4(proxy_host, &peer.sin_addr)) return false;
    log_message(1, "httpget(): proxy: %s:%lu", proxy_host, static_cast<unsigned long>(proxy_port));
    peer.sin_port = htons(static_cast<uint16_t>(proxy_port));
  } else {
    if (!resolve_ipv4(host, &peer.sin_addr)) return false;
    peer.sin_port = htons(static_cast<uint16_t>(port));
  }
  return connect_bounded(sock, peer);
}

int open_output(const char* path) {
  return open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kDownloadMode);
}

// Length of temppath and its "/" as they begin every temporary path.
size_t temp_root_length() {
  char root[kPathCapacity];
  format_bounded(root, sizeof root, "%s/", config.temppath);
  normalize_path(root);
  return strlen(root);
}

// An unpacked archive may have left a directory or a link where the
// download goes, or a file where one of its directories goes; it must not
// keep this download failing on every later pass.
int open_output_clearing_the_way() {
  int file = open_output(temp_path);
  if (file >= 0 || (errno != EISDIR && errno != ELOOP && errno != ENOTDIR)) return file;
  if (!clear_way(temp_path, temp_root_length())) return file;
  log_message(0, "httpget(): cleared the way to %s.", temp_path);
  make_dirs(temp_path);
  return open_output(temp_path);
}

// The Authorization line and its copy for the log, the Base64 value
// replaced by as many asterisks. Both empty without a user. False when
// the credentials would only fit cut.
bool form_authorization() {
  authorization[0] = '\0';
  authorization_masked[0] = '\0';
  if (config.user[0] == '\0') return true;
  bool fits = format_bounded(credentials, sizeof credentials, "%s:%s", config.user, config.password) &&
              base64_encode(credentials, strlen(credentials), credentials_base64,
                            sizeof credentials_base64) &&
              format_bounded(authorization, sizeof authorization, "Authorization: Basic %s\r\n",
                             credentials_base64);
  if (!fits) {
    authorization[0] = '\0';
    log_message(0, "httpget(): credentials too long.");
    return false;
  }
  char stars[kBase64Capacity];
  size_t n = strlen(credentials_base64);
  memset(stars, '*', n);
  stars[n] = '\0';
  format_bounded(authorization_masked, sizeof authorization_masked, "Authorization: Basic %s\r\n",
                 stars);
  return true;
}

// A request over 510 characters is sent cut, without its empty line.
void format_request(char* out, uint32_t port, const char* path, const char* auth) {
  if (proxy_enabled()) {
    format_bounded(out, kHttpTextCapacity,
                   "GET http://%s:%lu%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n"
                   "X-TALMO-Mode: passive\r\nAccept: */*\r\nConnection: close\r\n"
                   "Proxy-Connection: close\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n%s\r\n",
                   host, static_cast<unsigned long>(port), path, host, config.user_agent, auth);
  } else {
    format_bounded(out, kHttpTextCapacity,
                   "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n"
                   "X-TALMO-Mode: passive\r\nAccept: */*\r\nConnection: close\r\n%s\r\n",
                   path, host, config.user_agent, auth);
  }
}

bool send_request(int sock, uint32_t port, const char* path) {
  format_request(request, port, path, authorization);
  format_request(request_logged, port, path, authorization_masked);
  // The log writes the request's own line ends escaped, on one record.
  log_message(1, proxy_enabled() ? "httpget(): proxyrequest:[%s]" : "httpget(): request:[%s]",
              request_logged);
  size_t length = strlen(request);
  ssize_t sent = sock_send(sock, request, length, MSG_NOSIGNAL);
  if (sent < 0 || static_cast<size_t>(sent) != length) return false;
  log_message(1, "httpget(): send ok");
  return true;
}

bool write_whole(int file, const char* data, size_t size) {
  return write(file, data, size) == static_cast<ssize_t>(size);
}

// Receives until the announced length has been reached; a receive never
// asks for more than is still announced, so whatever the upstream sends
// beyond it stays unread and the file holds exactly the body. Receives go
// straight into body_staging, as much as it has room for, and the file
// sees one write each time it is full.
bool receive_body(int sock, int file, uint32_t announced) {
  uint32_t total = 0;
  size_t staged = 0;
  while (total < announced) {
    if (staged == sizeof body_staging) {
      if (!write_whole(file, body_staging, staged)) return false;
      staged = 0;
    }
    size_t room = sizeof body_staging - staged;
    size_t want = announced - total < room ? announced - total : room;
    ssize_t got = receive_when_ready(sock, body_staging + staged, want, config.httptimeout, 0);
    if (got <= 0) return false;
    staged += static_cast<size_t>(got);
    total += static_cast<uint32_t>(got);
  }
  return write_whole(file, body_staging, staged);
}

// Steps from the status check on; false takes the failure path.
bool receive_response(const Transfer& transfer, uint32_t* announced) {
  if (!read_response_header(transfer.sock, config.httptimeout, header)) return false;
  log_message(1, "httpget(): header:[%s]", header);
  HttpStatus status = response_status(header);
  if (status == HttpStatus::kNotHttp) return false;
  if (status == HttpStatus::kNotOk) {
    copy_line(header, status_line, sizeof status_line);
    log_message(0, "httpget(%s): %s", url, status_line);
    return false;
  }
  *announced = content_length(header);
  if (*announced == 0) return false;
  log_message(1, "length=%lu", static_cast<unsigned long>(*announced));
  return receive_body(transfer.sock, transfer.file, *announced);
}

}  // namespace

bool base64_encode(const char* data, size_t size, char* out, size_t capacity) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t needed = (size + 2) / 3 * 4 + 1;
  if (capacity == 0) return false;
  out[0] = '\0';
  if (needed > capacity) return false;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  size_t o = 0;
  for (size_t i = 0; i < size; i += 3) {
    size_t left = size - i;
    uint32_t group = uint32_t{in[i]} << 16;
    if (left > 1) group |= uint32_t{in[i + 1]} << 8;
    if (left > 2) group |= in[i + 2];
    out[o++] = kAlphabet[(group >> 18) & 63];
    out[o++] = kAlphabet[(group >> 12) & 63];
    out[o++] = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out[o++] = left > 2 ? kAlphabet[group & 63] : '=';
  }
  out[o] = '\0';
  return true;
}


// The bytes are looked at where they wait in the socket, then exactly
// those that belong to the header are taken: the body's first byte stays
// for the body reader, as if the header had been read a byte at a time.
bool read_response_header(int fd, int32_t timeout_s, char out[kHeaderCapacity]) {
  char piece[kHeaderPeek];
  size_t stored = 0;
  out[0] = '\0';
  for (;;) {
    ssize_t got = receive_when_ready(fd, piece, sizeof piece, timeout_s, MSG_PEEK);
    if (got <= 0) return false;
    size_t used = 0;
    HeaderStep step = HeaderStep::kMore;
    while (step == HeaderStep::kMore && used < static_cast<size_t>(got)) {
      step = take_header_byte(piece[used++], out, &stored);
    }
    if (step == HeaderStep::kTooLong) return false;
    // They are there already: this receive takes them without waiting.
    if (sock_recv(fd, piece, used, 0) != static_cast<ssize_t>(used)) return false;
    if (step == HeaderStep::kEnded) return true;
  }
}

HttpStatus response_status(const char* text) {
  if (strncasecmp(text, "HTTP/", 5) != 0) return HttpStatus::kNotHttp;
  const char* c = text + 5;
  while (*c != '\0' && *c != ' ') ++c;
  while (*c == ' ') ++c;
  return strncmp(c, "200", 3) == 0 ? HttpStatus::kOk : HttpStatus::kNotOk;
}

uint32_t content_length(const char* text) {
  static constexpr char kName[] = "Content-Length";
  const char* found = strstr(text, kName);
  if (found == nullptr) return 0;
  const char* c = found + sizeof kName - 1;
  if (*c != ':') return 0;
  ++c;
  while (*c == ' ') ++c;
  return static_cast<uint32_t>(read_decimal(c));
}

namespace {

// Everything before the connection: the URL, the temporary path, and the
// port and path that the request names. False means refused.
bool prepare_transfer(const char* channel, const char* name, uint32_t* port, const char** path) {
  if (!form_url(channel, name)) return false;
  fold_url_slashes(url);
  if (has_dotdot_component(name)) return false;
  if (!compose_path(temp_path, "httpget", "%s/%s", config.temppath, base_name(name))) {
    return false;
  }
  make_dirs(temp_path);
  if (!split_url(url, host, port, path)) return false;
  log_message(1, "httpget(): [%s:%lu%s]", host, static_cast<unsigned long>(*port), *path);
  return true;
}

// Everything once the connection stands: the output file, the request,
// the answer, and the unpacking.
int exchange(Transfer* transfer, uint32_t port, const char* path, int unpack) {
  log_message(1, "httpget(): connect ok.");
  transfer->file = open_output_clearing_the_way();
  if (transfer->file < 0) {
    log_message(0, "httpget(): failed to open %s", temp_path);
    return fail_transfer(transfer);
  }
  log_message(1, "httpget(): storing to %s.", temp_path);

  uint32_t announced = 0;
  if (!form_authorization() || !send_request(transfer->sock, port, path) ||
      !receive_response(*transfer, &announced)) {
    return fail_transfer(transfer);
  }

  close_transfer(transfer);
  metrics_bytes_downloaded(announced);
  log_message(0, "%s downloaded (%lu).", url, static_cast<unsigned long>(announced));
  if (!unpack) return 0;
  return unrarifneeded(temp_path);
}

}  // namespace

int httpget(const char* channel, const char* name, int unpack) {
  uint32_t port = 0;
  const char* path = nullptr;
  if (!prepare_transfer(channel, name, &port, &path)) return refuse_call();

  Transfer transfer;
  transfer.sock = sock_open(true);
  if (transfer.sock < 0) return refuse_call();
  if (!connect_peer(transfer.sock, port)) return fail_transfer(&transfer);
  return exchange(&transfer, port, path, unpack);
}

int httpget_connected(int sock, const char* channel, const char* name, int unpack) {
  uint32_t port = 0;
  const char* path = nullptr;
  if (!prepare_transfer(channel, name, &port, &path)) {
    sock_close(sock);
    return refuse_call();
  }
  Transfer transfer;
  transfer.sock = sock;
  return exchange(&transfer, port, path, unpack);
}
