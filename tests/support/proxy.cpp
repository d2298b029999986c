/*
 * Runs tinyproxy as a child process for a test. The constructor tries fresh ports until start_on()
 * sees the child accept connections. pid_ links start_on() to stop(), with -1 meaning that there
 * is no child to end.
 */
#include "support/proxy.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/support.h"

namespace testing_support {

namespace {

constexpr int kStartAttempts = 3;
constexpr double kStartTimeoutS = 10;
constexpr double kStopTimeoutS = 10;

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
  // spawn() appends to this file, so after a retry log() also shows what the failed attempts
  // wrote.
  std::string out = dir_ + "/tinyproxy.out";
  pid_ = spawn("tinyproxy", {"tinyproxy", "-d", "-c", conf}, out);
  if (pid_ < 0) return false;
  if (wait_for_child_port(&pid_, port, kStartTimeoutS)) {
    port_ = port;
    return true;
  }
  // If the child ended by itself, pid_ is already -1 and this does nothing. On a time-out it ends
  // the child before the next attempt rewrites the configuration.
  stop();
  return false;
}

void TinyProxy::stop() {
  end_process(pid_, kStopTimeoutS);
  pid_ = -1;
}

}  // namespace testing_support
