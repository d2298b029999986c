// The LAN server on Linux, unless built with VESTREL_LAN_THREADS: the
// minihttp thread serves every session from one epoll loop over
// non-blocking sockets, so that an idle client costs a session record of
// about 150 bytes instead of a thread (and one reading a request a reader
// of about 540 more, see ReaderPool). A session goes
// through the same steps, bounds and lines as a session thread does on
// Windows; the body goes with sendfile().
#include "lanserver/minihttp.h"

#ifndef VESTREL_LAN_THREADS

#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/clock.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "core/process_state.h"
#include "core/stop.h"
#include "lanserver/listener.h"

namespace {

enum class Phase : unsigned char {
  kFree,      // no connection
  kIdle,      // kept open after an answer: the next request's first byte
  kReading,   // the request, within its deadline
  kHeader,    // the response header, part of it sent
  kBody,      // the file's bytes
  kDraining,  // the response is out; the client's further input is discarded
};

// One session's share of a turn of the loop, in bytes moved and in
// calls made. A client that
// keeps its socket ready, sending without end after its request or
// reading a large file as fast as it can, would otherwise keep the loop in
// its session for as long as it goes on, and every other client would
// wait for it. A session that has used its share goes on at the next
// turn: its socket, watched level-triggered, is reported again at once.
constexpr size_t kTurnBytes = 2 << 20;
constexpr int kTurnCalls = 32;

struct Turn {
  size_t bytes;
  int calls;
};

// The request readers: one for each session that is reading a request,
// taken when its bytes come and given back once its answer is planned,
// so that a connection that waits (for its first request or, kept alive,
// for its next) holds none. As many as sessions, so that a session never
// lacks one; the last given back is the first taken again, so that only
// as many as are in use at once are ever touched.
struct ReaderPool {
  RequestReader* readers = nullptr;
  RequestReader** free = nullptr;
  unsigned long free_count = 0;
};

// One connection from its accept to its close.
struct Session {
  int client;
  int file;            // open from the request's resolution to the body's end
  ShareKey address;    // the client's (an IPv6 one's /64), for its share
  Phase phase;
  bool by_chunks;      // the file system cannot sendfile(): read and send
  long long deadline;  // the idle time's, the request's, the client wait's; monotonic ms
  unsigned answered;   // requests answered on the connection
  Answer plan;         // what goes out: the header's status, the body's bytes
  FileFacts facts;     // of the open file, for the header
  int64_t planned_at;  // the header's Date, so that it is formed the same each time
  size_t left;         // of the body, still to send
  size_t header_sent;
  Turn turn;           // what is left of its share of this turn
  bool cut;            // the last request's head went past the bound
  ReaderPool* pool;
  RequestReader* request;  // while a request is read and planned, else nullptr
};

// A reader for the session's request, begun; nullptr when it has one.
void take_reader(Session* session) {
  if (session->request != nullptr) return;
  session->request = session->pool->free[--session->pool->free_count];
  request_begin(session->request);
}

void give_back_reader(Session* session) {
  if (session->request == nullptr) return;
  session->pool->free[session->pool->free_count++] = session->request;
  session->request = nullptr;
}

// The loop wakes at least this often, to see a stop request and the
// listening socket taken by main, and to end sessions past their deadline.
constexpr int kLoopTickMs = 100;
// Readiness reports taken from the kernel in one wait.
constexpr int kEventsPerWait = 256;
// Connections taken per wake-up. A client served at once is replaced by
// its next connection as fast as it is taken: without a bound, accepting
// would go on for as long as clients keep coming, and a session that waits
// for the rest of its request would wait with it.
constexpr int kAcceptsPerWake = 16;
// epoll's tag for the listening socket; sessions are tagged by their slot.
constexpr uint32_t kListenerTag = 0xFFFFFFFF;

// Sessions open from one address, for its share: one entry per address
// with a session open, so a new client's check reads a short dense table
// instead of every session record.
struct AddressSessions {
  ShareKey address;
  unsigned long open;
};

// The loop's own record, touched by the minihttp thread alone.
struct Loop {
  int poller = -1;
  int listener = -1;
  Session* sessions = nullptr;  // bound records, taken once at the start
  AddressSessions* addresses = nullptr;  // bound entries, the first address_count used
  unsigned long address_count = 0;
  uint32_t* free_slots = nullptr;
  ReaderPool pool;
  unsigned long bound = 0;
  unsigned long free_count = 0;
  unsigned long idle_count = 0;  // sessions in kIdle
  bool listener_watched = false;
  bool listening = false;
  bool starved = false;            // accept() lacks handles: paused
  long long resume_ms = 0;         // when a paused accept is tried again
  long long bound_logged_ms = 0;
  long long earliest_deadline = 0;  // no session's deadline is earlier
  char work[kWorkCapacity];         // path, header, chunk: one session at a time
};

long long quiet_deadline() { return monotonic_ms() + client_waits.idle_ms.load(); }

size_t at_most_left(const Session& session, size_t size) {
  return session.left < size ? session.left : size;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool turn_left(const Session& session) { return session.turn.bytes > 0 && session.turn.calls > 0; }

void turn_take(Session* session, size_t bytes) {
  --session->turn.calls;
  session->turn.bytes -= bytes < session->turn.bytes ? bytes : session->turn.bytes;
}

// What one call may move of the body: what is left of it, of the turn's
// share and of a sendfile() call's bound.
size_t piece_size(const Session& session, size_t bound) {
  size_t size = at_most_left(session, bound);
  return size < session.turn.bytes ? size : session.turn.bytes;
}

// --- one session ---------------------------------------------------------------

void session_begin(Session* session, int client, ShareKey address, ReaderPool* pool) {
  log_message(1, "minihttp_session(): started.");
  metrics_session_opened();
  session->client = client;
  session->file = -1;
  session->address = address;
  session->phase = Phase::kReading;
  session->by_chunks = false;
  session->deadline = monotonic_ms() + client_waits.request_ms.load();
  session->answered = 0;
  session->cut = false;
  session->pool = pool;
  session->request = nullptr;
}

void session_end(Session* session) {
  // A client that has seen its connection close finds the lines of its
  // request in the log.
  log_write_held();
  give_back_reader(session);
  sock_close(session->client);
  session->phase = Phase::kFree;
  metrics_session_closed();
  log_message(1, "minihttp_session(): ended.");
}

// The file is done with, whatever became of the body.
void release_file(Session* session) {
  close(session->file);
  session->file = -1;
  ClientIsDownloading.fetch_sub(1);
}

// The client broke the transfer off or stopped taking it: nothing it would
// still read is queued, so the connection is closed at once, whatever it
// sent after its request.
void cut_off(Session* session) {
  release_file(session);
  session_end(session);
}

// Closing a socket with unread input resets the connection and drops the
// end of the response still queued for the client. When the request ran
// past what was read, send the end of the response first and discard the
// client's input until it closes, for the client wait at the most.
void close_after_response(Session* session) {
  if (session->file >= 0) release_file(session);
  if (session->cut || sock_unread_bytes(session->client) > 0) {
    shutdown(session->client, SHUT_WR);
    session->phase = Phase::kDraining;
    session->deadline = quiet_deadline();
    return;
  }
  session_end(session);
}

// The answer is out as announced: a kept-alive connection waits for its
// next request, whose bytes may be there already; any other closes.
void answer_done(Session* session) {
  if (session->file >= 0) release_file(session);
  ++session->answered;
  if (!session->plan.keep_alive) {
    close_after_response(session);
    return;
  }
  session->phase = Phase::kIdle;
  session->by_chunks = false;
  session->deadline = monotonic_ms() + client_waits.keepalive_ms.load();
}

// Sends the body from where it stands: with sendfile(), or through the work
// buffer where the file system cannot. Returns when the socket is full, the
// session's share of the turn is used or the body is over.
void send_body(Session* session, char* work) {
  for (;;) {
    if (session->left == 0) {
      log_body_end(0);
      answer_done(session);
      return;
    }
    if (!turn_left(*session)) return;
    ssize_t got;
    if (!session->by_chunks) {
      got = sendfile(session->client, session->file, nullptr, piece_size(*session, kSendPiece));
    } else {
      // A piece the socket took only in part is read again from where it stopped.
      off_t at = static_cast<off_t>(session->plan.first + session->plan.count - session->left);
      got = pread(session->file, work, piece_size(*session, kWorkCapacity), at);
      if (got < 0) {
        log_message(0, "minihttp(): read() failed.");
        close_after_response(session);
        return;
      }
      if (got > 0) got = sock_send(session->client, work, static_cast<size_t>(got), MSG_NOSIGNAL);
    }
    turn_take(session, got > 0 ? static_cast<size_t>(got) : 0);
    if (got > 0) {
      metrics_bytes_sent(static_cast<size_t>(got));
      session->left -= static_cast<size_t>(got);
      session->deadline = quiet_deadline();
      continue;
    }
    if (got == 0) {
      log_body_end(session->left);
      close_after_response(session);
      return;
    }
    int error = errno;
    if (would_block(error)) return;
    if (error == EINTR) continue;
    if ((error == EINVAL || error == ENOSYS) && !session->by_chunks &&
        session->left == session->plan.count) {
      session->by_chunks = true;
      continue;
    }
    if (error == EIO && !session->by_chunks) {
      log_message(0, "minihttp(): read() failed.");
      close_after_response(session);
      return;
    }
    log_send_failed(error);
    cut_off(session);
    return;
  }
}

// Held back to leave in one segment with the start of the file, when
// bytes of it follow: an answer that ends with its header leaves at once.
// A header that cannot go whole closes the connection without a word.
void send_header(Session* session, char* work) {
  size_t header = format_response_header(work, session->plan, session->facts, session->planned_at);
  int more = session->left > 0 ? MSG_MORE : 0;
  while (session->header_sent < header) {
    ssize_t got = sock_send(session->client, work + session->header_sent,
                            header - session->header_sent, more | MSG_NOSIGNAL);
    if (got > 0) {
      metrics_bytes_sent(static_cast<size_t>(got));
      session->header_sent += static_cast<size_t>(got);
      session->deadline = quiet_deadline();
      continue;
    }
    if (got < 0 && would_block(errno)) return;
    if (got < 0 && errno == EINTR) continue;
    if (session->file >= 0) release_file(session);
    session_end(session);
    return;
  }
  if (answers_without_file(session->plan.status)) {
    answer_done(session);
    return;
  }
  metrics_request_served();
  session->phase = Phase::kBody;
  send_body(session, work);
}

// The request is planned: its reader goes back, what the close needs of
// it is kept.
void start_answer(Session* session, char* work) {
  session->cut = session->request->cut;
  give_back_reader(session);
  session->planned_at = static_cast<int64_t>(time(nullptr));
  session->left = static_cast<size_t>(file_bytes(session->plan));
  session->header_sent = 0;
  session->phase = Phase::kHeader;
  session->deadline = quiet_deadline();
  send_header(session, work);
}

// A request that gets no file: its HTTP/1.1 answer, or a close without a
// word.
void refuse(Session* session, Resolution resolution, char* work) {
  if (!plan_refusal(session->request, resolution, session->answered, &session->plan)) {
    session_end(session);
    return;
  }
  start_answer(session, work);
}

void answer(Session* session, char* work) {
  int fd;
  Resolution resolution = resolve_request(session->request, work, &fd, &session->facts);
  if (resolution != Resolution::kFile) {
    refuse(session, resolution, work);
    return;
  }
  session->file = fd;
  if (!plan_request_answer(session->request, fd, session->facts, session->answered,
                           &session->plan)) {
    cut_off(session);
    return;
  }
  start_answer(session, work);
}

// Reads what has arrived into work: its length, 0 when nothing waits or
// the session's share of the turn is used. A client that closed or failed
// ends the session (then -1).
ssize_t receive_waiting(Session* session, char* work) {
  while (turn_left(*session)) {
    ssize_t got = sock_recv(session->client, work, kWorkCapacity, MSG_DONTWAIT);
    turn_take(session, got > 0 ? static_cast<size_t>(got) : 0);
    if (got > 0) return got;
    if (got < 0 && would_block(errno)) return 0;
    if (got < 0 && errno == EINTR) continue;
    session_end(session);
    return -1;
  }
  return 0;
}

// Takes what has arrived into the request, and no byte past its end: a
// pipelined request after it stays in the socket for its turn. The first
// byte of a kept-alive connection's next request starts its deadline.
void read_request(Session* session, char* work) {
  while (turn_left(*session)) {
    size_t seen = 0;
    take_reader(session);
    Intake intake = take_request_bytes(session->client, session->request, work, &seen);
    turn_take(session, seen);
    switch (intake) {
      case Intake::kNone:
        // Nothing of a request yet: waiting holds no reader.
        if (session->request->received == 0) give_back_reader(session);
        return;
      case Intake::kClosed: session_end(session); return;
      case Intake::kUnreadable: refuse(session, Resolution::kUnreadable, work); return;
      case Intake::kComplete: answer(session, work); return;
      case Intake::kSome: break;
    }
    if (session->phase == Phase::kIdle) {
      session->phase = Phase::kReading;
      session->deadline = monotonic_ms() + client_waits.request_ms.load();
    }
    // A short look saw all there was: wait for more.
    if (seen < kWorkCapacity) return;
  }
}

void drain(Session* session, char* work) {
  while (receive_waiting(session, work) > 0) {
  }
}

// Does what the connection and the session's share of the turn allow
// now; the session then waits for the socket in its new phase, or is over
// (kFree).
void session_step(Session* session, char* work) {
  session->turn = {kTurnBytes, kTurnCalls};
  switch (session->phase) {
    case Phase::kIdle:
    case Phase::kReading: read_request(session, work); break;
    case Phase::kHeader: send_header(session, work); break;
    case Phase::kBody: send_body(session, work); break;
    case Phase::kDraining: drain(session, work); break;
    case Phase::kFree: break;
  }
}

// The deadline passed: a request not complete, or a client that took
// nothing for the client wait, is let go.
void session_expire(Session* session) {
  switch (session->phase) {
    case Phase::kHeader: cut_off(session); break;
    case Phase::kBody:
      log_send_failed(ETIMEDOUT);
      cut_off(session);
      break;
    case Phase::kIdle:
    case Phase::kReading:
    case Phase::kDraining: session_end(session); break;
    case Phase::kFree: break;
  }
}

bool wants_to_send(const Session& session) {
  return session.phase == Phase::kHeader || session.phase == Phase::kBody;
}

uint32_t session_events(const Session& session) {
  return wants_to_send(session) ? EPOLLOUT : EPOLLIN;
}

// --- the loop ------------------------------------------------------------------

Session* slot_session(Loop* loop, uint32_t slot) { return &loop->sessions[slot]; }

uint32_t slot_of(const Loop* loop, const Session* session) {
  return static_cast<uint32_t>(session - loop->sessions);
}

unsigned long sessions_open(const Loop* loop) { return loop->bound - loop->free_count; }

// The entry of address, or nullptr when it has no session open.
AddressSessions* address_entry(Loop* loop, ShareKey address) {
  for (unsigned long i = 0; i < loop->address_count; ++i) {
    if (share_key_equal(loop->addresses[i].address, address)) return &loop->addresses[i];
  }
  return nullptr;
}

unsigned long sessions_of_address(Loop* loop, ShareKey address) {
  const AddressSessions* entry = address_entry(loop, address);
  return entry != nullptr ? entry->open : 0;
}

// Never more entries than sessions, and sessions never pass the bound.
void count_session_opened(Loop* loop, ShareKey address) {
  AddressSessions* entry = address_entry(loop, address);
  if (entry == nullptr) {
    entry = &loop->addresses[loop->address_count++];
    *entry = {address, 0};
  }
  ++entry->open;
}

void count_session_closed(Loop* loop, ShareKey address) {
  AddressSessions* entry = address_entry(loop, address);
  if (entry == nullptr || --entry->open > 0) return;
  *entry = loop->addresses[--loop->address_count];
}

bool loop_start(Loop* loop, unsigned long bound) {
  loop->bound = bound;
  loop->poller = epoll_create1(EPOLL_CLOEXEC);
  loop->sessions = static_cast<Session*>(calloc(bound, sizeof(Session)));
  loop->addresses = static_cast<AddressSessions*>(calloc(bound, sizeof(AddressSessions)));
  loop->free_slots = static_cast<uint32_t*>(calloc(bound, sizeof(uint32_t)));
  loop->pool.readers = static_cast<RequestReader*>(calloc(bound, sizeof(RequestReader)));
  loop->pool.free = static_cast<RequestReader**>(calloc(bound, sizeof(RequestReader*)));
  if (loop->poller < 0 || loop->sessions == nullptr || loop->addresses == nullptr ||
      loop->free_slots == nullptr || loop->pool.readers == nullptr || loop->pool.free == nullptr) {
    log_message(0, "minihttp(): no room for %lu sessions.", bound);
    return false;
  }
  // Taken from the front: the low slots, so that the sweep stays short.
  for (unsigned long i = 0; i < bound; ++i) {
    loop->free_slots[i] = static_cast<uint32_t>(bound - 1 - i);
    loop->pool.free[i] = &loop->pool.readers[bound - 1 - i];
  }
  loop->free_count = bound;
  loop->pool.free_count = bound;
  return true;
}

// Every session still open is cut, as the process's end would cut it.
void loop_end(Loop* loop) {
  for (unsigned long i = 0; loop->sessions != nullptr && i < loop->bound; ++i) {
    Session* session = &loop->sessions[i];
    if (session->phase == Phase::kFree) continue;
    if (session->file >= 0) release_file(session);
    session_end(session);
  }
  if (loop->poller >= 0) close(loop->poller);
  free(loop->sessions);
  free(loop->addresses);
  free(loop->free_slots);
  free(loop->pool.readers);
  free(loop->pool.free);
}

void note_deadline(Loop* loop, const Session& session) {
  if (session.deadline < loop->earliest_deadline) loop->earliest_deadline = session.deadline;
}

// After a step: a session that ended gives its slot back; one that goes
// on waits for what its phase needs.
void after_step(Loop* loop, Session* session, uint32_t events_before, Phase phase_before) {
  if (phase_before == Phase::kIdle) --loop->idle_count;
  if (session->phase == Phase::kIdle) ++loop->idle_count;
  if (session->phase == Phase::kFree) {
    count_session_closed(loop, session->address);
    loop->free_slots[loop->free_count++] = slot_of(loop, session);
    return;
  }
  note_deadline(loop, *session);
  uint32_t events = session_events(*session);
  if (events == events_before) return;
  epoll_event change{};
  change.events = events;
  change.data.u32 = slot_of(loop, session);
  epoll_ctl(loop->poller, EPOLL_CTL_MOD, session->client, &change);
}

void run_session(Loop* loop, Session* session) {
  uint32_t before = session_events(*session);
  Phase phase = session->phase;
  session_step(session, loop->work);
  after_step(loop, session, before, phase);
}

// The kept-alive session that has waited longest for its next request
// (of that address only, unless it is nullptr), or nullptr when none
// waits: all wait the same idle time, so its deadline is the earliest.
Session* longest_idle(Loop* loop, const ShareKey* address) {
  Session* found = nullptr;
  for (unsigned long i = 0; i < loop->bound && loop->idle_count > 0; ++i) {
    Session* session = &loop->sessions[i];
    if (session->phase != Phase::kIdle) continue;
    if (address != nullptr && !share_key_equal(session->address, *address)) continue;
    if (found == nullptr || session->deadline < found->deadline) found = session;
  }
  return found;
}

// A connection that only waits for a next request makes room for a new
// client: it is closed as the idle time would close it.
void let_go(Loop* loop, Session* session) {
  uint32_t before = session_events(*session);
  session_end(session);
  after_step(loop, session, before, Phase::kIdle);
}

// The loop alone closes the listening socket (main only stops it, see
// listen_socket_close), so loop->listener stays a number of its own to the
// end, even once main has taken the socket and it is no longer watched.
void watch_listener(Loop* loop, bool watch) {
  if (watch == loop->listener_watched) return;
  epoll_event change{};
  change.events = EPOLLIN;
  change.data.u32 = kListenerTag;
  epoll_ctl(loop->poller, watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, loop->listener, &change);
  loop->listener_watched = watch;
}

void admit(Loop* loop, int client, const IpAddress& peer, long long now) {
  if (!client_in_subnet(client, peer, now)) return;
  unsigned long share = address_share(loop->bound);
  ShareKey key = share_key_of(peer);
  if (sessions_of_address(loop, key) >= share) {
    Session* idle = longest_idle(loop, &key);
    if (idle == nullptr) {
      refuse_over_share(client, peer, share, now);
      return;
    }
    let_go(loop, idle);
  }
  log_admitted(client, peer);
  Session* session = slot_session(loop, loop->free_slots[--loop->free_count]);
  session_begin(session, client, key, &loop->pool);
  count_session_opened(loop, key);
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.u32 = slot_of(loop, session);
  epoll_ctl(loop->poller, EPOLL_CTL_ADD, client, &watch);
  // The request has mostly come with the connection already.
  run_session(loop, session);
}

// Takes the connections that wait, as long as there is room for them, up
// to kAcceptsPerWake: the listener, watched level-triggered, is reported
// again at the next wait if more are queued.
void accept_clients(Loop* loop) {
  for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
    long long now = monotonic_ms();
    if (sessions_open(loop) >= loop->bound) {
      // A client that waits is let in in place of an idle kept-alive
      // connection. Without one, new clients wait in the kernel's queue
      // until a session ends.
      if (loop->idle_count == 0 || sock_poll(loop->listener, POLLIN, 0) <= 0) {
        if (loop->idle_count == 0) log_bound_reached(loop->bound, now, &loop->bound_logged_ms);
        watch_listener(loop, false);
        return;
      }
      let_go(loop, longest_idle(loop, nullptr));
    }
    if (listener_socket() < 0) return;
    sockaddr_storage peer{};
    int client = sock_accept(loop->listener, &peer);
    if (client < 0) {
      int error = errno;
      if (would_block(error)) return;
      if (out_of_resources(error)) {
        log_accept_paused(error, &loop->starved);
        watch_listener(loop, false);
        loop->resume_ms = now + kAcceptPauseMs;
        return;
      }
      continue;
    }
    log_accept_resumed(&loop->starved);
    admit(loop, client, ip_address_of_peer(peer), now);
  }
}

// Ends the sessions whose deadline has passed; notes the next deadline.
void sweep_deadlines(Loop* loop, long long now) {
  long long earliest = now + kLoopTickMs;
  for (unsigned long i = 0; i < loop->bound; ++i) {
    Session* session = &loop->sessions[i];
    if (session->phase == Phase::kFree) continue;
    if (session->deadline <= now) {
      uint32_t before = session_events(*session);
      Phase phase = session->phase;
      session_expire(session);
      after_step(loop, session, before, phase);
    }
    if (session->phase != Phase::kFree && session->deadline < earliest) earliest = session->deadline;
  }
  loop->earliest_deadline = earliest;
}

// Listens once the socket allows it, and watches it while there is room
// and accept() is not paused.
void tend_listener(Loop* loop, long long now) {
  if (listener_socket() < 0) {
    watch_listener(loop, false);
    return;
  }
  if (!loop->listening) {
    if (listen(loop->listener, kListenBacklog) != 0) return;
    loop->listening = true;
    set_listener_state(ListenerState::kListening);
  }
  bool paused = loop->starved && now < loop->resume_ms;
  bool room = sessions_open(loop) < loop->bound || loop->idle_count > 0;
  if (!paused && room) watch_listener(loop, true);
}

int wait_ms(const Loop* loop, long long now) {
  long long wait = loop->earliest_deadline - now;
  if (wait > kLoopTickMs) wait = kLoopTickMs;
  return wait < 0 ? 0 : static_cast<int>(wait);
}

void serve_clients(Loop* loop) {
  epoll_event events[kEventsPerWait];
  loop->earliest_deadline = monotonic_ms() + kLoopTickMs;
  // A request makes up to seven lines at level 1: they go out together,
  // as its connection closes or before the loop waits again.
  log_hold_lines(true);
  while (!stop_requested()) {
    long long now = monotonic_ms();
    tend_listener(loop, now);
    log_write_held();
    int ready = epoll_wait(loop->poller, events, kEventsPerWait, wait_ms(loop, now));
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u32 == kListenerTag) {
        accept_clients(loop);
      } else {
        Session* session = slot_session(loop, events[i].data.u32);
        if (session->phase != Phase::kFree) run_session(loop, session);
      }
    }
    now = monotonic_ms();
    if (now >= loop->earliest_deadline) sweep_deadlines(loop, now);
    // Refusal counts fall due while no client comes, too.
    flush_refusals(now);
  }
  log_hold_lines(false);
}

}  // namespace

void serve_connection(int client) {
  Session session;
  char work[kWorkCapacity];
  RequestReader reader;
  RequestReader* free_reader = &reader;
  ReaderPool pool{&reader, &free_reader, 1};
  session_begin(&session, client, ShareKey{}, &pool);
  session_step(&session, work);
  while (session.phase != Phase::kFree) {
    long long left = session.deadline - monotonic_ms();
    int ready = left <= 0 ? 0 : sock_poll(client, wants_to_send(session) ? POLLOUT : POLLIN,
                                          static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      session_expire(&session);
    } else {
      session_step(&session, work);
    }
  }
}

void* minihttp(void*) {
  bool listening;
  int listener = listener_open(true, &listening);
  if (listener >= 0) {
    // Room for all sessions is taken now, before the first client.
    static Loop loop;
    loop = Loop{};
    loop.listener = listener;
    unsigned long bound = session_bound_at_start();
    if (loop_start(&loop, bound)) {
      loop.listening = listening;
      if (listening) set_listener_state(ListenerState::kListening);
      serve_clients(&loop);
    }
    loop_end(&loop);
  }
  listener_close();
  return nullptr;
}

#endif  // !VESTREL_LAN_THREADS
