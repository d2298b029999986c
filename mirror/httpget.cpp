#include "mirror/httpget.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "core/stop.h"
#include "core/text.h"
#include "mirror/body.h"
#include "mirror/filestore.h"
#include "mirror/placed.h"
#include "mirror/resume.h"
#include "mirror/transport_tls.h"
#include "mirror/tunnel.h"
#include "mirror/ratelimit.h"
#include "mirror/retry.h"
#include "mirror/unpack.h"

namespace {

// The first line of a refused answer is logged with up to 119 characters.
constexpr size_t kStatusLineCapacity = 120;
constexpr uint32_t kDefaultProxyPort = 8080;
// How much of a refused URL the message shows.
constexpr int kRefusedUrlShown = 80;
// A channel or a name, percent-encoded, fits where the URL does.
constexpr size_t kEncodedCapacity = kHttpTextCapacity;
// The request for a redirect target: the target, its host once more, the
// User-Agent, both credentials lines and the fixed lines. The request for
// the listed URL keeps to kHttpTextMax characters.
constexpr size_t kRedirectedRequestCapacity = kRedirectUrlCapacity + 5 * kHttpTextCapacity;

// Working texts of one download. Each download runs in a slot of its
// own, on one thread from its start to its end: the index's and every
// download with connections=1 on the main thread in slot 0, concurrent
// ones each on its worker's slot. No slot is shared while in use.
struct HttpWork {
  char url[kHttpTextCapacity];
  char encoded_channel[kEncodedCapacity];
  char encoded_name[kEncodedCapacity];
  char temp_path[kPathCapacity];
  char host[kHttpTextCapacity];
  char proxy_host[kHttpTextCapacity];
  char credentials[kHttpTextCapacity];
  char proxy_credentials[kHttpTextCapacity];
  char credentials_base64[kBase64Capacity];
  char authorization[kHttpTextCapacity];
  char authorization_masked[kHttpTextCapacity];
  char proxy_authorization[kHttpTextCapacity];
  char proxy_authorization_masked[kHttpTextCapacity];
  char request[kRedirectedRequestCapacity];
  char request_logged[kRedirectedRequestCapacity];
  char location[kRedirectTargetCapacity];
  char hop_url[kRedirectUrlCapacity];   // the URL a redirect led to
  char next_url[kRedirectUrlCapacity];  // the next one, while it is checked
  char server_host[kHttpTextCapacity];  // startup_server's, for the credentials
  char header[kHeaderCapacity];
  char body_staging[kBodyStaging];
  char status_line[kStatusLineCapacity];
  uint32_t proxy_port;
  bool tls;  // the current request goes over TLS (an https:// URL)
  PeerAddresses peer;
  AttemptEnd end;  // how the attempt running failed, for the retries
  Resume resume;   // the partial this download continues or may leave
};
static_assert(sizeof HttpWork::host >= sizeof HttpWork::url, "the host is cut from the URL");
HttpWork slots[kHttpSlots];
// The slot of the download that the calling thread runs.
thread_local HttpWork* work = &slots[0];

// Reduces every run of "/" to one, from the eighth character on: the
// scheme's "//" stays.
void fold_url_slashes(char* text) {
  if (strlen(text) > kHttpSchemeLength) fold_slashes(text + kHttpSchemeLength, false);
}

// The attempt failed for a cause that may pass: worth another attempt.
// A negative httptimeout fails every wait at once, which no wait mends.
void failed_in_passing() {
  if (config.httptimeout >= 0) work->end.failure = Failure::kPassing;
}

// One download's open descriptors; every way out closes the file, and
// closes the connection or keeps it for the slot's next download.
struct Transfer {
  Connection connection;
  int file = -1;
  uint32_t port = 0;      // the target's, which the connection serves
  const char* url = "";   // the one asked of it, for the lines of a TLS start
  bool may_keep = false;  // keepalive is on, and the connection is the slot's own
  bool reused = false;    // the connection carried an earlier request
  bool keep = false;      // the last answer left it fit for the next request
};

size_t slot_of_work() { return static_cast<size_t>(work - slots); }

// A plain http:// request goes to the proxy whole; an https:// one goes
// through its tunnel to the server, as if there were no proxy.
bool asks_proxy() { return proxy_enabled() && !work->tls; }

// Whom the connection serves: the proxy for a plain request, else the
// target's server (a tunnel through the proxy is the server's alone).
const char* peer_host() { return asks_proxy() ? work->proxy_host : work->host; }
uint32_t peer_port(uint32_t port) { return asks_proxy() ? work->proxy_port : port; }

// Ends the transfer's use of its connection: kept for the slot's next
// request when the last answer allowed it, else closed.
void release_connection(Transfer* transfer) {
  if (transfer->may_keep && transfer->keep && transfer->connection.sock >= 0) {
    transport_keep(slot_of_work(), &transfer->connection, peer_host(), peer_port(transfer->port));
    log_message(1, "httpget(): connection kept for the next request.");
  }
  transport_close(&transfer->connection);
  transfer->keep = false;
}

void close_transfer(Transfer* transfer) {
  if (transfer->file >= 0) close(transfer->file);
  transfer->file = -1;
  release_connection(transfer);
}

int refuse_call() {
  log_message(0, "httpget(%s) failed.", work->url);
  return 1;
}

// Failure after the connection attempt: nothing stays at the temporary
// path, but a partial that the next attempt may resume.
int fail_transfer(Transfer* transfer) {
  close_transfer(transfer);
  if (!resume_keeps(&work->resume, work->temp_path)) DeleteFile(work->temp_path);
  return refuse_call();
}

// The channel and the name as the request path must carry them; the
// startup_server is the operator's own and goes as written.
bool encode_names(const char* channel, const char* name) {
  return encode_url_path(channel, work->encoded_channel, sizeof work->encoded_channel) &&
         encode_url_path(name, work->encoded_name, sizeof work->encoded_name);
}

bool form_url(const char* channel, const char* name) {
  bool encoded = encode_names(channel, name);
  // Whatever happens, the failure line names this call's URL.
  if (!encoded) {
    copy_cut(work->encoded_channel, sizeof work->encoded_channel, channel);
    copy_cut(work->encoded_name, sizeof work->encoded_name, name);
  }
  bool whole = name[0] == '/'
                   ? format_bounded(work->url, sizeof work->url, "%s/%s", config.startup_server, work->encoded_name)
                   : format_bounded(work->url, sizeof work->url, "%s/%s/%s", config.startup_server,
                                    work->encoded_channel, work->encoded_name);
  // A cut URL would fetch another file and store it under this name.
  if (!encoded || !whole) {
    log_message(0, "httpget(): URL too long: %.*s...", kRefusedUrlShown, work->url);
    return false;
  }
  return true;
}

// The proxy setting as host[:port], without the credentials that may
// stand in front of it ("user:password@"), which go to proxy_credentials.
// The last "@" splits them: a password may hold one.
void split_proxy_setting(char out_host[kHttpTextCapacity],
                         char out_credentials[kHttpTextCapacity]) {
  const char* at = strrchr(config.proxy, '@');
  if (at == nullptr) {
    copy_cut(out_host, kHttpTextCapacity, config.proxy);
    out_credentials[0] = '\0';
    return;
  }
  copy_cut(out_host, kHttpTextCapacity, at + 1);
  size_t length = static_cast<size_t>(at - config.proxy);
  if (length >= kHttpTextCapacity) length = kHttpTextMax;
  memcpy(out_credentials, config.proxy, length);
  out_credentials[length] = '\0';
}

// The peer is the proxy in proxy mode, else the URL's host and port.
ConnectEnd connect_socket(Connection* connection, uint32_t port) {
  if (proxy_enabled()) {
    if (!addresses_find(work->proxy_host, work->proxy_port, &work->peer)) return ConnectEnd::kFailed;
    log_message(1, "httpget(): proxy: %s:%lu", work->proxy_host, static_cast<unsigned long>(work->proxy_port));
  } else if (!addresses_find(work->host, port, &work->peer)) {
    return ConnectEnd::kFailed;
  }
  size_t used = 0;
  ConnectEnd end = transport_connect(connection, work->peer, config.httptimeout, &used);
  if (end == ConnectEnd::kConnected && used > 0) {
    addresses_prefer(proxy_enabled() ? work->proxy_host : work->host, work->peer.entries[used]);
  }
  if (end == ConnectEnd::kFailed) failed_in_passing();
  return end;
}

ConnectEnd connect_peer(Connection* connection, uint32_t port, const char* url);

// The slot's kept connection to the peer when there is one, else a new one.
ConnectEnd open_connection(Transfer* transfer, uint32_t port, const char* url) {
  transfer->port = port;
  transfer->url = url;
  transfer->keep = false;
  transfer->reused = transfer->may_keep &&
                     transport_reuse(slot_of_work(), &transfer->connection, peer_host(), peer_port(port));
  // A connection kept for one scheme never carries the other.
  if (transfer->reused && (transfer->connection.tls != nullptr) != work->tls) {
    transport_close(&transfer->connection);
    transfer->reused = false;
  }
  if (!transfer->reused) return connect_peer(&transfer->connection, port, url);
  log_message(1, "httpget(): reusing the connection to %s:%lu.", peer_host(),
              static_cast<unsigned long>(peer_port(port)));
  return ConnectEnd::kConnected;
}

// A new connection to the peer of the request under way.
bool reconnect(Transfer* transfer) {
  transport_close(&transfer->connection);
  transfer->reused = false;
  return connect_peer(&transfer->connection, transfer->port, transfer->url) == ConnectEnd::kConnected;
}

// A kept connection that the server closed, or reset, before any byte of
// the answer: the request goes again at once on a new connection. The
// server only dropped an idle connection; nothing failed.
bool connect_again(Transfer* transfer) {
  log_message(1, "httpget(): the kept connection ended before an answer, sending again on a new one.");
  return reconnect(transfer);
}

int open_output(const char* path) {
  return open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kDownloadMode);
}

// A partial to continue is opened as it is, without being cut, and
// placed for its resume (mirror/resume.h), which may still empty it.
int open_partial() {
  int file = open(work->temp_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (file >= 0) resume_position(&work->resume, file);
  return file;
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
  int file = open_output(work->temp_path);
  if (file >= 0 || (errno != EISDIR && errno != ELOOP && errno != ENOTDIR)) return file;
  if (!clear_way(work->temp_path, temp_root_length())) return file;
  log_message(0, "httpget(): cleared the way to %s.", work->temp_path);
  make_dirs(work->temp_path);
  return open_output(work->temp_path);
}

// A Basic credentials line ("Authorization", "Proxy-Authorization") for
// the user:password text given, and its copy for the log, the Base64
// value replaced by as many asterisks. False when the credentials would
// only fit cut.
bool form_basic_line(const char* field, const char* user_password, char line[kHttpTextCapacity],
                     char masked[kHttpTextCapacity]) {
  bool fits = base64_encode(user_password, strlen(user_password), work->credentials_base64,
                            sizeof work->credentials_base64) &&
              format_bounded(line, kHttpTextCapacity, "%s: Basic %s\r\n", field, work->credentials_base64);
  if (!fits) {
    line[0] = '\0';
    masked[0] = '\0';
    log_message(0, "httpget(): credentials too long.");
    return false;
  }
  char stars[kBase64Capacity];
  size_t n = strlen(work->credentials_base64);
  memset(stars, '*', n);
  stars[n] = '\0';
  format_bounded(masked, kHttpTextCapacity, "%s: Basic %s\r\n", field, stars);
  return true;
}

// The Authorization line for the upstream and the Proxy-Authorization
// line for the proxy, each empty without its credentials.
bool form_authorization() {
  work->authorization[0] = '\0';
  work->authorization_masked[0] = '\0';
  work->proxy_authorization[0] = '\0';
  work->proxy_authorization_masked[0] = '\0';
  if (config.user[0] != '\0') {
    if (!format_bounded(work->credentials, sizeof work->credentials, "%s:%s", config.user, config.password)) {
      log_message(0, "httpget(): credentials too long.");
      return false;
    }
    if (!form_basic_line("Authorization", work->credentials, work->authorization, work->authorization_masked)) {
      return false;
    }
  }
  if (proxy_enabled() && work->proxy_credentials[0] != '\0') {
    return form_basic_line("Proxy-Authorization", work->proxy_credentials, work->proxy_authorization,
                           work->proxy_authorization_masked);
  }
  return true;
}

// An https:// URL goes over TLS with the host itself, through a tunnel
// when the proxy is in between: the proxy then sees only the host and
// port it is asked to connect to.
ConnectEnd connect_peer(Connection* connection, uint32_t port, const char* url) {
  if (work->tls && !tls_available(url)) return ConnectEnd::kFailed;
  ConnectEnd end = connect_socket(connection, port);
  if (end != ConnectEnd::kConnected || !work->tls) return end;
  if (proxy_enabled() && !form_authorization()) return ConnectEnd::kFailed;
  if (proxy_enabled() && !tunnel_open(connection, work->host, port, work->proxy_authorization,
                                      work->proxy_authorization_masked, url, work->header)) {
    return ConnectEnd::kFailed;
  }
  size_t slot = static_cast<size_t>(work - slots);
  TlsEnd tls = tls_start(connection, slot, work->host, port, config.httptimeout, url);
  // A refused certificate would be refused again: only a handshake that
  // failed, timed out or was stopped is worth another attempt.
  if (tls == TlsEnd::kFailed) failed_in_passing();
  return tls == TlsEnd::kUp ? ConnectEnd::kConnected : ConnectEnd::kFailed;
}


// Without kept connections every request asks the server to close after
// its answer; with them HTTP/1.1's default, a connection that stays, holds.
constexpr char kConnectionClose[] = "Connection: close\r\n";
constexpr char kProxyConnectionClose[] = "Proxy-Connection: close\r\n";
const char* close_line(const char* line) { return config.keepalive != 0 ? "" : line; }

// False when the request would not fit whole: cut, it would name another
// file or never end its header.
bool format_request(char* out, size_t capacity, uint32_t port, const char* path, const char* auth,
                    const char* proxy_auth) {
  if (asks_proxy()) {
    return format_bounded(
        out, capacity,
        "GET http://%s:%lu%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n"
        "X-TALMO-Mode: passive\r\nAccept: */*\r\n%s%s"
        "%sPragma: no-cache\r\nCache-Control: no-cache\r\n%s%s\r\n",
        work->host, static_cast<unsigned long>(port), path, work->host, config.user_agent,
        work->resume.range_lines, close_line(kConnectionClose), close_line(kProxyConnectionClose), auth,
        proxy_auth);
  }
  return format_bounded(out, capacity,
                        "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n"
                        "X-TALMO-Mode: passive\r\nAccept: */*\r\n%s%s%s\r\n",
                        path, work->host, config.user_agent, work->resume.range_lines,
                        close_line(kConnectionClose), auth);
}

// The request for the listed URL holds kHttpTextMax characters, one for a
// redirect target or with a resume's range lines more.
bool send_request(Transfer* transfer, uint32_t port, const char* path, bool redirected) {
  size_t capacity = redirected || work->resume.from > 0 ? sizeof work->request : kHttpTextCapacity;
  format_request(work->request_logged, capacity, port, path, work->authorization_masked,
                 work->proxy_authorization_masked);
  if (!format_request(work->request, capacity, port, path, work->authorization, work->proxy_authorization)) {
    log_message(0, "httpget(): request over %lu characters.", static_cast<unsigned long>(capacity - 1));
    return false;
  }
  // The log writes the request's own line ends escaped, on one record.
  log_message(1, asks_proxy() ? "httpget(): proxyrequest:[%s]" : "httpget(): request:[%s]",
              work->request_logged);
  size_t length = strlen(work->request);
  if (!transport_send(&transfer->connection, work->request, length)) {
    // On a kept connection the request goes again on a new one.
    log_message(transfer->reused ? 1 : 0, "httpget(): sending the request: %s.", strerrordesc_np(errno));
    failed_in_passing();
    return false;
  }
  log_message(1, "httpget(): send ok");
  return true;
}


// The body into the transfer's file, through the slot's staging buffer;
// a cause that may pass is marked for the retries.
bool received_body(Transfer* transfer, int64_t announced) {
  Resume& resume = work->resume;
  BodyDestination into{transfer->file, work->temp_path, work->body_staging,
                       resume.kept ? &resume.record : nullptr, resume.from};
  BodyEnd end = receive_body(&transfer->connection, into, announced);
  if (end == BodyEnd::kPassing) failed_in_passing();
  return end == BodyEnd::kWhole;
}

// The announced length, checked against what the index lists.
bool usable_length(int64_t* announced, int64_t expected) {
  if (!content_length(work->header, announced) || *announced == 0) {
    log_message(0, "httpget(): no usable Content-Length.");
    return false;
  }
  if (expected != kSizeUnknown && *announced != expected) {
    log_message(0, "httpget(%s): unexpected size (%lld announced, %lld listed).", work->url,
                static_cast<long long>(*announced), static_cast<long long>(expected));
    return false;
  }
  log_message(1, "length=%lld", static_cast<long long>(*announced));
  return true;
}

// The most of a refused answer's body that is read and dropped to keep
// its connection; past it, a new connection costs less.
constexpr int64_t kDroppedBodyMax = kBodyStaging;

// After an answer other than 200: a short, announced body is read and
// dropped, and the connection may carry the next request.
void drop_short_body(Transfer* transfer) {
  int64_t announced = 0;
  if (!transfer->may_keep || !content_length(work->header, &announced) || announced > kDroppedBodyMax) {
    return;
  }
  long long deadline = transport_deadline(config.httptimeout);
  for (int64_t taken = 0; taken < announced;) {
    ReadEnd end = ReadEnd::kDone;
    ssize_t got = transport_receive(&transfer->connection, work->body_staging,
                                    static_cast<size_t>(announced - taken), deadline, 0, &end);
    if (got <= 0) return;
    taken += got;
  }
  transfer->keep = keeps_connection(work->header);
}

// A refused answer: logged, and an overloaded server's asked again.
void refuse_answer(Transfer* transfer) {
  copy_line(work->header, work->status_line, sizeof work->status_line);
  log_message(0, "httpget(%s): %s", work->url, work->status_line);
  if (is_passing_status(response_code(work->header))) {
    failed_in_passing();
    work->end.retry_after_s = retry_after_seconds(work->header, static_cast<long long>(time(nullptr)));
  }
  drop_short_body(transfer);
}

enum class Answer { kFailed, kWhole, kRedirect, kSendAgain, kStartOver };

// Nothing of an answer came on a kept connection: it was closed or reset
// while it waited.
bool ended_unanswered(const Transfer& transfer, ReadEnd end) {
  return transfer.reused && work->header[0] == '\0' &&
         (end == ReadEnd::kClosed || end == ReadEnd::kFailed);
}

// Steps from the status check on. A redirect with a Location is left to
// the caller; any other answer but "200" fails.
Answer receive_response(Transfer* transfer, int64_t expected, int64_t* announced) {
  ReadEnd end = ReadEnd::kDone;
  if (!read_response_header(&transfer->connection, config.httptimeout, work->header, &end)) {
    if (ended_unanswered(*transfer, end)) return Answer::kSendAgain;
    log_read_end(end, "header");
    if (end != ReadEnd::kTooLong) failed_in_passing();
    return Answer::kFailed;
  }
  log_message(1, "httpget(): header:[%s]", work->header);
  HttpStatus status = response_status(work->header);
  if (status == HttpStatus::kNotHttp) return Answer::kFailed;
  if (status == HttpStatus::kNotOk && is_redirect(response_code(work->header)) &&
      location_value(work->header, work->location) != LocationEnd::kMissing) {
    return Answer::kRedirect;
  }
  switch (resume_answer(&work->resume, work->header, transfer->file, announced)) {
    case RangeAnswer::kRefused:
      refuse_answer(transfer);
      return Answer::kFailed;
    case RangeAnswer::kMismatch:
      return Answer::kStartOver;
    case RangeAnswer::kWhole:
      if (!usable_length(announced, expected)) return Answer::kFailed;
      break;
    case RangeAnswer::kRest:
      break;
  }
  if (!received_body(transfer, *announced)) return Answer::kFailed;
  transfer->keep = keeps_connection(work->header);
  return Answer::kWhole;
}

// Where the request goes: the listed URL, then each redirect's target.
struct Target {
  const char* url;
  uint32_t port;
  const char* path;  // within url
  int redirects;     // followed so far
  uint64_t asked[kRedirectsMax + 1];  // the hash of every URL asked for
};

void start_target(Target* target, uint32_t port, const char* path) {
  target->url = work->url;
  target->port = port;
  target->path = path;
  target->redirects = 0;
  target->asked[0] = text_hash(work->url, strlen(work->url));
}

// The Location of the answer, resolved and checked, becomes next_url:
// false (logged) for a target that cannot be followed.
bool next_target(const Target& target) {
  LocationEnd found = location_value(work->header, work->location);
  if (found != LocationEnd::kFound) {
    log_message(0, found == LocationEnd::kTooLong ? "httpget(%s): redirect target over %lu characters."
                                                  : "httpget(%s): unusable redirect target.",
                work->url, static_cast<unsigned long>(kRedirectTargetMax));
    return false;
  }
  if (target.redirects == kRedirectsMax) {
    log_message(0, "httpget(%s): more than %d redirects.", work->url, kRedirectsMax);
    return false;
  }
  ResolveEnd resolved = resolve_location(target.url, work->location, work->next_url, sizeof work->next_url);
  if (resolved == ResolveEnd::kNotHttp) {
    // The line the guide documents, kept as it was before https was followed.
    log_message(0, "httpget(%s): redirected to %s, which is not http: not followed.", work->url,
                work->location);
    return false;
  }
  // What came encrypted goes on encrypted: a plain hop would show the
  // request, the credentials among it, to anyone on the way.
  if (work->tls && strncmp(work->next_url, kHttpScheme, kHttpSchemeLength) == 0) {
    log_message(0, "httpget(%s): redirected from https to %s, which is plain http: not followed.",
                work->url, work->next_url);
    return false;
  }
  if (resolved == ResolveEnd::kTooLong) {
    log_message(0, "httpget(%s): redirect target over %lu characters.", work->url,
                static_cast<unsigned long>(kRedirectTargetMax));
    return false;
  }
  uint64_t hash = text_hash(work->next_url, strlen(work->next_url));
  for (int i = 0; i <= target.redirects; ++i) {
    if (target.asked[i] != hash) continue;
    log_message(0, "httpget(%s): redirect loop at %s.", work->url, work->next_url);
    return false;
  }
  return true;
}

// startup_server's host and port: the only server the upstream's
// credentials go to.
bool same_server_as_configured(uint32_t port) {
  uint32_t server_port = 0;
  const char* server_path = nullptr;
  bool tls = false;
  return split_url(config.startup_server, work->server_host, &server_port, &server_path, &tls) &&
         server_port == port && strcasecmp(work->server_host, work->host) == 0;
}

// The Authorization line for the target: withheld, and said so, from any
// other server than startup_server's.
bool authorize_for(uint32_t port) {
  if (!form_authorization()) return false;
  if (work->authorization[0] == '\0' || same_server_as_configured(port)) return true;
  work->authorization[0] = '\0';
  work->authorization_masked[0] = '\0';
  log_message(0, "httpget(%s): credentials withheld from %s:%lu, which is not startup_server.",
              work->url, work->host, static_cast<unsigned long>(port));
  return true;
}

// Follows a redirect: a new connection (to the proxy, or to the target's
// server) for the target's request.
bool follow_redirect(Transfer* transfer, Target* target) {
  if (!next_target(*target)) return false;
  // The connection served the old target's server; the next hop may use it.
  drop_short_body(transfer);
  release_connection(transfer);
  int code = response_code(work->header);
  memcpy(work->hop_url, work->next_url, strlen(work->next_url) + 1);
  target->asked[++target->redirects] = text_hash(work->hop_url, strlen(work->hop_url));
  target->url = work->hop_url;
  log_message(1, "httpget(): redirected (%d) to %s.", code, work->hop_url);
  if (!split_url(work->hop_url, work->host, &target->port, &target->path, &work->tls)) {
    log_message(0, "httpget(%s): redirect target over %lu characters.", work->url,
                static_cast<unsigned long>(kRedirectTargetMax));
    return false;
  }
  log_message(1, "httpget(): [%s:%lu%s]", work->host, static_cast<unsigned long>(target->port),
              target->path);
  if (open_connection(transfer, target->port, work->hop_url) != ConnectEnd::kConnected) return false;
  log_message(1, "httpget(): connect ok.");
  return authorize_for(target->port);
}

// After an answer that did not fit the partial: the same target is asked
// for the whole file, on the same connection when its answer left it fit.
bool ask_again_whole(Transfer* transfer) {
  drop_short_body(transfer);
  if (!transfer->keep) return reconnect(transfer);
  transfer->keep = false;
  transfer->reused = true;
  return true;
}

// The request and its answer, again for each redirect.
bool converse(Transfer* transfer, uint32_t port, const char* path, int64_t expected,
              int64_t* announced) {
  Target target;
  start_target(&target, port, path);
  if (!form_authorization()) return false;
  for (;;) {
    bool sent = send_request(transfer, target.port, target.path, target.redirects > 0);
    if (!sent && !transfer->reused) return false;
    Answer answer = sent ? receive_response(transfer, expected, announced) : Answer::kSendAgain;
    if (answer == Answer::kSendAgain) {
      if (!connect_again(transfer)) return false;
      continue;
    }
    if (answer == Answer::kStartOver) {
      if (!ask_again_whole(transfer)) return false;
      continue;
    }
    if (answer != Answer::kRedirect) return answer == Answer::kWhole;
    if (!follow_redirect(transfer, &target)) return false;
  }
}

// Everything before the connection: the URL, the temporary path, the
// proxy and its credentials, and the port and path that the request
// names. False means refused.
bool prepare_transfer(const char* channel, const char* name, uint32_t* port, const char** path) {
  if (!form_url(channel, name)) return false;
  fold_url_slashes(work->url);
  if (has_dotdot_component(name)) return false;
  if (!compose_path(work->temp_path, "httpget", "%s/%s", config.temppath, base_name(name))) {
    return false;
  }
  make_dirs(work->temp_path);
  if (!split_url(work->url, work->host, port, path, &work->tls)) return false;
  split_proxy_setting(work->proxy_host, work->proxy_credentials);
  work->proxy_port = split_port(work->proxy_host, kDefaultProxyPort);
  log_message(1, "httpget(): [%s:%lu%s]", work->host, static_cast<unsigned long>(*port), *path);
  return true;
}

// The partial that an earlier attempt left at the temporary path, if
// this download may continue it.
void take_up_partial(const char* channel, const char* name, int64_t expected) {
  resume_prepare(&work->resume, work->temp_path + temp_root_length(), work->url, channel, name, expected);
}

// Everything once the connection stands: the output file, the request,
// the answer, and the unpacking.
// *downloaded: the body's length once it has arrived whole.
int exchange(Transfer* transfer, uint32_t port, const char* path, int unpack, int64_t expected,
             int64_t* downloaded) {
  log_message(1, "httpget(): connect ok.");
  transfer->file = work->resume.kept ? open_partial() : open_output_clearing_the_way();
  if (transfer->file < 0) {
    log_message(0, "httpget(): failed to open %s (%s).", work->temp_path, strerrordesc_np(errno));
    return fail_transfer(transfer);
  }
  log_message(1, "httpget(): storing to %s.", work->temp_path);

  int64_t announced = 0;
  if (!converse(transfer, port, path, expected, &announced)) return fail_transfer(transfer);

  // On its way to the disk now, from the thread that wrote it: the sync
  // before the file is placed then finds little left to write.
  file_start_writeback(transfer->file);
  close_transfer(transfer);
  *downloaded = announced;
  log_message(0, "%s downloaded (%lld).", work->url, static_cast<long long>(work->resume.from + announced));
  resume_done(&work->resume);
  if (!unpack) return 0;
  return unrarifneeded(work->temp_path);
}

}  // namespace

SpeedLimit speed_limit = kSpeedLimit;

namespace {

int attempt_download(const char* channel, const char* name, int unpack, int64_t expected_size,
                     int64_t* downloaded) {
  uint32_t port = 0;
  const char* path = nullptr;
  if (!prepare_transfer(channel, name, &port, &path)) return refuse_call();
  take_up_partial(channel, name, expected_size);

  Transfer transfer;
  transfer.may_keep = config.keepalive != 0;
  ConnectEnd connected = open_connection(&transfer, port, work->url);
  if (connected == ConnectEnd::kNoSocket) return refuse_call();
  if (connected != ConnectEnd::kConnected) return fail_transfer(&transfer);
  return exchange(&transfer, port, path, unpack, expected_size, downloaded);
}

// Each attempt logs its own lines; one that failed for a passing cause is
// followed by another, up to retries of them.
int download(const char* channel, const char* name, int unpack, int64_t expected_size,
             int64_t* downloaded) {
  for (int attempt = 1;; ++attempt) {
    work->end = AttemptEnd{};
    int result = attempt_download(channel, name, unpack, expected_size, downloaded);
    if (result == 0 || !retry_after_failure(work->url, attempt, work->end)) return result;
  }
}

}  // namespace

int httpget(const char* channel, const char* name, int unpack, int64_t expected_size) {
  work = &slots[0];
  int64_t downloaded = 0;
  int result = download(channel, name, unpack, expected_size, &downloaded);
  if (downloaded > 0) metrics_bytes_downloaded(static_cast<uint64_t>(downloaded));
  return result;
}

int httpget_in_slot(size_t slot, const char* channel, const char* name, int64_t expected_size,
                    int64_t* downloaded) {
  work = &slots[slot];
  *downloaded = 0;
  return download(channel, name, 0, expected_size, downloaded);
}

void httpget_forget_addresses() {
  addresses_forget();
  httpget_end_pass();
}

void httpget_end_pass() {
  for (size_t slot = 0; slot < kHttpSlots; ++slot) transport_drop_kept(slot);
  tls_end_pass();
}

int httpget_connected(int sock, const char* channel, const char* name, int unpack,
                      int64_t expected_size) {
  work = &slots[0];
  uint32_t port = 0;
  const char* path = nullptr;
  if (!prepare_transfer(channel, name, &port, &path)) {
    sock_close(sock);
    return refuse_call();
  }
  take_up_partial(channel, name, expected_size);
  Transfer transfer;
  transfer.port = port;
  transport_adopt(&transfer.connection, sock);
  int64_t downloaded = 0;
  int result = exchange(&transfer, port, path, unpack, expected_size, &downloaded);
  if (downloaded > 0) metrics_bytes_downloaded(static_cast<uint64_t>(downloaded));
  return result;
}
