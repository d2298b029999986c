// A scripted upstream that keeps its connections: one thread on
// 127.0.0.1, at a port the kernel picks, that serves one connection at a
// time and on it one request after another, each answered with the next
// answer of a script the target sets between runs, in the order the
// requests come whatever they ask. After an answer marked so it closes;
// after one marked to drop the next, it reads the next request on that
// connection and closes without answering it, as a server that closed an
// idle connection just as the request went out. A request past the
// script's end gets a 404 and the close; a connection with no next
// request within a short wait is closed as an idle one.
//
// What it saw is kept for the checks: every request read, with the
// connection that carried it and the answer it got, and whether it came
// on a connection that the answer before had said, or shown, it was done
// with (so that no client may send another request on it).
//
// Started once per process and reused.
#pragma once

#include <cstddef>

// Started once; the port is then fixed.
void kept_upstream_start();
int kept_upstream_port();

// Sets the script: answer i is bytes[i] (sizes[i] of them); the
// connection is closed after it when bit i of close_after is set, or
// after the next request, unanswered, when bit i of drop_next is. The
// bytes must stay valid until kept_upstream_settle. Only between runs.
constexpr size_t kKeptScriptMax = 8;
void kept_upstream_script(const char* const* bytes, const size_t* sizes, size_t count,
                          unsigned close_after, unsigned drop_next);

// One request the upstream read.
struct KeptRequest {
  int connection;     // from 1, in the order they were taken
  int answer;         // index into the script, or one of the two below
  static constexpr int kPastScript = -1;  // the 404 past the script's end
  static constexpr int kDropped = -2;     // none: the connection was closed
  bool after_done;    // the answer before on this connection ended its use
  bool asked_close;   // the request itself carried "Connection: close"
};

// Requests read so far in this run (at most kKeptRequestsMax are kept;
// any more end the run as a failure).
constexpr size_t kKeptRequestsMax = 256;
size_t kept_upstream_requests(const KeptRequest** requests);

// Waits until the upstream has let go of every connection made so far.
void kept_upstream_settle();

// True when a client may send another request on the connection after
// this answer: a whole HTTP/1.1 header with no Connection or
// Proxy-Connection line naming "close", a Content-Length that says where
// the body ends, and, for an answer other than 200, a body short enough
// for the client to read and drop (no more than max_dropped bytes).
bool kept_answer_allows_reuse(const char* bytes, size_t size, long long max_dropped);
