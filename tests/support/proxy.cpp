#include "support/proxy.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/support.h"

namespace testing_support {

namespace {

constexpr int kStartAttempts = 3;
constexpr double kStartTimeoutS = 10;
constexpr double kStopTimeoutS = 10;

// Starts argv (its output to out) and waits until it listens on port:
// its pid; -1 when it could not start, ended, or was ended for not
// listening in time.
pid_t start_listening(const std::vector<std::string>& argv, const std::string& out, int port) {
  pid_t pid = spawn(argv[0], argv, out);
  if (pid < 0) return -1;
  if (wait_for_child_port(&pid, port, kStartTimeoutS)) return pid;
  end_process(pid, kStopTimeoutS);
  return -1;
}

}  // namespace

TinyProxy::TinyProxy(const std::string& dir, const std::string& basic_auth)
    : dir_(dir), basic_auth_(basic_auth) {
  // The free port may be taken by someone else before the proxy binds it.
  for (int attempt = 0; attempt < kStartAttempts && !started_; ++attempt) {
    started_ = start_on(free_port());
  }
}

TinyProxy::~TinyProxy() { stop(); }

std::string TinyProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const { return read_file(dir_ + "/tinyproxy.out"); }

bool TinyProxy::start_on(int port) {
  std::string conf = dir_ + "/tinyproxy.conf";
  write_file(conf,
             "Port " + std::to_string(port) + "\n"
             "Listen 127.0.0.1\n"
             "Allow 127.0.0.1\n"
             "Timeout 30\n"
             "MaxClients 20\n"
             "LogLevel Info\n" +
             (basic_auth_.empty() ? "" : "BasicAuth " + basic_auth_ + "\n"));
  pid_ = start_listening({"tinyproxy", "-d", "-c", conf}, dir_ + "/tinyproxy.out", port);
  if (pid_ < 0) return false;
  port_ = port;
  return true;
}

void TinyProxy::stop() {
  end_process(pid_, kStopTimeoutS);
  pid_ = -1;
}

Squid::Squid() {
  char dir[] = "/tmp/vestrel-squid-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  const passwd* proxy_user = geteuid() == 0 ? getpwnam("proxy") : nullptr;
  if (proxy_user != nullptr && chown(dir, proxy_user->pw_uid, proxy_user->pw_gid) != 0) return;
  for (int attempt = 0; attempt < kStartAttempts && !started_; ++attempt) started_ = start_on(free_port());
}

Squid::~Squid() {
  stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string Squid::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Squid::access_log() const { return read_file(dir_ + "/access.log"); }

std::string Squid::log() const { return read_file(dir_ + "/squid.out") + read_file(dir_ + "/cache.log"); }

bool Squid::start_on(int port) {
  std::string conf = dir_ + "/squid.conf";
  write_file(conf,
             "http_port 127.0.0.1:" + std::to_string(port) + "\n"
             "pid_filename " + dir_ + "/squid.pid\n"
             "cache_log " + dir_ + "/cache.log\n"
             "access_log stdio:" + dir_ + "/access.log\n"
             "cache_store_log none\n"
             "coredump_dir " + dir_ + "\n"
             "netdb_filename none\n"
             "cache deny all\n"
             "cache_mem 8 MB\n"
             "shutdown_lifetime 0 seconds\n"
             "http_access allow localhost\n"
             "http_access deny all\n");
  // Its shared memory segments are named after the service: one name per
  // instance, so that two tests running at once do not meet there.
  std::string service = "vt" + std::to_string(getpid()) + "p" + std::to_string(port);
  pid_ = start_listening({"squid", "-N", "-n", service, "-f", conf}, dir_ + "/squid.out", port);
  if (pid_ < 0) return false;
  port_ = port;
  return true;
}

void Squid::stop() {
  end_process(pid_, kStopTimeoutS);
  pid_ = -1;
  started_ = false;
}

}  // namespace testing_support
