#include "fuzz/support/kept_upstream.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "fuzz/support/harness.h"
#include "fuzz/support/loopback_server.h"
#include "mirror/body.h"
#include "mirror/header_reader.h"

namespace {

// The first request of a connection may wait behind the client's connect;
// a next one not there after this long finds an idle connection closed,
// as servers do, which is what a client must expect of a kept connection.
constexpr int kFirstRequestWaitMs = 1000;
constexpr int kNextRequestWaitMs = 200;
// Past every request the client forms, a redirect target's included.
constexpr size_t kRequestCapacity = 16 * 1024;
constexpr char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::mutex lock;  // guards the script and the requests
const char* script_bytes[kKeptScriptMax];
size_t script_sizes[kKeptScriptMax];
size_t script_count = 0;
unsigned script_close = 0;
unsigned script_drop = 0;
size_t next_answer = 0;
KeptRequest seen[kKeptRequestsMax];
size_t seen_count = 0;
int connection_count = 0;

// The head up to its empty line; false when the client closed, or sent
// none within wait_ms.
bool read_head(int fd, int wait_ms, std::string* head) {
  head->clear();
  char piece[4096];
  while (head->size() < kRequestCapacity) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    ssize_t got = recv(fd, piece, sizeof piece, 0);
    if (got <= 0) return false;
    head->append(piece, static_cast<size_t>(got));
    if (head->find("\r\n\r\n") != std::string::npos) return true;
  }
  return false;
}

// Notes the request and sends its answer, or with *drop set none. True
// when the upstream then closed the connection (no request sent on it
// after that is read: the client may have sent one before it saw the
// close, as it may whenever a server closes an idle connection). *done:
// the answer ended the connection's use by what it said or sent; *drop:
// the next request is dropped.
bool answer_request(int fd, int connection, bool after_done, const std::string& head, bool* done,
                    bool* drop) {
  const char* bytes = kNotFound;
  size_t size = sizeof kNotFound - 1;
  bool close_after = true;
  bool dropping = *drop;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (seen_count == kKeptRequestsMax) harness_fail("kept upstream: more requests than a run may make");
    KeptRequest& r = seen[seen_count++];
    r.connection = connection;
    r.after_done = after_done;
    r.asked_close = strcasestr(head.c_str(), "\r\nConnection: close\r\n") != nullptr;
    r.answer = dropping ? KeptRequest::kDropped
               : next_answer < script_count ? static_cast<int>(next_answer)
                                            : KeptRequest::kPastScript;
    *drop = false;
    if (r.answer >= 0) {
      bytes = script_bytes[next_answer];
      size = script_sizes[next_answer];
      close_after = (script_close >> next_answer & 1) != 0;
      *drop = (script_drop >> next_answer & 1) != 0;
      ++next_answer;
    }
  }
  if (!dropping) {
    loopback_send_all(fd, bytes, size);
    *done = !kept_answer_allows_reuse(bytes, size, static_cast<long long>(kBodyStaging));
  }
  return dropping || close_after;
}

void serve(int fd, int connection) {
  std::string head;
  bool done = false;
  bool drop = false;
  for (int wait = kFirstRequestWaitMs; read_head(fd, wait, &head); wait = kNextRequestWaitMs) {
    bool after_done = done;
    if (answer_request(fd, connection, after_done, head, &done, &drop) || after_done) return;
  }
}

void serve_waiting(int listen_fd) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int connection = 0;
    {
      std::lock_guard<std::mutex> hold(lock);
      connection = ++connection_count;
    }
    serve(fd, connection);
    close(fd);
  }
}

LoopbackServer server{"kept upstream", serve_waiting};

// The header as a client holding it in a C string sees it: CR bytes left
// out, up to the empty line or a NUL byte.
std::string header_of(const char* bytes, size_t size, bool* whole) {
  std::string header;
  *whole = false;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] == '\r') continue;
    if (bytes[i] == '\n' && !header.empty() && header.back() == '\n') {
      *whole = true;
      break;
    }
    header.push_back(bytes[i]);
  }
  size_t nul = header.find('\0');
  if (nul != std::string::npos) header.resize(nul);
  return header;
}

// True when a line named name (with its ":", in any case) lists the
// token "close".
bool any_line_lists_close(const std::string& header, const char* name) {
  size_t name_length = strlen(name);
  for (size_t line = header.find('\n'); line != std::string::npos; line = header.find('\n', line + 1)) {
    if (strncasecmp(header.c_str() + line + 1, name, name_length) != 0) continue;
    size_t from_value = line + 1 + name_length;
    size_t end = header.find('\n', line + 1);
    std::string value = header.substr(from_value, end == std::string::npos ? end : end - from_value);
    size_t at = 0;
    while (at < value.size()) {
      size_t from = value.find_first_not_of(", \t", at);
      if (from == std::string::npos) break;
      size_t to = value.find_first_of(", \t", from);
      if (to == std::string::npos) to = value.size();
      if (to - from == 5 && strncasecmp(value.c_str() + from, "close", 5) == 0) return true;
      at = to;
    }
  }
  return false;
}

// The first Content-Length line's value: digits with blanks around them.
bool first_length(const std::string& header, long long* length) {
  for (size_t line = header.find('\n'); line != std::string::npos; line = header.find('\n', line + 1)) {
    if (strncasecmp(header.c_str() + line + 1, "content-length:", 15) != 0) continue;
    const char* c = header.c_str() + line + 16;
    while (*c == ' ' || *c == '\t') ++c;
    if (*c < '0' || *c > '9') return false;
    long long value = 0;
    while (*c >= '0' && *c <= '9') {
      if (value > (1LL << 50)) return false;
      value = value * 10 + (*c++ - '0');
    }
    while (*c == ' ' || *c == '\t') ++c;
    if (*c != '\n' && *c != '\0') return false;
    *length = value;
    return true;
  }
  return false;
}

}  // namespace

bool kept_answer_allows_reuse(const char* bytes, size_t size, long long max_dropped) {
  bool whole = false;
  std::string header = header_of(bytes, size, &whole);
  if (!whole || header.size() > kHeaderMax || strncasecmp(header.c_str(), "HTTP/1.1 ", 9) != 0) return false;
  if (any_line_lists_close(header, "Connection:") || any_line_lists_close(header, "Proxy-Connection:")) {
    return false;
  }
  long long length = 0;
  if (!first_length(header, &length)) return false;
  size_t code = header.find_first_not_of(' ', 9);
  bool ok = code != std::string::npos && header.compare(code, 3, "200") == 0;
  return ok || length <= max_dropped;
}

void kept_upstream_start() { loopback_server_start(&server); }

int kept_upstream_port() { return server.port; }

void kept_upstream_script(const char* const* bytes, const size_t* sizes, size_t count, unsigned close_after,
                          unsigned drop_next) {
  std::lock_guard<std::mutex> hold(lock);
  if (count > kKeptScriptMax) count = kKeptScriptMax;
  for (size_t i = 0; i < count; ++i) {
    script_bytes[i] = bytes[i];
    script_sizes[i] = sizes[i];
  }
  script_count = count;
  script_close = close_after;
  script_drop = drop_next;
  next_answer = 0;
  seen_count = 0;
  connection_count = 0;
}

size_t kept_upstream_requests(const KeptRequest** requests) {
  std::lock_guard<std::mutex> hold(lock);
  *requests = seen;
  return seen_count;
}

void kept_upstream_settle() { loopback_server_settle(&server); }
