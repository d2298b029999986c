#include "support/nginx.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/support.h"

namespace testing_support {

namespace {

constexpr int kStartAttempts = 3;
constexpr double kStartTimeoutS = 10;

std::string config_text(const std::string& dir, const std::string& root, int port, bool auth) {
  std::string text =
      "worker_processes 1;\n"
      "pid " + dir + "/nginx.pid;\n"
      "error_log " + dir + "/error.log;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  log_format upstream '$request_method $request_uri $status';\n"
      "  access_log " + dir + "/access.log upstream;\n"
      "  client_body_temp_path " + dir + "/body;\n"
      "  proxy_temp_path " + dir + "/proxy;\n"
      "  fastcgi_temp_path " + dir + "/fastcgi;\n"
      "  uwsgi_temp_path " + dir + "/uwsgi;\n"
      "  scgi_temp_path " + dir + "/scgi;\n"
      "  sendfile on;\n"
      "  default_type application/octet-stream;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
      "    root " + root + ";\n";
  if (auth) {
    text += "    auth_basic \"upstream\";\n"
            "    auth_basic_user_file " + dir + "/htpasswd;\n";
  }
  text += "  }\n}\n";
  // The workers of a root master would run as nobody, who cannot read a
  // test's private directory.
  if (geteuid() == 0) text = "user root root;\n" + text;
  return text;
}

bool make_htpasswd(const std::string& dir, const std::string& user, const std::string& password) {
  return run_command({"htpasswd", "-b", "-c", dir + "/htpasswd", user, password}) == 0;
}

}  // namespace

bool wait_for_port(int port, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Nginx::Nginx(const std::string& dir, const std::string& root, const std::string& user,
             const std::string& password)
    : dir_(dir), root_(root), auth_(!user.empty()) {
  make_dir(dir);
  if (auth_ && !make_htpasswd(dir, user, password)) return;
  // The free port may be taken by someone else before nginx binds it.
  for (int attempt = 0; attempt < kStartAttempts && !started_; ++attempt) started_ = start_on(free_port());
}

bool Nginx::start_on(int port) {
  port_ = port;
  write_file(dir_ + "/nginx.conf", config_text(dir_, root_, port, auth_));
  pid_ = spawn("nginx",
               {"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log", "-g",
                "daemon off;"},
               dir_ + "/stdio.txt");
  if (pid_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStartTimeoutS);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (wait_for_port(port, 0.05)) return true;
  }
  stop();
  return false;
}

Nginx::~Nginx() { stop(); }

void Nginx::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  started_ = false;
}

std::string Nginx::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {

constexpr char kMarkerPath[] = "/.access-log-marker-";
constexpr double kMarkerTimeoutS = 10;

// One plain request and its whole answer; the answer itself is not used.
void request_once(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char sink[512];
      while (recv(fd, sink, sizeof sink, 0) > 0) {
      }
    }
  }
  close(fd);
}

}  // namespace

std::string Nginx::access_log() const {
  // One worker handles its connections in turn, so once the marker's line
  // is there, every earlier request's line is too.
  std::string marker = kMarkerPath + std::to_string(++markers_);
  request_once(port_, marker);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kMarkerTimeoutS);
  do {
    text = read_file(dir_ + "/access.log");
    if (text.find(" " + marker + " ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  std::string requests;
  for (const std::string& line : split_lines(text, "\n")) {
    if (line.find(kMarkerPath) == std::string::npos) requests += line + "\n";
  }
  return requests;
}

}  // namespace testing_support
