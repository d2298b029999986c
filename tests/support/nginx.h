// Debian's nginx as a real upstream: run in the foreground on 127.0.0.1
// with its own prefix, configuration, pid file and logs in a directory of
// the test, serving one directory tree, optionally behind HTTP Basic
// authentication.
#pragma once

#include <string>
#include <sys/types.h>

namespace testing_support {

// nginx over TLS: the certificate chain and key it presents (PEM files),
// and lines added to its server block (a location that redirects).
struct NginxTls {
  std::string certificate;
  std::string key;
  std::string server_lines;
};

class Nginx {
 public:
  // Serves root at http://127.0.0.1:port()/ (and at http://[::1]:port()/
  // with ipv6_too); with a non-empty user, only to requests that carry
  // that user and password. Everything nginx writes goes below dir. Check
  // started() before use.
  Nginx(const std::string& dir, const std::string& root, const std::string& user = "",
        const std::string& password = "", bool ipv6_too = false);
  // The same over TLS only: https://127.0.0.1:port()/.
  Nginx(const std::string& dir, const std::string& root, const NginxTls& tls);
  ~Nginx();  // stops nginx
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool started() const { return started_; }
  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:port, https:// over TLS
  // Request lines and statuses, one request a line: "GET /daily/a.bin 200",
  // complete up to the moment of the call: nginx logs a request only after
  // its client may have the whole response, so this first sends a marker
  // request of its own and waits for its line (left out of the result).
  std::string access_log() const;
  // The connections that carried the requests logged so far (by nginx's
  // connection serial numbers), marker requests left out.
  int connections_used() const;
  void stop();

 private:
  bool start_on(int port);

  std::string dir_;
  std::string root_;
  bool auth_ = false;
  bool ipv6_too_ = false;
  NginxTls tls_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
  mutable int markers_ = 0;
};

}  // namespace testing_support
