// The listener and the connection threads of the LAN server.
#include "lanserver/minihttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/stop.h"
#include "core/text.h"
#include "mirror/filestore.h"

std::atomic<int> listen_socket{-1};
std::atomic<unsigned long> ClientIsDownloading{0};

namespace {

// Connections the kernel holds for accept; more arriving at once are
// dropped or reset by the kernel.
constexpr int kListenBacklog = 10;
constexpr unsigned kListenRetryMs = 100;
// The low 16 bits of listenport are the TCP port.
constexpr uint32_t kPortBits = 0xFFFF;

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

constexpr char kResponseHeader[] =
    "HTTP/1.0 200 OK\r\nServer: vestrel\r\nContent-Length: %lu\r\nConnection: close\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";

// --- connection thread -----------------------------------------------------

void bound_client_waits(int client) {
  timeval wait{};
  wait.tv_sec = kClientWaitSeconds;
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

// False when the client closed, erred, went quiet or sent a request too
// short to be one.
bool read_request(int client, RequestReader* request) {
  request_begin(request);
  for (;;) {
    char byte;
    if (recv(client, &byte, 1, 0) != 1) return false;
    switch (request_take(request, byte)) {
      case RequestState::kReading:
        break;
      case RequestState::kComplete:
        return true;
      case RequestState::kTooShort:
        return false;
    }
  }
}

// A directory opens like a file on Linux but has no bytes to serve: it is
// answered like a missing file.
int open_mirror_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// One send call; true when it took the whole piece.
bool send_piece(int client, const char* data, size_t length, ssize_t* sent) {
  *sent = send(client, data, length, MSG_NOSIGNAL);
  if (*sent > 0) metrics_bytes_sent(static_cast<size_t>(*sent));
  return *sent == static_cast<ssize_t>(length);
}

// True when the header went out, whatever became of the body.
bool stream_file(int client, int fd, char* work) {
  format_bounded(work, kWorkCapacity, kResponseHeader, static_cast<unsigned long>(file_length(fd)));
  ssize_t sent;
  if (!send_piece(client, work, strlen(work), &sent)) return false;
  metrics_request_served();
  for (;;) {
    ssize_t got = read(fd, work, kChunkSize);
    if (got == 0) {
      log_message(1, "minihttp(): read() == 0.");
      return true;
    }
    if (got < 0) {
      log_message(0, "minihttp(): read() failed.");
      return true;
    }
    if (!send_piece(client, work, static_cast<size_t>(got), &sent)) {
      log_message(0, "minihttp(): send() failed (%lu).", static_cast<unsigned long>(sent));
      return true;
    }
  }
}

// Resolves the request to a file under basepath and streams it; true when
// a response went out.
bool serve_request(int client, const RequestReader* request, char* work) {
  if (log_wants(1)) {
    char shown[kRequestCapacity];
    mask_credentials(request->text, shown, sizeof shown);
    log_message(1, "minihttp(): requset:\"%s\"", shown);
  }
  if (!request_is_get(request->text) || request_has_nul(request)) return false;

  char path[kRequestCapacity];
  request_path(request->text, path, sizeof path);
  log_message(1, "minihttp():\"%s\" requested.", path);
  clean_request_path(path);
  char base[kSettingCapacity];
  config_basepath(base);
  bool joined = join_request_path(work, kWorkCapacity, base, path);
  log_message(1, "minihttp():\"%s\" assumed.", work);

  ClientIsDownloading.fetch_add(1);
  bool answered = false;
  int fd = joined && !path_leaves_base(path) ? open_mirror_file(work) : -1;
  if (fd < 0) {
    metrics_request_not_found();
    log_message(0, "minihttp():\"%s\" not found.", work);
  } else {
    answered = stream_file(client, fd, work);
    close(fd);
  }
  ClientIsDownloading.fetch_sub(1);
  return answered;
}

bool input_pending(int client) {
  int pending = 0;
  return ioctl(client, FIONREAD, &pending) == 0 && pending > 0;
}

long long monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Closing a socket with unread input resets the connection and drops the
// end of the response still queued for the client. When the request ran
// past what was read, send the end of the response first and discard the
// client's input until it closes, for kClientWaitSeconds at the most.
void close_after_response(int client, const RequestReader* request, char* work) {
  if (request->cut || input_pending(client)) {
    shutdown(client, SHUT_WR);
    long long deadline = monotonic_ms() + kClientWaitSeconds * 1000LL;
    for (long long left = kClientWaitSeconds * 1000LL; left > 0; left = deadline - monotonic_ms()) {
      pollfd waiting{client, POLLIN, 0};
      if (poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
      if (recv(client, work, kWorkCapacity, 0) <= 0) break;
    }
  }
  close(client);
}

// --- listener --------------------------------------------------------------

bool bind_listener(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = config.listenaddress.load();
  uint32_t port = static_cast<uint32_t>(config.listenport.load()) & kPortBits;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    log_message(0, "minihttp(): bind() failed. Invalid config?");
    return false;
  }
  return true;
}

void admit_or_drop(int client, const sockaddr_in& peer, const pthread_attr_t* attributes) {
  char dotted[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted) == nullptr) dotted[0] = '\0';
  if (!client_admitted(peer.sin_addr.s_addr, config.allowed_net.load(),
                       config.allowed_mask.load())) {
    close(client);
    metrics_connection_refused();
    log_message(0, "minihttp(): %s dropped.", dotted);
    return;
  }
  metrics_connection_admitted();
  log_message(0, "minihttp(): %s connected.", dotted);
  pthread_t thread;
  void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(client));
  if (pthread_create(&thread, attributes, minihttp_session, arg) != 0) {
    log_message(0, "minihttp(): pthread_create() failed.");
    close(client);
  }
}

void serve_clients(const pthread_attr_t* attributes) {
  log_message(0, "minihttp(): ready for clients.");
  while (!stop_requested()) {
    // Read anew each time: main may have taken the socket at shutdown.
    int fd = listen_socket.load();
    if (listen(fd, kListenBacklog) != 0) {
      usleep(kListenRetryMs * 1000);
      continue;
    }
    // Wait on it only while it is still ours: main takes it at shutdown.
    // Being a read-modify-write, the check also orders this iteration's
    // listen() before main's exchange and close of the socket.
    int held = fd;
    if (!listen_socket.compare_exchange_strong(held, fd)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (client < 0) continue;
    admit_or_drop(client, peer, attributes);
  }
}

}  // namespace

void listen_socket_close() {
  int fd = listen_socket.exchange(-1);
  if (fd >= 0) close(fd);
}

void* minihttp_session(void* arg) {
  int client = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  log_message(1, "minihttp_session(): started.");
  metrics_session_opened();
  bound_client_waits(client);
  RequestReader request;
  char work[kWorkCapacity];
  if (read_request(client, &request) && serve_request(client, &request, work)) {
    close_after_response(client, &request, work);
  } else {
    close(client);
  }
  metrics_session_closed();
  log_message(1, "minihttp_session(): ended.");
  return nullptr;
}

void* minihttp(void*) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, kSessionStackSize);
  log_message(0, "minihttp(): started.");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    listen_socket.store(fd);
    if (bind_listener(fd)) serve_clients(&attributes);
    listen_socket_close();
  }
  pthread_attr_destroy(&attributes);
  log_message(0, "minihttp(): ended.");
  return nullptr;
}
