#include "fuzz/support/upstream_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <mutex>

#include "fuzz/support/harness.h"
#include "mirror/httpget.h"

namespace {

// Answers of one run: a few hundred sections at most, each body a few
// KiB; a fuller table answers 404.
constexpr size_t kMaxAnswers = 1024;
constexpr size_t kPoolCapacity = 16 << 20;
// A connection still open after this long is a stub that hangs.
constexpr int kSettleBoundSeconds = 5;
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
// The target asks the stub to settle through this pipe, and waits for
// settled.
int settle_pipe[2] = {-1, -1};
sem_t settled;
std::atomic<void (*)(int)> request_hook{nullptr};

int listen_fd = -1;
int port = 0;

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

void send_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return;  // the client has gone
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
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
    send_all(fd, kNotFound, sizeof kNotFound - 1);
  } else {
    send_all(fd, pool + answer->bytes, answer->size);
  }
}

// Serves every connection waiting in the listening socket's queue.
void serve_waiting() {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    serve(fd);
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}

// Serves connections as they come. Asked to settle, it serves those still
// queued (a client that gave up before its answer leaves one behind) and
// then says so: every connection made before the request is closed.
void* stub_thread(void*) {
  // libFuzzer's time-out alarm goes to the target's thread instead.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    pollfd waited[2] = {{listen_fd, POLLIN, 0}, {settle_pipe[0], POLLIN, 0}};
    if (poll(waited, 2, -1) <= 0) continue;
    serve_waiting();
    if ((waited[1].revents & POLLIN) != 0) {
      char request;
      if (read(settle_pipe[0], &request, 1) == 1) sem_post(&settled);
    }
  }
  return nullptr;
}

bool pool_add(const char* bytes, size_t size, size_t* offset) {
  if (kPoolCapacity - pool_used < size) return false;
  memcpy(pool + pool_used, bytes, size);
  *offset = pool_used;
  pool_used += size;
  return true;
}

}  // namespace

void upstream_stub_start() {
  if (listen_fd >= 0) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    harness_fail("upstream stub: cannot listen on 127.0.0.1");
  }
  listen_fd = fd;
  port = ntohs(address.sin_port);
  if (pipe2(settle_pipe, O_CLOEXEC) != 0 || sem_init(&settled, 0, 0) != 0) {
    harness_fail("upstream stub: no settle pipe");
  }
  pthread_t thread;
  if (pthread_create(&thread, nullptr, stub_thread, nullptr) != 0) {
    harness_fail("upstream stub: no thread");
  }
  pthread_detach(thread);
}

int upstream_stub_port() { return port; }

void upstream_stub_settle() {
  char request = 's';
  if (write(settle_pipe[1], &request, 1) != 1) harness_fail("upstream stub: cannot ask to settle");
  timespec bound{};
  clock_gettime(CLOCK_REALTIME, &bound);
  bound.tv_sec += kSettleBoundSeconds;
  while (sem_timedwait(&settled, &bound) != 0) {
    if (errno != EINTR) harness_fail("upstream stub: a connection stays open");
  }
}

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
