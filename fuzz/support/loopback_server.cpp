#include "fuzz/support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "fuzz/support/harness.h"

namespace {

// A connection still open after this long is a server that hangs.
constexpr int kSettleBoundSeconds = 5;

// Serves connections as they come. Asked to settle, it serves those still
// queued (a client that gave up before its answer leaves one behind) and
// then says so: every connection made before the request is closed.
void* server_thread(void* argument) {
  auto* server = static_cast<LoopbackServer*>(argument);
  // libFuzzer's time-out alarm goes to the target's thread instead.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    pollfd waited[2] = {{server->listen_fd, POLLIN, 0}, {server->settle_pipe[0], POLLIN, 0}};
    if (poll(waited, 2, -1) <= 0) continue;
    server->serve_waiting(server->listen_fd);
    if ((waited[1].revents & POLLIN) != 0) {
      char request;
      if (read(server->settle_pipe[0], &request, 1) == 1) sem_post(&server->settled);
    }
  }
  return nullptr;
}

}  // namespace

void loopback_server_start(LoopbackServer* server) {
  if (server->listen_fd >= 0) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    harness_fail("%s: cannot listen on 127.0.0.1", server->name);
  }
  server->listen_fd = fd;
  server->port = ntohs(address.sin_port);
  if (pipe2(server->settle_pipe, O_CLOEXEC) != 0 || sem_init(&server->settled, 0, 0) != 0) {
    harness_fail("%s: no settle pipe", server->name);
  }
  pthread_t thread;
  if (pthread_create(&thread, nullptr, server_thread, server) != 0) {
    harness_fail("%s: no thread", server->name);
  }
  pthread_detach(thread);
}

void loopback_server_settle(LoopbackServer* server) {
  char request = 's';
  if (write(server->settle_pipe[1], &request, 1) != 1) harness_fail("%s: cannot ask to settle", server->name);
  timespec bound{};
  clock_gettime(CLOCK_REALTIME, &bound);
  bound.tv_sec += kSettleBoundSeconds;
  while (sem_timedwait(&server->settled, &bound) != 0) {
    if (errno != EINTR) harness_fail("%s: a connection stays open", server->name);
  }
}

void loopback_send_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return;  // the client has gone
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
}
