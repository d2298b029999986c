#include "fuzz/support/upstream_stub.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "fuzz/support/harness.h"
#include "fuzz/support/loopback_server.h"
#include "mirror/httpget.h"

namespace {

// Answers of one run: a few hundred sections at most, each body a few
// KiB; a fuller table answers 404.
constexpr size_t kMaxAnswers = 1024;
constexpr size_t kPoolCapacity = 16 << 20;
// The client sends its request in one call; a head not there after this
// long is taken as it stands.
constexpr int kRequestWaitMs = 1000;
constexpr size_t kRequestCapacity = kHttpTextMax + 1;
constexpr char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr char kMethod[] = "GET ";
constexpr char kVersion[] = " HTTP/1.1\r\n";

struct Answer {
  size_t path;  // offsets into pool
  size_t path_length;
  size_t bytes;
  size_t size;
};

// Guards the table: the target fills it, the stub's thread reads it.
std::mutex table_lock;
char pool[kPoolCapacity];
size_t pool_used = 0;
Answer answers[kMaxAnswers];
size_t answer_count = 0;
std::atomic<int> request_count{0};
std::atomic<void (*)(int)> request_hook{nullptr};

// The head up to its empty line, or what came before the client stopped
// sending or the room ran out.
void read_head(int fd, char* head, bool* complete) {
  size_t length = 0;
  *complete = false;
  // The client sends at most kHttpTextMax bytes: that many without the
  // empty line is a request that was cut, and no more will come.
  while (length < kHttpTextMax) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kRequestWaitMs) <= 0) break;
    ssize_t got = recv(fd, head + length, kRequestCapacity - 1 - length, 0);
    if (got <= 0) break;
    length += static_cast<size_t>(got);
    head[length] = '\0';
    if (strstr(head, "\r\n\r\n") != nullptr) {
      *complete = true;
      break;
    }
  }
  head[length] = '\0';
}

const Answer* find_answer(const char* path, size_t length) {
  for (size_t i = 0; i < answer_count; ++i) {
    const Answer& a = answers[i];
    if (a.path_length == length && memcmp(pool + a.path, path, length) == 0) return &a;
  }
  return nullptr;
}

void serve(int fd) {
  char head[kRequestCapacity];
  bool complete = false;
  read_head(fd, head, &complete);
  const char* end = strstr(head, kVersion);
  if (!complete || strncmp(head, kMethod, sizeof kMethod - 1) != 0 || end == nullptr) return;
  void (*hook)(int) = request_hook.load();
  int number = ++request_count;
  if (hook != nullptr) hook(number);
  const char* path = head + sizeof kMethod - 1;
  std::lock_guard<std::mutex> hold(table_lock);
  const Answer* answer = find_answer(path, static_cast<size_t>(end - path));
  if (answer == nullptr) {
    loopback_send_all(fd, kNotFound, sizeof kNotFound - 1);
  } else {
    loopback_send_all(fd, pool + answer->bytes, answer->size);
  }
}

// Serves every connection waiting in the listening socket's queue.
void serve_waiting(int listen_fd) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    serve(fd);
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}

LoopbackServer server{"upstream stub", serve_waiting};

bool pool_add(const char* bytes, size_t size, size_t* offset) {
  if (kPoolCapacity - pool_used < size) return false;
  memcpy(pool + pool_used, bytes, size);
  *offset = pool_used;
  pool_used += size;
  return true;
}

}  // namespace

void upstream_stub_start() { loopback_server_start(&server); }

int upstream_stub_port() { return server.port; }

void upstream_stub_settle() { loopback_server_settle(&server); }

void upstream_stub_clear() {
  std::lock_guard<std::mutex> hold(table_lock);
  pool_used = 0;
  answer_count = 0;
  request_count.store(0);
}

bool upstream_stub_answer(const char* path, size_t path_length, const char* bytes, size_t size) {
  std::lock_guard<std::mutex> hold(table_lock);
  if (answer_count == kMaxAnswers) return false;
  Answer& a = answers[answer_count];
  a.path_length = path_length;
  a.size = size;
  if (!pool_add(path, path_length, &a.path) || !pool_add(bytes, size, &a.bytes)) return false;
  ++answer_count;
  return true;
}

void upstream_stub_on_request(void (*hook)(int number)) { request_hook.store(hook); }
