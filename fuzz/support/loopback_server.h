// The thread beneath the fuzz targets' scripted upstreams: a listening
// socket on 127.0.0.1 at a port the kernel picks, one thread that serves
// its connections as they come, and a settle request that returns once
// every connection made before it has been served and let go.
#pragma once

#include <semaphore.h>

#include <cstddef>

struct LoopbackServer {
  const char* name;  // for the failure lines
  // Takes every connection waiting on listen_fd (non-blocking), serves
  // it and closes it; called on the server's thread.
  void (*serve_waiting)(int listen_fd);
  int listen_fd = -1;
  int port = 0;
  int settle_pipe[2] = {-1, -1};
  sem_t settled{};
};

// Listens and starts the thread; a server started already stays as it is.
void loopback_server_start(LoopbackServer* server);

// Waits until the thread has served every connection made so far; a
// connection still open after a few seconds fails the run.
void loopback_server_settle(LoopbackServer* server);

// Sends all of bytes, or what the client, gone, still took.
void loopback_send_all(int fd, const char* bytes, size_t size);
