#include "support/nginx.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/lan.h"
#include "support/support.h"

namespace testing_support {

namespace {

constexpr int kStartAttempts = 3;
constexpr double kStartTimeoutS = 10;
constexpr double kStopTimeoutS = 10;

std::string config_text(const std::string& dir, const std::string& root, int port, bool auth,
                        bool ipv6_too, const NginxTls& tls) {
  std::string listen = "    listen 127.0.0.1:" + std::to_string(port) + (tls.certificate.empty() ? "" : " ssl") + ";\n";
  if (!tls.certificate.empty()) {
    listen += "    ssl_certificate " + tls.certificate + ";\n    ssl_certificate_key " + tls.key + ";\n" +
              tls.server_lines;
  }
  std::string text =
      "worker_processes 1;\n"
      "pid " + dir + "/nginx.pid;\n"
      "error_log " + dir + "/error.log;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  log_format upstream '$request_method $request_uri $status';\n"
      "  access_log " + dir + "/access.log upstream;\n"
      "  log_format connections '$connection $request_uri';\n"
      "  access_log " + dir + "/connections.log connections;\n"
      "  client_body_temp_path " + dir + "/body;\n"
      "  proxy_temp_path " + dir + "/proxy;\n"
      "  fastcgi_temp_path " + dir + "/fastcgi;\n"
      "  uwsgi_temp_path " + dir + "/uwsgi;\n"
      "  scgi_temp_path " + dir + "/scgi;\n"
      "  sendfile on;\n"
      "  default_type application/octet-stream;\n"
      "  server {\n"
      + listen +
      "    root " + root + ";\n";
  if (ipv6_too) text += "    listen [::1]:" + std::to_string(port) + ";\n";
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

Nginx::Nginx(const std::string& dir, const std::string& root, const NginxTls& tls)
    : dir_(dir), root_(root), tls_(tls) {
  make_dir(dir);
  for (int attempt = 0; attempt < kStartAttempts && !started_; ++attempt) started_ = start_on(free_port());
}

Nginx::Nginx(const std::string& dir, const std::string& root, const std::string& user,
             const std::string& password, bool ipv6_too)
    : dir_(dir), root_(root), auth_(!user.empty()), ipv6_too_(ipv6_too) {
  make_dir(dir);
  if (auth_ && !make_htpasswd(dir, user, password)) return;
  // The free port may be taken by someone else before nginx binds it.
  for (int attempt = 0; attempt < kStartAttempts && !started_; ++attempt) started_ = start_on(free_port());
}

bool Nginx::start_on(int port) {
  port_ = port;
  write_file(dir_ + "/nginx.conf", config_text(dir_, root_, port, auth_, ipv6_too_, tls_));
  pid_ = spawn("nginx",
               {"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log", "-g",
                "daemon off;"},
               dir_ + "/stdio.txt");
  if (pid_ < 0) return false;
  if (wait_for_child_port(&pid_, port, kStartTimeoutS)) return true;
  stop();
  return false;
}

Nginx::~Nginx() { stop(); }

void Nginx::stop() {
  end_process(pid_, kStopTimeoutS);
  pid_ = -1;
  started_ = false;
}

std::string Nginx::url() const {
  return (tls_.certificate.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

namespace {

constexpr char kMarkerPath[] = "/.access-log-marker-";
constexpr double kMarkerTimeoutS = 10;

}  // namespace

std::string Nginx::access_log() const {
  // One worker handles its connections in turn, so once the marker's line
  // is there, every earlier request's line is too.
  std::string marker = kMarkerPath + std::to_string(++markers_);
  http_exchange(port_, "GET " + marker + " HTTP/1.0\r\n\r\n");
  std::string text;
  wait_until(kMarkerTimeoutS, [&] {
    text = read_file(dir_ + "/access.log");
    return text.find(" " + marker + " ") != std::string::npos;
  }, 10);
  std::string requests;
  for (const std::string& line : split_lines(text, "\n")) {
    if (line.find(kMarkerPath) == std::string::npos) requests += line + "\n";
  }
  return requests;
}

int Nginx::connections_used() const {
  access_log();
  std::set<std::string> serials;
  for (const std::string& line : split_lines(read_file(dir_ + "/connections.log"), "\n")) {
    size_t space = line.find(' ');
    if (space != std::string::npos && line.find(kMarkerPath) == std::string::npos) {
      serials.insert(line.substr(0, space));
    }
  }
  return static_cast<int>(serials.size());
}

}  // namespace testing_support
