// The LAN server with a thread per connection: a listener thread admits
// clients and hands each to a session thread, one that waits after its
// last connection or a new one. Windows' only design, and Linux's with
// VESTREL_LAN_THREADS; see listener.h.
#include "lanserver/minihttp.h"

#ifdef VESTREL_LAN_THREADS

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "core/process_state.h"
#include "core/stop.h"
#include "core/text.h"
#include "lanserver/listener.h"
#include "mirror/filestore.h"

namespace {


// A session's deepest call (a level-1 log line from inside the transfer)
// used about 12 KiB of its stack, the thread's own record and TLS at the
// top included; 15 KiB under AddressSanitizer. Untouched pages of the
// reserve cost no memory. ThreadSanitizer adds its own per-thread state to
// the size asked for; the sanitizers get a wider margin all the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MINIHTTP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MINIHTTP_SANITIZED 1
#endif
#endif
#ifdef MINIHTTP_SANITIZED
constexpr size_t kSessionStackSize = 256 * 1024;
#else
constexpr size_t kSessionStackSize = 64 * 1024;
#endif

// A session thread that has closed its connection waits this long for the
// next one before it ends: starting a thread costs more than serving a
// small file. A thread still serves one connection at a time.
constexpr int kIdleThreadSeconds = 10;

// Kept until the process ends and never destroyed: exit() would otherwise
// wait in a condition variable's destructor for the threads still waiting
// on it.
template <class T>
union Lasting {
  Lasting() : value() {}
  ~Lasting() {}
  T value;
};

// Where a session thread waits for its next connection. A thread holds
// one record from its start to its end. The records outlive the threads,
// so the listener may wake one after letting go of its lock, however fast
// the thread then serves and ends: a late wake-up is only a spurious one.
struct IdleThread {
  std::mutex lock;
  std::condition_variable wake;
  int client = -1;  // the connection handed over; guarded by lock
};
Lasting<IdleThread[kSessionsCeiling]> thread_records;

// Guarded by idle_lock: threads waiting for a connection, the latest on
// top, and the records no thread holds (those from unused_records on were
// never taken).
std::mutex idle_lock;
IdleThread* idle_threads[kSessionsCeiling];
size_t idle_count = 0;
IdleThread* free_records[kSessionsCeiling];
size_t free_count = 0;
size_t unused_records = 0;

// Sessions open, and the most the handle limit allows. The listener waits
// on session_room while the bound is reached; a session that ends at the
// bound wakes it.
std::atomic<unsigned long> sessions_open{0};
std::atomic<unsigned long> session_bound{1};
std::mutex session_room_lock;
Lasting<std::condition_variable> session_room;

// The address of every open session, by its connection, so that a
// session gives back its address's share as it closes. Guarded by
// share_lock; at most one entry per session, so never more than
// kSessionsCeiling.
struct SessionAddress {
  int client;
  ShareKey address;      // an IPv6 client's /64
  long long idle_since;  // kept alive and waiting for a next request; 0 busy
};
std::mutex share_lock;
SessionAddress session_addresses[kSessionsCeiling];
size_t session_address_count = 0;

// idle_since of a connection shut down to make room: it ends by itself.
constexpr long long kLettingGo = -1;
// Both directions of a connection, shut down from another thread: the
// session's wait ends and its next receive sees the end. The same number
// on both systems.
constexpr int kShutBoth = 2;

// The longest idle entry, of address unless any: nullptr when none.
// Under share_lock.
SessionAddress* longest_idle(const ShareKey* address) {
  SessionAddress* found = nullptr;
  for (size_t i = 0; i < session_address_count; ++i) {
    SessionAddress* entry = &session_addresses[i];
    if (entry->idle_since <= 0 || (address != nullptr && !share_key_equal(entry->address, *address))) continue;
    if (found == nullptr || entry->idle_since < found->idle_since) found = entry;
  }
  return found;
}

// Under share_lock, so that the connection is not closed meanwhile: its
// number cannot belong to another file yet.
void let_go(SessionAddress* entry) {
  entry->idle_since = kLettingGo;
  shutdown(entry->client, kShutBoth);
}

// A kept-alive connection starts or ends its wait for a next request.
void mark_idle(int client, bool idle) {
  std::lock_guard<std::mutex> hold(share_lock);
  for (size_t i = 0; i < session_address_count; ++i) {
    SessionAddress* entry = &session_addresses[i];
    if (entry->client != client || entry->idle_since == kLettingGo) continue;
    entry->idle_since = idle ? monotonic_ms() : 0;
    return;
  }
}

// At the bound, a client waits: the longest idle kept-alive connection
// makes room for it, unless one does so already.
void let_go_for_waiting_client() {
  std::lock_guard<std::mutex> hold(share_lock);
  for (size_t i = 0; i < session_address_count; ++i) {
    if (session_addresses[i].idle_since == kLettingGo) return;
  }
  SessionAddress* idle = longest_idle(nullptr);
  if (idle != nullptr) let_go(idle);
}

// Records the connection against its address's share; false when the
// address holds its share already, and none of its connections only waits
// for a next request: the longest idle of them makes room.
bool take_share(int client, ShareKey address, unsigned long share) {
  std::lock_guard<std::mutex> hold(share_lock);
  unsigned long held = 0;
  for (size_t i = 0; i < session_address_count; ++i) {
    if (share_key_equal(session_addresses[i].address, address)) ++held;
  }
  if (session_address_count == kSessionsCeiling) return false;
  if (held >= share) {
    SessionAddress* idle = longest_idle(&address);
    if (idle == nullptr) return false;
    let_go(idle);
  }
  session_addresses[session_address_count++] = {client, address, 0};
  return true;
}

// Before the connection is closed: once closed, its number may come back
// with the next client.
void give_back_share(int client) {
  std::lock_guard<std::mutex> hold(share_lock);
  for (size_t i = 0; i < session_address_count; ++i) {
    if (session_addresses[i].client == client) {
      session_addresses[i] = session_addresses[--session_address_count];
      return;
    }
  }
}

void close_connection(int client) {
  give_back_share(client);
  sock_close(client);
}

// Waits until the client is ready for events (POLLIN: it has sent
// something or closed; POLLOUT: it can take more); false when the deadline
// passed first, then with errno ETIMEDOUT.
bool wait_ready(int client, short events, long long deadline_ms) {
  for (;;) {
    long long left = deadline_ms - monotonic_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    int ready = sock_poll(client, events, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0) errno = ETIMEDOUT;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Reads one request: kComplete, kUnreadable, or kClosed when the client
// closed, erred or went past its deadline. A kept-alive connection waits
// the idle time for the next request's first byte, which starts the
// request's deadline for the whole of it. What follows the request stays
// unread. scratch is the work buffer, free until the request is read.
Intake read_request(int client, RequestReader* request, char* scratch, bool kept_alive) {
  request_begin(request);
  long long deadline =
      monotonic_ms() + (kept_alive ? client_waits.keepalive_ms.load() : client_waits.request_ms.load());
  bool idle = kept_alive;
  if (idle) mark_idle(client, true);
  for (;;) {
    size_t seen = 0;
    Intake intake = take_request_bytes(client, request, scratch, &seen);
    if (intake == Intake::kNone) {
      if (!wait_ready(client, POLLIN, deadline)) return Intake::kClosed;
      continue;
    }
    if (idle) {
      idle = false;
      mark_idle(client, false);
      deadline = monotonic_ms() + client_waits.request_ms.load();
    }
    if (intake != Intake::kSome) return intake;
  }
}

// The end of the client wait, counted from the last byte the client took:
// a wake-up that moves nothing (urgent data, a spurious one) does not
// start the wait again, so a client that takes nothing is let go in time.
long long quiet_deadline() { return monotonic_ms() + client_waits.idle_ms.load(); }

// Sends the whole piece on the non-blocking connection, as one blocking
// send with a time-out would: true when all of it went, else false with
// the reason in errno. MSG_MORE in flags holds the piece back for what
// follows.
bool send_piece(int client, const char* data, size_t length, int flags, long long* deadline) {
  size_t done = 0;
  while (done < length) {
    ssize_t got = sock_send(client, data + done, length - done, flags | MSG_NOSIGNAL);
    if (got > 0) {
      done += static_cast<size_t>(got);
      *deadline = quiet_deadline();
      continue;
    }
    if (got == 0) errno = EPIPE;
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(client, POLLOUT, *deadline)) {
      metrics_bytes_sent(done);
      return false;
    }
  }
  metrics_bytes_sent(length);
  return true;
}

// One response body: exactly the length the header announced goes out,
// however the file grows or shrinks in place meanwhile.
struct Body {
  int client;
  int fd;
  size_t left;         // bytes still to send
  long long deadline;  // the client wait, from the last byte it took
};

size_t at_most_left(const Body& body, size_t size) { return body.left < size ? body.left : size; }

// Sends the body from where the file stands through the work buffer, one
// chunk per read and send. False when the client broke the transfer off or
// stopped taking it.
bool stream_chunks(Body* body, char* work) {
  for (;;) {
    ssize_t got = body->left == 0 ? 0 : read(body->fd, work, at_most_left(*body, kWorkCapacity));
    if (got == 0) {
      log_body_end(body->left);
      return true;
    }
    if (got < 0) {
      log_message(0, "minihttp(): read() failed.");
      return true;
    }
    if (!send_piece(body->client, work, static_cast<size_t>(got), 0, &body->deadline)) {
      log_send_failed(errno);
      return false;
    }
    body->left -= static_cast<size_t>(got);
  }
}

// Sends the body with sendfile(): the same bytes and the same lines as
// reading and sending it chunk by chunk. A file system that cannot do it
// is served chunk by chunk. False as for stream_chunks.
bool stream_pieces(Body* body, char* work) {
  bool started = false;
  for (;;) {
    ssize_t got =
        body->left == 0 ? 0 : file_send_piece(body->client, body->fd, at_most_left(*body, kSendPiece));
    if (got > 0) {
      metrics_bytes_sent(static_cast<size_t>(got));
      body->left -= static_cast<size_t>(got);
      body->deadline = quiet_deadline();
      started = true;
      continue;
    }
    if (got == 0) {
      log_body_end(body->left);
      return true;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (wait_ready(body->client, POLLOUT, body->deadline)) continue;
      error = errno;
    }
    if ((error == EINVAL || error == ENOSYS) && !started) return stream_chunks(body, work);
    if (error == EIO) {
      log_message(0, "minihttp(): read() failed.");
      return true;
    }
    log_send_failed(error);
    return false;
  }
}

// True when the response went out to a client still taking it: the header,
// and the body as far as the file gave it; *whole when all it announced.
bool stream_file(int client, int fd, const Answer& answer, const FileFacts& file, char* work,
                 bool* whole) {
  size_t header = format_response_header(work, answer, file, static_cast<int64_t>(time(nullptr)));
  Body body{client, fd, static_cast<size_t>(file_bytes(answer)), quiet_deadline()};
  // Held back to leave in one segment with the start of the file, when
  // bytes of it follow: an answer that ends with its header leaves at once.
  if (!send_piece(client, work, header, body.left > 0 ? MSG_MORE : 0, &body.deadline)) return false;
  metrics_request_served();
  bool taken = stream_pieces(&body, work);
  *whole = body.left == 0;
  return taken;
}

// What becomes of the connection after a request.
enum class After : unsigned char {
  kCut,    // the client broke off or stopped taking: closed at once
  kClose,  // closed once the client has what was sent
  kNext,   // kept alive for the next request
};

// A request that gets no file: its HTTP/1.1 answer, or a close without a
// word.
After refuse(int client, RequestReader* request, Resolution resolution, unsigned answered,
             char* work) {
  Answer answer;
  if (!plan_refusal(request, resolution, answered, &answer)) return After::kCut;
  size_t length = format_response_header(work, answer, FileFacts{0, 0},
                                         static_cast<int64_t>(time(nullptr)));
  long long deadline = quiet_deadline();
  if (!send_piece(client, work, length, 0, &deadline)) return After::kCut;
  return answer.keep_alive ? After::kNext : After::kClose;
}

// Resolves the request to a file under basepath and streams it. A client
// that broke the transfer off or stopped taking it is closed at once,
// whatever it sent after its request; one whose answer went out whole
// waits for its next request when the answer says so.
After serve_request(int client, RequestReader* request, unsigned answered, char* work) {
  int fd;
  FileFacts file;
  Resolution resolution = resolve_request(request, work, &fd, &file);
  if (resolution != Resolution::kFile) return refuse(client, request, resolution, answered, work);
  Answer answer;
  bool whole = false;
  bool taken = plan_request_answer(request, fd, file, answered, &answer) &&
               stream_file(client, fd, answer, file, work, &whole);
  close(fd);
  ClientIsDownloading.fetch_sub(1);
  if (!taken) return After::kCut;
  return whole && answer.keep_alive ? After::kNext : After::kClose;
}

bool input_pending(int client) {
  return sock_unread_bytes(client) > 0;
}

// Closing a socket with unread input resets the connection and drops the
// end of the response still queued for the client. When the request ran
// past what was read, send the end of the response first and discard the
// client's input until it closes, for the client wait at the most.
void close_after_response(int client, const RequestReader* request, char* work) {
  if (request->cut || input_pending(client)) {
    shutdown(client, SHUT_WR);
    long long wait_ms = client_waits.idle_ms.load();
    long long deadline = monotonic_ms() + wait_ms;
    for (long long left = wait_ms; left > 0; left = deadline - monotonic_ms()) {
      if (sock_poll(client, POLLIN, static_cast<int>(left)) <= 0) break;
      if (sock_recv(client, work, kWorkCapacity, 0) <= 0) break;
    }
  }
  close_connection(client);
}

// --- session threads -------------------------------------------------------

// A record for a new session thread; nullptr when all are held, and the
// thread then serves one connection and ends.
IdleThread* take_record() {
  std::lock_guard<std::mutex> hold(idle_lock);
  if (free_count > 0) return free_records[--free_count];
  if (unused_records < kSessionsCeiling) return &thread_records.value[unused_records++];
  return nullptr;
}

void give_back_record(IdleThread* record) {
  std::lock_guard<std::mutex> hold(idle_lock);
  free_records[free_count++] = record;
}

// Hands the connection to a waiting session thread; false when none waits.
bool hand_to_idle_thread(int client) {
  IdleThread* idle;
  {
    std::lock_guard<std::mutex> hold(idle_lock);
    if (idle_count == 0) return false;
    idle = idle_threads[--idle_count];
  }
  {
    std::lock_guard<std::mutex> hold(idle->lock);
    idle->client = client;
  }
  // After the lock is let go, so that the thread does not wake only to
  // wait for it.
  idle->wake.notify_one();
  return true;
}

// True when the thread was still on the list and is off it now.
bool leave_idle_list(IdleThread* self) {
  std::lock_guard<std::mutex> hold(idle_lock);
  for (size_t i = 0; i < idle_count; ++i) {
    if (idle_threads[i] == self) {
      idle_threads[i] = idle_threads[--idle_count];
      return true;
    }
  }
  return false;
}

// The next connection for this thread; -1 when none came in time.
int wait_for_next_client(IdleThread* self) {
  {
    std::lock_guard<std::mutex> hold(self->lock);
    self->client = -1;
  }
  {
    std::lock_guard<std::mutex> hold(idle_lock);
    if (idle_count == kSessionsCeiling) return -1;
    idle_threads[idle_count++] = self;
  }
  std::unique_lock<std::mutex> hold(self->lock);
  auto handed = [self] { return self->client >= 0; };
  if (self->wake.wait_for(hold, std::chrono::seconds(kIdleThreadSeconds), handed))
    return self->client;
  hold.unlock();
  if (leave_idle_list(self)) return -1;
  // The listener took the thread off the list in the meantime: its
  // connection is on the way.
  hold.lock();
  self->wake.wait(hold, handed);
  return self->client;
}

}  // namespace

void serve_connection(int client) {
  log_message(1, "minihttp_session(): started.");
  metrics_session_opened();
  RequestReader request;
  char work[kWorkCapacity];
  After after = After::kCut;
  for (unsigned answered = 0;; ++answered) {
    Intake intake = read_request(client, &request, work, answered > 0);
    if (intake == Intake::kComplete) {
      after = serve_request(client, &request, answered, work);
    } else {
      after = intake == Intake::kUnreadable
                  ? refuse(client, &request, Resolution::kUnreadable, answered, work)
                  : After::kCut;
    }
    if (after != After::kNext) break;
  }
  if (after == After::kClose) {
    close_after_response(client, &request, work);
  } else {
    close_connection(client);
  }
  metrics_session_closed();
  log_message(1, "minihttp_session(): ended.");
}

namespace {

// --- listener --------------------------------------------------------------

void end_session() {
  if (sessions_open.fetch_sub(1) == session_bound.load()) {
    // Under the lock, so the wake-up cannot fall between the listener's
    // test and its wait.
    std::lock_guard<std::mutex> hold(session_room_lock);
    session_room.value.notify_one();
  }
}

// At the bound new clients wait in the kernel's queue until a session
// ends. Said in the log once a minute at most.
// A client that waits meanwhile is let in in place of an idle kept-alive
// connection, when there is one.
void wait_for_session_room(int listener, long long* logged_ms) {
  unsigned long bound = session_bound.load();
  if (sessions_open.load() < bound) return;
  log_bound_reached(bound, monotonic_ms(), logged_ms);
  while (sessions_open.load() >= bound && !stop_requested()) {
    if (sock_poll(listener, POLLIN, 0) > 0) let_go_for_waiting_client();
    std::unique_lock<std::mutex> hold(session_room_lock);
    if (sessions_open.load() < bound) return;
    session_room.value.wait_for(hold, std::chrono::milliseconds(kListenRetryMs));
  }
}

// accept() found no handle or memory: pause, rather than fail again at
// once in a loop, and say so once for the whole spell.
void pause_accepting(int error, bool* starved) {
  log_accept_paused(error, starved);
  usleep(kAcceptPauseMs * 1000);
}

void admit_or_drop(int client, const IpAddress& peer, const pthread_attr_t* attributes) {
  long long now = monotonic_ms();
  if (!client_in_subnet(client, peer, now)) return;
  unsigned long share = address_share(session_bound.load());
  if (!take_share(client, share_key_of(peer), share)) {
    refuse_over_share(client, peer, share, now);
    return;
  }
  log_admitted(client, peer);
  sessions_open.fetch_add(1);
  if (hand_to_idle_thread(client)) return;
  pthread_t thread;
  void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(client));
  if (pthread_create(&thread, attributes, minihttp_session, arg) != 0) {
    sessions_open.fetch_sub(1);
    log_message(0, "minihttp(): pthread_create() failed.");
    close_connection(client);
  }
}

void serve_clients(const pthread_attr_t* attributes, bool listening) {
  session_bound.store(session_bound_at_start());
  if (listening) set_listener_state(ListenerState::kListening);
  bool starved = false;
  long long bound_logged_ms = 0;
  while (!stop_requested()) {
    // Read anew each time: main may have taken the socket at shutdown.
    int fd = listener_socket();
    // Once it listens it goes on listening: no need to ask again.
    if (fd < 0 || (!listening && listen(fd, kListenBacklog) != 0)) {
      usleep(kListenRetryMs * 1000);
      continue;
    }
    if (!listening) set_listener_state(ListenerState::kListening);
    listening = true;
    wait_for_session_room(fd, &bound_logged_ms);
    // Refusal counts fall due while no client comes, too.
    flush_refusals(monotonic_ms());
    if (sock_poll(fd, POLLIN, kListenerWakeMs) <= 0) continue;
    // Accept only while it is still ours: main takes it at shutdown.
    if (listener_socket() != fd) continue;
    sockaddr_storage peer{};
    // Non-blocking, as the listening socket is: every wait on a client is
    // a poll with its own bound, since sendfile() knows no send time-out.
    int client = sock_accept(fd, &peer);
    if (client < 0) {
      if (out_of_resources(errno)) pause_accepting(errno, &starved);
      continue;
    }
    log_accept_resumed(&starved);
    admit_or_drop(client, ip_address_of_peer(peer), attributes);
  }
}

}  // namespace

void* minihttp_session(void* arg) {
  int client = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  IdleThread* self = take_record();
  do {
    serve_connection(client);
    end_session();
  } while (self != nullptr && (client = wait_for_next_client(self)) >= 0);
  if (self != nullptr) give_back_record(self);
  return nullptr;
}

void* minihttp(void*) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, kSessionStackSize);
  bool listening;
  if (listener_open(true, &listening) >= 0) serve_clients(&attributes, listening);
  pthread_attr_destroy(&attributes);
  listener_close();
  return nullptr;
}

#endif  // VESTREL_LAN_THREADS
