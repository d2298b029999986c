// What the LAN server's session designs share: the listening socket, the
// session bound, admission, the request's resolution and the lines about
// them.
#include "lanserver/minihttp.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/config.h"
#include "core/config_lan.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "core/process_state.h"
#include "core/text.h"
#include "lanserver/listener.h"
#include "mirror/filestore.h"

std::atomic<int> listen_socket{-1};
ClientWaits client_waits;

namespace {

std::atomic<ListenerState> listener_state{ListenerState::kStarting};
// Raised when main takes the listening socket at shutdown: from then on
// the listener no longer waits on it or accepts from it.
std::atomic<bool> listen_socket_taken{false};
// Orders main's taking of the socket against the listener's close of it,
// so that neither acts on a number that was given to another file.
std::mutex listen_socket_lock;

// The low 16 bits of listenport are the TCP port.
constexpr uint32_t kPortBits = 0xFFFF;
// The first configuration dump comes moments after the listener starts:
// it waits this long at most for the bind to succeed or fail.
constexpr long long kListenerSettleMs = 2000;
constexpr unsigned kListenerSettlePollMs = 10;
// main at shutdown waits this long at most for the listener to end (it
// sees the stop within a second, kListenerWakeMs), so that the listener's
// last lines come before the daemon's ended banner.
constexpr long long kListenerEndMs = 3000;

// Handles one session holds at most: its connection, the mirror's
// directory while the file is looked up, and the file.
constexpr unsigned long kHandlesPerSession = 3;
// Handles kept out of the sessions' reach for the rest of the daemon: the
// log, the listening socket, the standard streams, and the update pass
// with its connection, its files and the archive library's.
constexpr unsigned long kHandlesReserved = 64;
// One address holds at most this fraction of the sessions (at least one),
// so that a host keeping connections open cannot make the others wait:
// its connections beyond the share are closed at once.
constexpr unsigned long kAddressShareDivisor = 4;

// A port whose low 16 bits are zero would bind a port the kernel picks,
// not the one the log announces: it fails like any other bind.
// An IPv6 address takes IPv4 clients too: "::" is every address of both.
bool bind_listener(int fd, const IpAddress& at) {
  sock_reuse_address(fd);
  if (at.family == AF_INET6) sock_dual_stack(fd);
  uint32_t port = static_cast<uint32_t>(config.listenport.load()) & kPortBits;
  sockaddr_storage address{};
  socklen_t length = 0;
  ip_address_socket(at, static_cast<uint16_t>(port), &address, &length);
  if (port == 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    log_message(0, "minihttp(): bind() failed. Invalid config?");
    return false;
  }
  return true;
}

// Sessions that fit in the handle limit beside the handles kept for the
// rest of the daemon, so that idle clients can never take the handles the
// update pass needs.
unsigned long sessions_for_handle_limit(unsigned long* limit_out) {
  if (!handle_limit(limit_out)) {
    *limit_out = 0;
    return kSessionsCeiling;
  }
  if (*limit_out < kHandlesReserved + kHandlesPerSession) return 1;
  unsigned long bound = (*limit_out - kHandlesReserved) / kHandlesPerSession;
  return bound < kSessionsCeiling ? bound : kSessionsCeiling;
}

// Writes a log line about text that came from a client, shown as
// client_text_for_log shows it: no secret, and a bounded share of the
// line. The first kept characters are the operator's base path. Escaped
// once here, the text passes the log's own escaping unchanged.
void log_client_text(unsigned level, const char* format, const char* text, size_t kept = 0) {
  if (!log_wants(level)) return;
  char shown[kClientTextLogCapacity];
  client_text_for_log(text, kept, shown, sizeof shown);
  log_message(level, format, shown);
}

// Opens a regular file under base and nothing else (file_open_beneath):
// -1 for anything else, as for a missing file. *length is the file's
// length in bytes. The open does not wait on a FIFO; a regular file on a
// local disk opens at once, so the event loop opens it itself.
int open_mirror_file(const char* base, const char* cleaned, FileFacts* file) {
  char relative[kRequestCapacity];
  copy_cut(relative, sizeof relative, cleaned);
  normalize_path(relative);
  const char* name = relative[0] == '/' ? relative + 1 : relative;
  if (name[0] == '\0') return -1;  // base itself
  char base_path[kSettingCapacity];
  copy_cut(base_path, sizeof base_path, base);
  normalize_path(base_path);
  size_t length = 0;
  int fd = file_open_beneath(base_path, name, &length, &file->modified);
  file->length = length;
  return fd;
}

// One name the request may mean: cleaned, joined, shown at level 1, and
// opened under base unless it would leave it. An open regular file or -1;
// work holds the joined path. path is cleaned in place.
int look_up(const char* base, char* path, char* work, FileFacts* file) {
  clean_request_path(path);
  bool joined = join_request_path(work, kWorkCapacity, base, path);
  log_client_text(1, "minihttp():\"%s\" assumed.", work, strlen(base) + 1);  // and its slash
  return joined && !path_leaves_base(path) ? open_mirror_file(base, path, file) : -1;
}

}  // namespace

void set_listener_state(ListenerState state) {
  listener_state.store(state);
  metrics_lan_listening(state == ListenerState::kListening);
}

int listener_open(bool nonblocking, bool* listening) {
  block_broken_pipe();
  set_listener_state(ListenerState::kStarting);
  log_message(0, "minihttp(): started.");
  *listening = false;
  IpAddress at = config_listen_address();
  int fd = sock_open(nonblocking, at.family);
  if (fd < 0) return -1;
  // Bound, and listening, before main can see the socket: from then on
  // main may take and close it at any moment.
  if (!bind_listener(fd, at)) {
    sock_close(fd);
    return -1;
  }
  *listening = listen(fd, kListenBacklog) == 0;
  listen_socket_taken.store(false);
  listen_socket.store(fd);
  return fd;
}

int listener_socket() { return listen_socket_taken.load() ? -1 : listen_socket.load(); }

void listener_close() {
  {
    std::lock_guard<std::mutex> hold(listen_socket_lock);
    int fd = listen_socket.exchange(-1);
    if (fd >= 0) sock_close(fd);
  }
  flush_all_refusals();
  log_message(0, "minihttp(): ended.");
  set_listener_state(ListenerState::kDown);
}

unsigned long session_bound_at_start() {
  unsigned long limit = 0;
  unsigned long bound = sessions_for_handle_limit(&limit);
  log_message(0, "minihttp(): at most %lu clients at once (handle limit %lu).", bound, limit);
  log_message(0, "minihttp(): ready for clients.");
  return bound;
}

unsigned long address_share(unsigned long bound) {
  unsigned long share = bound / kAddressShareDivisor;
  return share == 0 ? 1 : share;
}

void log_bound_reached(unsigned long bound, long long now_ms, long long* logged_ms) {
  if (*logged_ms != 0 && now_ms - *logged_ms < kBoundLogMs) return;
  *logged_ms = now_ms;
  log_message(0, "minihttp(): %lu clients at once, the most the handle limit allows; "
                 "new ones wait.", bound);
}

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void log_accept_paused(int error, bool* starved) {
  if (*starved) return;
  log_message(0, "minihttp(): accept() failed: %s. Pausing new clients.", strerrordesc_np(error));
  *starved = true;
}

void log_accept_resumed(bool* starved) {
  if (!*starved) return;
  log_message(0, "minihttp(): accept() works again.");
  *starved = false;
}

bool client_in_subnet(int client, const IpAddress& peer, long long now_ms) {
  if (config_subnet_admits(peer)) {
    flush_refusals(now_ms);
    return true;
  }
  // Counted before the close, so a client that sees the close finds it counted.
  metrics_connection_refused();
  sock_close(client);
  note_refusal(peer, now_ms);
  return false;
}

void refuse_over_share(int client, const IpAddress& peer, unsigned long share, long long now_ms) {
  metrics_connection_over_share();
  sock_close(client);
  note_over_share(peer, share, now_ms);
}

void log_admitted(int client, const IpAddress& peer) {
  sock_no_delay(client);
  metrics_connection_admitted();
  char text[kIpTextCapacity];
  ip_address_text(peer, text);
  log_message(0, "minihttp(): %s connected.", text);
}

Resolution resolve_request(const RequestReader* request, char* work, int* fd, FileFacts* file) {
  if (log_wants(1)) {
    char masked[kRequestCapacity];
    mask_credentials(request->text, masked, sizeof masked);
    log_client_text(1, "minihttp(): requset:\"%s\"", masked);
  }
  if (request_method(request->text) == Method::kOther || request_has_nul(request))
    return Resolution::kNoAnswer;

  char path[kRequestCapacity];
  request_path(request->text, path, sizeof path);
  log_client_text(1, "minihttp():\"%s\" requested.", path);
  // A client that encodes its paths (another vestrel, as it asks any
  // upstream) means the decoded name; a file named as sent comes first.
  char decoded[kRequestCapacity];
  bool has_decoded = decode_request_path(path, decoded, sizeof decoded);
  char base[kSettingCapacity];
  config_basepath(base);

  ClientIsDownloading.fetch_add(1);
  *file = FileFacts{0, 0};
  *fd = look_up(base, path, work, file);
  if (*fd < 0 && has_decoded) *fd = look_up(base, decoded, work, file);
  if (*fd >= 0) return Resolution::kFile;
  metrics_request_not_found();
  // The path as sent, cleaned, as the operator would look for it.
  join_request_path(work, kWorkCapacity, base, path);
  log_client_text(0, "minihttp():\"%s\" not found.", work, strlen(base) + 1);
  ClientIsDownloading.fetch_sub(1);
  return Resolution::kNotFound;
}

namespace {

// An HTTP/1.1 connection stays open after the answer unless the client
// said close, the head went past the bound (its rest is no request), a
// body follows that is never read, or the connection had its requests.
bool keeps_alive(const RequestReader* request, const RequestHead& head, unsigned answered) {
  return head.http11 && !head.close && !head.body && !request->cut &&
         answered + 1 < kRequestsPerConnection;
}

}  // namespace

Intake take_request_bytes(int client, RequestReader* request, char* scratch, size_t* seen) {
  *seen = 0;
  ssize_t got;
  do {
    got = sock_recv(client, scratch, kWorkCapacity, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Intake::kNone;
  if (got <= 0) return Intake::kClosed;
  *seen = static_cast<size_t>(got);
  RequestState state = RequestState::kReading;
  size_t used = 0;
  while (used < *seen && state == RequestState::kReading)
    state = request_take(request, scratch[used++]);
  // Taken as far as the request went; a peek showed them, so they are there.
  for (size_t left = used; left > 0;) {
    ssize_t taken = sock_recv(client, scratch, left, MSG_DONTWAIT);
    if (taken <= 0) return Intake::kClosed;
    left -= static_cast<size_t>(taken);
  }
  switch (state) {
    case RequestState::kReading: return Intake::kSome;
    case RequestState::kComplete: return Intake::kComplete;
    default: return Intake::kUnreadable;
  }
}

bool plan_refusal(RequestReader* request, Resolution resolution, unsigned answered,
                  Answer* answer) {
  // Text that did not end is kept unterminated while it is read.
  if (resolution == Resolution::kUnreadable) request->text[request->length] = '\0';
  RequestHead head = request_head(request->text);
  if (!head.http11) return false;
  Status status = Status::kNotFound;
  if (resolution == Resolution::kUnreadable || request_has_nul(request)) {
    status = Status::kBadRequest;
  } else if (resolution == Resolution::kNoAnswer) {
    status = Status::kNotAllowed;
  }
  *answer = refusal_answer(status, head.method);
  answer->keep_alive = status != Status::kBadRequest && keeps_alive(request, head, answered);
  return true;
}

bool plan_request_answer(const RequestReader* request, int fd, const FileFacts& file,
                         unsigned answered, Answer* answer) {
  RequestHead head = request_head(request->text);
  *answer = plan_answer(head, file);
  answer->keep_alive = keeps_alive(request, head, answered);
  if (!answer->body || answer->first == 0 || file_seek(fd, answer->first)) return true;
  log_message(0, "minihttp(): read() failed.");
  return false;
}

size_t format_response_header(char* work, const Answer& answer, const FileFacts& file,
                              int64_t planned_at) {
  return format_answer_header(work, kWorkCapacity, answer, file, planned_at);
}

void log_body_end(size_t left) {
  if (left == 0) {
    log_message(1, "minihttp(): read() == 0.");
  } else {
    log_message(0, "minihttp(): the file shrank while it was sent, %llu bytes short; transfer cut off.",
                static_cast<unsigned long long>(left));
  }
}

void log_send_failed(int error) {
  log_message(0, "minihttp(): send() failed (%s).", strerrordesc_np(error));
}

void listen_socket_close() {
  {
    std::lock_guard<std::mutex> hold(listen_socket_lock);
    int fd = listen_socket.load();
    if (fd < 0 || listen_socket_taken.exchange(true)) return;
    // Where stopping it leaves it open, the listener still owns the number
    // and closes it when its loop ends.
    if (sock_stop_listening(fd)) listen_socket.store(-1);
  }
  long long deadline = monotonic_ms() + kListenerEndMs;
  while (listener_state.load() != ListenerState::kDown && monotonic_ms() < deadline)
    usleep(kListenerSettlePollMs * 1000);
  // Written here should the listener not have ended in time.
  flush_all_refusals();
}

void minihttp_report_if_down() {
  long long deadline = monotonic_ms() + kListenerSettleMs;
  while (listener_state.load() == ListenerState::kStarting && monotonic_ms() < deadline)
    usleep(kListenerSettlePollMs * 1000);
  if (listener_state.load() != ListenerState::kListening)
    log_message(0, "minihttp(): not listening; no LAN client is served until a restart.");
}
