// The parts of the LAN server that its two session designs share: the
// listening socket's start and end, the session bound and the address
// share, the request's resolution to a file and the lines both write.
//
// One event loop (event_loop.cpp, the default on Linux) or, built with
// VESTREL_LAN_THREADS and always on Windows, a thread per connection
// (session_threads.cpp) serves the connections. Only the
// modules of lanserver/ include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/platform.h"
#include "lanserver/minihttp.h"

// Connections the kernel holds for accept: as many as the system allows
// (the kernel lowers this to net.core.somaxconn), so that a burst of
// clients, or clients beyond the session bound, queue instead of being
// dropped.
constexpr int kListenBacklog = 65535;
constexpr unsigned kListenRetryMs = 100;
// After accept() fails for want of handles or memory, wait this long
// before the next try rather than failing again at once in a loop.
constexpr unsigned kAcceptPauseMs = 500;
// The thread design's listener waits for a client at most this long at a
// time, so that refusal counts that fall due are written while nobody
// comes, and a stop is seen where closing the socket does not end a wait.
constexpr int kListenerWakeMs = 1000;
// Sessions at once whatever the handle limit.
constexpr unsigned long kSessionsCeiling = 4096;
// The line saying that clients wait for a free session, at most this often.
constexpr long long kBoundLogMs = 60 * 1000;
// Bytes one sendfile() call may take: the file goes from the page cache to
// the socket without passing through the work buffer.
constexpr size_t kSendPiece = 1 << 20;

enum class ListenerState { kStarting, kListening, kDown };
void set_listener_state(ListenerState state);

// Logs "started", opens and binds the listening socket and stores it in
// listen_socket: its handle, or -1 when there is none to serve from.
// *listening says whether listen() succeeded already. A non-blocking
// socket's accept() returns at once when no client waits.
int listener_open(bool nonblocking, bool* listening);
// The listening socket while the listener may wait on it and accept from
// it: -1 once main has taken it at shutdown, or when there is none.
int listener_socket();
// Closes the socket unless main did, and logs the end.
void listener_close();

// Sessions that fit in the handle limit beside the handles kept for the
// rest of the daemon, logged as the start-up lines say it.
unsigned long session_bound_at_start();
// Sessions one address may hold at once: a quarter of the bound, at least 1.
unsigned long address_share(unsigned long bound);
// Said when the bound is reached, at most once every kBoundLogMs.
void log_bound_reached(unsigned long bound, long long now_ms, long long* logged_ms);

// accept() failed for want of handles or memory.
bool out_of_resources(int error);
// Said once for the whole spell in which accept() fails that way.
void log_accept_paused(int error, bool* starved);
void log_accept_resumed(bool* starved);

// The admission of one accepted connection, with its lines and metrics:
// false when it was refused, and closed; the caller holds an address
// share count for it (held) and decides on the share itself.
bool client_in_subnet(int client, const IpAddress& peer, long long now_ms);
// The address holds its share: the connection is closed and noted.
void refuse_over_share(int client, const IpAddress& peer, unsigned long share, long long now_ms);
// "connected." and the metric of an admitted connection, whose answers
// leave without waiting for acknowledgements (sock_no_delay).
void log_admitted(int client, const IpAddress& peer);

#include "lanserver/answer.h"

// What one look at the connection gave the request being read.
enum class Intake : unsigned char {
  kNone,        // nothing waits now
  kSome,        // bytes taken; the request goes on
  kComplete,    // the request is whole; the bytes after it stay unread
  kUnreadable,  // too short to be one, or no end within the raw bound
  kClosed,      // the client closed the connection, or it failed
};
// Looks at what has arrived (at most kWorkCapacity bytes, into scratch)
// and takes from the connection exactly the bytes the request is made of:
// what follows is the next request's, read when this one is answered.
// *seen is how many bytes were looked at.
Intake take_request_bytes(int client, RequestReader* request, char* scratch, size_t* seen);

// What a complete request resolves to.
enum class Resolution {
  kNoAnswer,    // not a GET or HEAD, or a NUL in it
  kNotFound,    // logged as not found
  kFile,        // *fd is open on a regular file, *file says what it is
  kUnreadable,  // not read to its end (not from resolve_request)
};
// Logs the request and its path as level 1 shows them, and opens the file
// beneath basepath. ClientIsDownloading is raised when the path is
// resolved and stays raised while *fd is open; for kNotFound it is back.
// work holds the joined path afterwards (kWorkCapacity bytes).
Resolution resolve_request(const RequestReader* request, char* work, int* fd, FileFacts* file);

// The answer that the request gets for the open file, the same in both
// designs; the file's read position is placed at the answer's first byte.
// answered is how many requests the connection was answered before it.
// False when it cannot be (then "read() failed." is logged, and the
// connection is closed unanswered).
bool plan_request_answer(const RequestReader* request, int fd, const FileFacts& file,
                         unsigned answered, Answer* answer);
// The answer to a request that gets no file (any resolution but kFile):
// 404, 400 or 405 for an HTTP/1.1 request. False for any other request,
// whose connection is closed without a word, as it always was.
bool plan_refusal(RequestReader* request, Resolution resolution, unsigned answered,
                  Answer* answer);
// Its header into work (kWorkCapacity bytes), with the time it was
// planned at: the same bytes however often a design forms it again.
size_t format_response_header(char* work, const Answer& answer, const FileFacts& file,
                              int64_t planned_at);

// The file has ended, or all of it that was announced went: the normal
// end. A file that ended before its announced length cut the transfer
// short, so the client sees that it lacks bytes.
void log_body_end(size_t left);
// A transfer the client broke off or stopped taking (ETIMEDOUT: nothing
// taken for the client wait): the reason, not what the call returned.
void log_send_failed(int error);
