// The LAN server on Linux, unless built with VESTREL_LAN_THREADS: the
// minihttp thread serves every session from one epoll loop over
// non-blocking sockets, so that an idle client costs a session record of
// about 600 bytes instead of a thread. A session goes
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

// One connection from its accept to its close.
struct Session {
  int client;
  int file;            // open from the request's resolution to the body's end
  ShareKey address;    // the client's (an IPv6 one's /64), for its share
  Phase phase;
  bool input_taken;    // bytes past the request came in with it
  bool by_chunks;      // the file system cannot sendfile(): read and send
  long long deadline;  // the request's, then the client wait's, in monotonic ms
  Answer plan;         // what goes out: the header's status, the body's bytes
  FileFacts facts;     // of the open file, for the header
  int64_t planned_at;  // the header's Date, so that it is formed the same each time
  size_t left;         // of the body, still to send
  size_t header_sent;
  Turn turn;           // what is left of its share of this turn
  RequestReader request;
};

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
  unsigned long bound = 0;
  unsigned long free_count = 0;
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

void session_begin(Session* session, int client, ShareKey address) {
  log_message(1, "minihttp_session(): started.");
  metrics_session_opened();
  session->client = client;
  session->file = -1;
  session->address = address;
  session->phase = Phase::kReading;
  session->input_taken = false;
  session->by_chunks = false;
  session->deadline = monotonic_ms() + client_waits.request_ms.load();
  request_begin(&session->request);
}

void session_end(Session* session) {
  // A client that has seen its connection close finds the lines of its
  // request in the log.
  log_write_held();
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
  release_file(session);
  if (session->request.cut || session->input_taken || sock_unread_bytes(session->client) > 0) {
    shutdown(session->client, SHUT_WR);
    session->phase = Phase::kDraining;
    session->deadline = quiet_deadline();
    return;
  }
  session_end(session);
}

// Sends the body from where it stands: with sendfile(), or through the work
// buffer where the file system cannot. Returns when the socket is full, the
// session's share of the turn is used or the body is over.
void send_body(Session* session, char* work) {
  for (;;) {
    if (session->left == 0) {
      log_body_end(0);
      close_after_response(session);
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

// Held back to leave in one segment with the start of the file. A header
// that cannot go whole closes the connection without a word.
void send_header(Session* session, char* work) {
  size_t header = format_response_header(work, session->plan, session->facts, session->planned_at);
  while (session->header_sent < header) {
    ssize_t got = sock_send(session->client, work + session->header_sent,
                            header - session->header_sent, MSG_MORE | MSG_NOSIGNAL);
    if (got > 0) {
      metrics_bytes_sent(static_cast<size_t>(got));
      session->header_sent += static_cast<size_t>(got);
      session->deadline = quiet_deadline();
      continue;
    }
    if (got < 0 && would_block(errno)) return;
    if (got < 0 && errno == EINTR) continue;
    cut_off(session);
    return;
  }
  metrics_request_served();
  session->phase = Phase::kBody;
  send_body(session, work);
}

void answer(Session* session, char* work) {
  int fd;
  if (resolve_request(&session->request, work, &fd, &session->facts) != Resolution::kFile) {
    session_end(session);
    return;
  }
  session->file = fd;
  if (!plan_request_answer(&session->request, fd, session->facts, &session->plan)) {
    cut_off(session);
    return;
  }
  session->planned_at = static_cast<int64_t>(time(nullptr));
  session->left = session->plan.body ? session->plan.count : 0;
  session->header_sent = 0;
  session->phase = Phase::kHeader;
  session->deadline = quiet_deadline();
  send_header(session, work);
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

// Takes what has arrived into the request. The bytes read past its end
// are not the request's; they make the close wait for the client's own.
void read_request(Session* session, char* work) {
  for (;;) {
    ssize_t got = receive_waiting(session, work);
    if (got <= 0) return;
    RequestState state = RequestState::kReading;
    size_t used = 0;
    while (used < static_cast<size_t>(got) && state == RequestState::kReading)
      state = request_take(&session->request, work[used++]);
    if (state == RequestState::kComplete) {
      session->input_taken = used < static_cast<size_t>(got);
      answer(session, work);
      return;
    }
    if (state != RequestState::kReading) {
      session_end(session);
      return;
    }
    // A short read took all there was: wait for more.
    if (static_cast<size_t>(got) < kWorkCapacity) return;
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
  if (loop->poller < 0 || loop->sessions == nullptr || loop->addresses == nullptr ||
      loop->free_slots == nullptr) {
    log_message(0, "minihttp(): no room for %lu sessions.", bound);
    return false;
  }
  // Taken from the front: the low slots, so that the sweep stays short.
  for (unsigned long i = 0; i < bound; ++i) loop->free_slots[i] = static_cast<uint32_t>(bound - 1 - i);
  loop->free_count = bound;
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
}

void note_deadline(Loop* loop, const Session& session) {
  if (session.deadline < loop->earliest_deadline) loop->earliest_deadline = session.deadline;
}

// After a step: a session that ended gives its slot back; one that goes
// on waits for what its phase needs.
void after_step(Loop* loop, Session* session, uint32_t events_before) {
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
  session_step(session, loop->work);
  after_step(loop, session, before);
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
    refuse_over_share(client, peer, share, now);
    return;
  }
  log_admitted(peer);
  Session* session = slot_session(loop, loop->free_slots[--loop->free_count]);
  session_begin(session, client, key);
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
      // At the bound new clients wait in the kernel's queue until a session ends.
      log_bound_reached(loop->bound, now, &loop->bound_logged_ms);
      watch_listener(loop, false);
      return;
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
      session_expire(session);
      after_step(loop, session, before);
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
  if (!paused && sessions_open(loop) < loop->bound) watch_listener(loop, true);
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
  session_begin(&session, client, ShareKey{});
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
