// Debian's tinyproxy as a real HTTP proxy for the download tests: run in
// the foreground on 127.0.0.1 at a free port, admitting 127.0.0.1 only,
// with its configuration and log in a directory of the test.
#pragma once

#include <string>
#include <sys/types.h>

namespace testing_support {

class TinyProxy {
 public:
  // Writes dir/tinyproxy.conf and starts the proxy; check started(). With
  // basic_auth ("user password") the proxy asks for those credentials.
  explicit TinyProxy(const std::string& dir, const std::string& basic_auth = "");
  ~TinyProxy();  // stops the proxy
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool started() const { return started_; }
  int port() const { return port_; }
  // The value of the daemon's proxy setting: "127.0.0.1:{port}".
  std::string address() const;
  std::string log() const;  // what the proxy wrote
  void stop();

 private:
  bool start_on(int port);

  std::string dir_;
  std::string basic_auth_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

// Debian's squid as a second real proxy, for the https:// tunnel: in the
// foreground on 127.0.0.1 at a free port, no cache, admitting localhost.
// Run as root it drops to the proxy user, so its directory is one of its
// own under /tmp, owned by that user, and removed when it stops.
class Squid {
 public:
  Squid();
  ~Squid();  // stops squid and removes its directory
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  bool started() const { return started_; }
  std::string address() const;  // "127.0.0.1:{port}"
  std::string access_log() const;
  std::string log() const;  // what squid wrote to its output and cache.log
  void stop();

 private:
  bool start_on(int port);

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace testing_support
