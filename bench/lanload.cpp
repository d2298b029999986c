// Load for bench/lan, against any HTTP server on 127.0.0.1:
//   lanload stream PORT PATH N     N parallel downloads of PATH to their end;
//                                  prints "bytes=B seconds=S mibps=M"
//   lanload idle PORT N SECONDS    opens N connections that send nothing,
//                                  prints "open=K" once they are up, holds
//                                  them SECONDS, then closes them
//   lanload kept PORT PATH N SECONDS
//                                  opens N connections that each fetch PATH
//                                  once with HTTP/1.1 and then stay open
//                                  (kept alive), prints "open=K" once they
//                                  are up, holds them SECONDS, closes them
//   lanload burst PORT PATH N SIZE N clients connect at the same instant and
//                                  fetch PATH, whose body is SIZE bytes;
//                                  prints "ok=K resets=R failed=F p50_ms=
//                                  p99_ms= max_ms= seconds=" (latency from
//                                  the common start to the whole response;
//                                  a client that failed counts with the time
//                                  it failed, one unfinished at the limit
//                                  with the limit)
//   lanload port                   prints a port of 127.0.0.1 free just now
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Connections opened at once before a pause, so the server's accept
// queue (10 deep for vestrel) never overflows while the set is built.
constexpr int kIdleBatch = 8;
constexpr int kIdleBatchPauseMs = 20;
constexpr size_t kDiscardBuffer = 256 * 1024;
// A burst client that has not finished by then counts as failed.
constexpr int kBurstLimitSeconds = 30;
// The most of one receive a burst client keeps while looking for the end
// of the response head.
constexpr size_t kHeadMax = 2048;

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Bytes received until the server closed; -1 when the connection failed.
long long download(int port, const std::string& path) {
  int fd = connect_to(port);
  if (fd < 0) return -1;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  std::vector<char> buffer(kDiscardBuffer);
  long long total = 0;
  for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += n;
  close(fd);
  return total;
}

int stream(int port, const std::string& path, int n) {
  std::vector<long long> got(static_cast<size_t>(n));
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i)
    clients.emplace_back([&, i] { got[static_cast<size_t>(i)] = download(port, path); });
  for (std::thread& t : clients) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long bytes = 0;
  for (long long b : got) {
    if (b < 0) {
      fprintf(stderr, "lanload: a download failed\n");
      return 1;
    }
    bytes += b;
  }
  printf("bytes=%lld seconds=%.3f mibps=%.1f\n", bytes, seconds, bytes / seconds / (1024 * 1024));
  return 0;
}

// One burst client: a non-blocking socket driven by the shared epoll loop.
struct BurstClient {
  int fd = -1;
  bool sent = false;
  bool done = false;
  bool ok = false;
  bool reset = false;
  std::string head;        // the response head, until its blank line
  bool in_body = false;
  long long body = 0;      // body bytes after the head
  double seconds = 0;      // from the common start to the end of the response
};

int start_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

void finish(BurstClient& c, bool ok, bool reset, double seconds) {
  c.done = true;
  c.ok = ok;
  c.reset = reset;
  c.seconds = seconds;
  close(c.fd);
}

// Counts what arrived: the head until its blank line, then body bytes.
void take(BurstClient& c, const char* data, size_t n) {
  if (c.in_body) {
    c.body += static_cast<long long>(n);
    return;
  }
  c.head.append(data, std::min(n, kHeadMax));
  size_t end = c.head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  c.in_body = true;
  c.body = static_cast<long long>(c.head.size() - end - 4) +
           static_cast<long long>(n > kHeadMax ? n - kHeadMax : 0);
  c.head.resize(end);
}

bool whole_response(const BurstClient& c, long long size) {
  return c.in_body && c.head.size() >= 12 &&
         (c.head.compare(0, 9, "HTTP/1.0 ") == 0 || c.head.compare(0, 9, "HTTP/1.1 ") == 0) &&
         c.head.compare(9, 3, "200") == 0 && c.body == size;
}

bool is_reset(int error) { return error == ECONNRESET || error == EPIPE || error == ECONNREFUSED; }

// Sends the request once connected, then reads to the server's close.
void serve_event(int poller, BurstClient& c, const std::string& request, long long size,
                 double now, char* buffer) {
  if (!c.sent) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return finish(c, false, is_reset(error), now);
    if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return finish(c, false, is_reset(errno), now);
    c.sent = true;
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.ptr = &c;
    epoll_ctl(poller, EPOLL_CTL_MOD, c.fd, &interest);
    return;
  }
  for (;;) {
    ssize_t n = recv(c.fd, buffer, kDiscardBuffer, 0);
    if (n > 0) {
      take(c, buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) return finish(c, false, is_reset(errno), now);
    return finish(c, whole_response(c, size), false, now);
  }
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(share * static_cast<double>(values.size()) + 0.999999);
  return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

// All clients start connecting in one go from one thread, so none has a
// head start; epoll then drives every connection to its end.
int burst(int port, const std::string& path, int n, long long size) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<BurstClient> clients(static_cast<size_t>(n));
  std::vector<char> buffer(kDiscardBuffer);
  int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) return 1;
  auto start = std::chrono::steady_clock::now();
  auto since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  int pending = 0;
  for (BurstClient& c : clients) {
    c.fd = start_connect(port);
    if (c.fd < 0) {
      c.done = true;
      c.reset = errno == ECONNREFUSED;
      continue;
    }
    epoll_event interest{};
    interest.events = EPOLLOUT;
    interest.data.ptr = &c;
    epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &interest);
    ++pending;
  }
  std::vector<epoll_event> ready(static_cast<size_t>(n));
  while (pending > 0 && since_start() < kBurstLimitSeconds) {
    int count = epoll_wait(poller, ready.data(), n, 1000);
    for (int i = 0; i < count; ++i) {
      BurstClient& c = *static_cast<BurstClient*>(ready[static_cast<size_t>(i)].data.ptr);
      if (c.done) continue;
      serve_event(poller, c, request, size, since_start(), buffer.data());
      if (c.done) --pending;
    }
  }
  double seconds = since_start();
  close(poller);
  int ok = 0, resets = 0, failed = 0;
  std::vector<double> latencies;
  for (BurstClient& c : clients) {
    if (!c.done) finish(c, false, false, seconds);
    if (c.ok) ++ok;
    else if (c.reset) ++resets;
    else ++failed;
    latencies.push_back(c.seconds * 1000);
  }
  printf("ok=%d resets=%d failed=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f seconds=%.3f\n", ok,
         resets, failed, percentile(latencies, 0.50), percentile(latencies, 0.99),
         percentile(latencies, 1.0), seconds);
  return 0;
}

int idle(int port, int n, int hold_seconds) {
  std::vector<int> open;
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) open.push_back(fd);
    if (i % kIdleBatch == kIdleBatch - 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleBatchPauseMs));
  }
  printf("open=%zu\n", open.size());
  fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
  for (int fd : open) close(fd);
  return 0;
}

// One HTTP/1.1 GET and its whole answer on a blocking connection; false
// when the answer did not come whole or says the connection closes.
bool fetch_once(int fd, const char* path) {
  char request[512];
  snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: bench\r\n\r\n", path);
  if (send(fd, request, strlen(request), MSG_NOSIGNAL) != static_cast<ssize_t>(strlen(request)))
    return false;
  std::string head;
  char byte;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &byte, 1, 0) != 1) return false;
    head += byte;
  }
  size_t at = head.find("Content-Length: ");
  long long left = at == std::string::npos ? 0 : atoll(head.c_str() + at + 16);
  char chunk[65536];
  while (left > 0) {
    size_t want = left < static_cast<long long>(sizeof chunk) ? static_cast<size_t>(left) : sizeof chunk;
    ssize_t got = recv(fd, chunk, want, 0);
    if (got <= 0) return false;
    left -= got;
  }
  return head.find("Connection: close") == std::string::npos;
}

int kept(int port, const char* path, int n, int hold_seconds) {
  std::vector<int> open;
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    if (fetch_once(fd, path)) {
      open.push_back(fd);
    } else {
      close(fd);
    }
  }
  printf("open=%zu\n", open.size());
  fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
  for (int fd : open) close(fd);
  return 0;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fprintf(stderr, "lanload: no free port\n");
    return 1;
  }
  close(fd);
  printf("%d\n", ntohs(address.sin_port));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "port") == 0) return free_port();
  if (argc == 5 && strcmp(argv[1], "stream") == 0)
    return stream(atoi(argv[2]), argv[3], atoi(argv[4]));
  if (argc == 6 && strcmp(argv[1], "burst") == 0)
    return burst(atoi(argv[2]), argv[3], atoi(argv[4]), atoll(argv[5]));
  if (argc == 5 && strcmp(argv[1], "idle") == 0)
    return idle(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  if (argc == 6 && strcmp(argv[1], "kept") == 0)
    return kept(atoi(argv[2]), argv[3], atoi(argv[4]), atoi(argv[5]));
  fprintf(stderr,
          "usage: lanload stream PORT PATH N | lanload burst PORT PATH N SIZE |\n"
          "       lanload idle PORT N SECONDS | lanload kept PORT PATH N SECONDS |\n"
          "       lanload port\n");
  return 2;
}
