// A scripted upstream HTTP server for the download tests: a thread on
// 127.0.0.1 at a free port that records the exact request bytes of every
// connection and answers per request path from a script, with any bytes
// or a misbehaviour (stall, early close, a header that never ends).
// Paths without a script are served from a directory, if one is set, as a
// plain 200 with Content-Length; anything else gets a 404.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// What the server does with one request: wait delay_s, send bytes (only
// the first send_only of them, when set; when trickle_s is set, those
// from trickle_from on one byte every trickle_s seconds), then send filler
// again and
// again (at most filler_limit bytes in all) while the client reads, keep
// the connection open hold_s more seconds, and close: with reset, at once
// and with a reset; with keep_open, only once the client closes, serving
// each further request on the connection as it comes.
struct Reply {
  std::string bytes;
  double delay_s = 0;
  size_t send_only = std::string::npos;
  std::string filler;
  size_t filler_limit = 8 << 20;
  double hold_s = 0;
  double trickle_s = 0;
  size_t trickle_from = 0;
  bool reset = false;
  bool keep_open = false;

  // "HTTP/1.1 200 OK" with Content-Length and the body.
  static Reply ok(const std::string& body, const std::string& extra_headers = "");
  // The same, sent after delay_s seconds.
  static Reply ok_after(double delay_s, const std::string& body);
  // Exactly these bytes, then close.
  static Reply raw(const std::string& bytes);
};

class Upstream {
 public:
  // Listening on 127.0.0.1, or on ::1 with ipv6, when constructed; check
  // started().
  explicit Upstream(bool ipv6 = false);
  ~Upstream();  // stops the server and every connection
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  bool started() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}", "http://[::1]:{port}"

  // Answers requests whose path (the target without "http://host:port"
  // of the proxy form) equals path.
  void on(const std::string& path, const Reply& reply);
  // The n-th request for path gets replies[n]; the last one answers the
  // requests beyond them.
  void on_each(const std::string& path, const std::vector<Reply>& replies);
  // Serves dir/{path} for requests without a script.
  void serve_directory(const std::string& dir);

  // The bytes each connection sent, in the order they were accepted
  // (read until the empty line, the client's close, or a pause); every
  // request of a kept connection, one after the other.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  void stop();

 private:
  void accept_loop();
  void serve(int fd, size_t index);
  Reply reply_for(const std::string& request) const;
  // Sends the reply; false when the connection is to end.
  bool answer(int fd, const Reply& reply);
  bool pause(double seconds) const;  // false when stopping cut it short

  int listen_fd_ = -1;
  int port_ = 0;
  bool ipv6_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards the fields below
  std::map<std::string, std::vector<Reply>> script_;
  mutable std::map<std::string, size_t> asked_;  // requests per scripted path
  std::string directory_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
};

// The path part of a request's target: "/a/b" of "GET http://h:1/a/b HTTP/1.1".
std::string request_path(const std::string& request);

}  // namespace testing_support
