#include "support/lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/process_state.h"
#include "core/stop.h"
#include "lanserver/minihttp.h"
#include "support/support.h"

namespace testing_support {

namespace {

constexpr int kClientWaitSeconds = 30;

}  // namespace

int connect_from(int port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval wait{};
  wait.tv_sec = kClientWaitSeconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string got;
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<size_t>(n));
  }
}

std::string http_exchange(int port, const std::string& request, const std::string& source) {
  int fd = connect_from(port, source);
  if (fd < 0) return "<no connection>";
  // A dropped client may find the connection reset before it is done.
  ssize_t ignored = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  (void)ignored;
  shutdown(fd, SHUT_WR);
  std::string got = read_all(fd);
  close(fd);
  return got;
}

std::string minihttp_response(const std::string& content) {
  return "HTTP/1.0 200 OK\r\nServer: vestrel\r\nContent-Length: " + std::to_string(content.size()) +
         "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n\r\n" + content;
}

LanServer::LanServer(const std::string& dir, const std::string& extra_config) : dir_(dir) {
  make_dir(dir + "/mirror");
  make_dir(dir + "/tmp");
  port_ = free_port();
  write_file(dir + "/vestrel.conf",
             minimal_config(dir, "listenport=" + std::to_string(port_) + "\n" + extra_config));
  use_exe_dir(dir);
  // Taking the log's lock orders the restart after an earlier server's
  // last lines in this process.
  log_close();
  log_start(dir.c_str());
  if (config_load() != 0) return;
  running_ = pthread_create(&thread_, nullptr, minihttp, nullptr) == 0;
  ready_ = running_ && wait_for_log("minihttp(): ready for clients.");
}

LanServer::~LanServer() { stop(); }

void LanServer::stop() {
  if (!running_) return;
  running_ = false;
  stop_state.store(kStopRequested);
  // A listener waiting in accept sees the stop with one more connection.
  // Once main has taken the socket that wait has ended already, and the
  // connection is refused.
  int fd = connect_from(port_);
  if (fd >= 0) close(fd);
  pthread_join(thread_, nullptr);
  stop_state.store(kRunning);
}

std::string LanServer::log() const { return read_file(dir_ + "/vestrel.log"); }

bool LanServer::wait_for_log(const std::string& needle, int count, double timeout_s) const {
  return wait_until(timeout_s, [&] { return count_of(log(), needle) >= count; }, 10);
}

bool wait_for_no_downloads(double timeout_s) {
  return wait_until(timeout_s, [] { return ClientIsDownloading.load() == 0; }, 10);
}

}  // namespace testing_support
