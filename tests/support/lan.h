// Gear for the LAN server's tests: a raw HTTP client on a loopback address
// of choice, and the minihttp listener run inside the test process.
#pragma once

#include <pthread.h>

#include <string>

namespace testing_support {

// Connects from source (any 127.x.y.z) to 127.0.0.1:port; -1 on failure.
// Waits on the socket give up after 30 s.
int connect_from(int port, const std::string& source = "127.0.0.1");

// Sends request, half-closes, and returns every byte received until the
// server closes (empty when it closed without a word).
std::string http_exchange(int port, const std::string& request,
                          const std::string& source = "127.0.0.1");

// Reads until the peer closes, an error or the 30 s wait runs out.
std::string read_all(int fd);

// What the server sends for a file with this content.
std::string minihttp_response(const std::string& content);

// The listener in this process, serving dir/mirror on a free port of
// 127.0.0.1, logging to dir/vestrel.log. extra_config is appended to
// dir/vestrel.conf. The destructor stops and joins the listener; session
// threads still running are left to end by themselves.
class LanServer {
 public:
  explicit LanServer(const std::string& dir, const std::string& extra_config = "");
  ~LanServer();
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;

  int port() const { return port_; }
  bool ready() const { return ready_; }
  std::string log() const;
  // Polls the log until it holds needle `count` times; false on time-out.
  bool wait_for_log(const std::string& needle, int count = 1, double timeout_s = 30) const;
  void stop();

 private:
  std::string dir_;
  int port_ = 0;
  pthread_t thread_{};
  bool running_ = false;
  bool ready_ = false;
};

// Polls until ClientIsDownloading reads 0; false on time-out.
bool wait_for_no_downloads(double timeout_s = 30);

}  // namespace testing_support
