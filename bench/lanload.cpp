// Load for bench/lan, against any HTTP server on 127.0.0.1:
//   lanload stream PORT PATH N     N parallel downloads of PATH to their end;
//                                  prints "bytes=B seconds=S mibps=M"
//   lanload idle PORT N SECONDS    opens N connections that send nothing,
//                                  prints "open=K" once they are up, holds
//                                  them SECONDS, then closes them
//   lanload port                   prints a port of 127.0.0.1 free just now
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  if (argc == 5 && strcmp(argv[1], "idle") == 0)
    return idle(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  fprintf(stderr,
          "usage: lanload stream PORT PATH N | lanload idle PORT N SECONDS | lanload port\n");
  return 2;
}
