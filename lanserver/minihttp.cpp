#include "lanserver/minihttp.h"

#include <unistd.h>

std::atomic<int> listen_socket{-1};
std::atomic<unsigned long> ClientIsDownloading{0};

void listen_socket_close() {
  int fd = listen_socket.exchange(-1);
  if (fd >= 0) close(fd);
}

void* minihttp(void*) { return nullptr; }
