/*
 * Runs a small HTTP server on loopback that answers tests with scripted replies, files from a
 * directory, or a 404. One thread accepts connections and starts a worker for each; the worker
 * reads a request, records it, picks a reply by its path and sends it with the delays, cuts or
 * reset that the reply asks for. The scripts, their counters, the recorded requests and the worker
 * list are shared under mutex_. The atomic stopping_ is polled by the accept loop, the pauses and
 * the sends, so that stop() can join the threads.
 */
#include "support/upstream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// A request is complete at its empty line; one that never ends (a cut
// request) is taken as it stands after this pause.
constexpr int kRequestPauseMs = 300;
constexpr int kRequestFirstByteMs = 3000;
constexpr size_t kRequestMax = 64 << 10;
// After the reply, the client's close is awaited this long before the
// socket is closed, so no unread byte turns the close into a reset.
constexpr int kDrainMs = 2000;
// The longest single wait in loops that also watch for the stop, so it bounds how late they notice
// it.
constexpr int kSliceMs = 50;

// Also true when the peer has closed or the socket failed; the recv that follows then tells which.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Looks for the end of the headers only, with CR LF or bare LF; a request body is not waited for.
bool complete(const std::string& request) {
  return request.find("\r\n\r\n") != std::string::npos || request.find("\n\n") != std::string::npos;
}

std::string read_request(int fd) {
  std::string request;
  char buffer[4096];
  // The size is checked before each recv, so a request can pass kRequestMax by less than one
  // buffer.
  while (request.size() < kRequestMax && !complete(request)) {
    if (!readable(fd, request.empty() ? kRequestFirstByteMs : kRequestPauseMs)) break;
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  return request;
}

// Gives up when the server stops, even if the client has stopped reading.
bool send_all(int fd, const char* data, size_t size, const std::atomic<bool>& stopping) {
  while (size > 0) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, kSliceMs) == 0) {
      if (stopping.load()) return false;
      continue;
    }
    // MSG_DONTWAIT keeps a full socket buffer from blocking the thread past a stop; MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Reply Reply::ok(const std::string& body, const std::string& extra_headers) {
  Reply r;
  // The CR LF after extra_headers is the empty line that ends the headers, so each extra header
  // must bring its own CR LF.
  r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
            extra_headers + "\r\n" + body;
  return r;
}

Reply Reply::ok_after(double delay_s, const std::string& body) {
  Reply r = ok(body);
  r.delay_s = delay_s;
  return r;
}

Reply Reply::raw(const std::string& bytes) {
  Reply r;
  r.bytes = bytes;
  return r;
}

std::string request_path(const std::string& request) {
  size_t start = request.find(' ');
  if (start == std::string::npos) return "";
  size_t end = request.find_first_of(" \r\n", start + 1);
  std::string target = request.substr(start + 1, end == std::string::npos ? end : end - start - 1);
  if (strncasecmp(target.c_str(), "http://", 7) == 0) {
    size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  return target;
}

Upstream::Upstream(bool ipv6) : ipv6_(ipv6) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  sockaddr* address = ipv6 ? reinterpret_cast<sockaddr*>(&v6) : reinterpret_cast<sockaddr*>(&v4);
  socklen_t size = ipv6 ? sizeof v6 : sizeof v4;
  socklen_t length = size;
  // The port is left at 0, so the kernel picks one, and getsockname writes it back into the same
  // address.
  if (bind(fd, address, size) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, address, &length) != 0) {
    close(fd);
    return;
  }
  // Set before the thread starts, because accept_loop reads listen_fd_ at once.
  listen_fd_ = fd;
  port_ = ntohs(ipv6 ? v6.sin6_port : v4.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Upstream::~Upstream() { stop(); }

std::string Upstream::url() const {
  return (ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_);
}

void Upstream::on(const std::string& path, const Reply& reply) { on_each(path, {reply}); }

void Upstream::on_each(const std::string& path, const std::vector<Reply>& replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_[path] = replies;
  asked_[path] = 0;
}

void Upstream::serve_directory(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  directory_ = dir;
}

std::vector<std::string> Upstream::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void Upstream::stop() {
  // The exchange lets only the first call do the work, so the destructor may follow an explicit
  // stop().
  if (stopping_.exchange(true)) return;
  // The acceptor goes first: after it has ended, no worker can be added behind the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the lock, since a worker may still need mutex_ to record its request or find
  // its reply.
  for (std::thread& worker : workers) worker.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void Upstream::accept_loop() {
  while (!stopping_.load()) {
    if (!readable(listen_fd_, kSliceMs)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    // Held over both additions, so the slot at index exists before the new worker can append to
    // it.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t index = requests_.size();
    requests_.emplace_back();
    workers_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

bool Upstream::pause(double seconds) const {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  // Sleeps in whole slices, so a pause may overrun by about one; zero seconds returns without
  // sleeping.
  while (Clock::now() < deadline) {
    if (stopping_.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
  }
  return !stopping_.load();
}

Reply Upstream::reply_for(const std::string& request) const {
  std::string path = request_path(request);
  std::lock_guard<std::mutex> lock(mutex_);
  auto scripted = script_.find(path);
  if (scripted != script_.end()) {
    size_t n = asked_[path]++;
    const std::vector<Reply>& replies = scripted->second;
    // With two replies, the first request gets replies[0], the second replies[1], and each later
    // one replies[1] again.
    return replies[n < replies.size() ? n : replies.size() - 1];
  }
  std::string file = directory_ + path;
  if (!directory_.empty() && path.find("/../") == std::string::npos && regular_file(file)) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    return Reply::ok(body.str());
  }
  return Reply::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

bool Upstream::answer(int fd, const Reply& reply) {
  bool going = pause(reply.delay_s);
  if (going) {
    // Cutting at send_only leaves the headers as they are, so a Content-Length may promise more
    // than is sent.
    size_t n = reply.send_only < reply.bytes.size() ? reply.send_only : reply.bytes.size();
    if (reply.trickle_s > 0) {
      size_t at_once = reply.trickle_from < n ? reply.trickle_from : n;
      going = send_all(fd, reply.bytes.data(), at_once, stopping_);
      for (size_t i = at_once; going && i < n; ++i) {
        going = send_all(fd, reply.bytes.data() + i, 1, stopping_) && pause(reply.trickle_s);
      }
    } else {
      going = send_all(fd, reply.bytes.data(), n, stopping_);
    }
  }
  // Filler goes out in whole pieces: 1000 bytes with a limit of 2500 is sent three times, 3000
  // bytes in all.
  for (size_t sent = 0; going && !reply.filler.empty() && sent < reply.filler_limit;
       sent += reply.filler.size()) {
    going = !stopping_.load() && send_all(fd, reply.filler.data(), reply.filler.size(), stopping_);
  }
  if (going) going = pause(reply.hold_s);
  return going;
}

// Waits for the next request on a kept connection: false when the client
// closed it or the server stops.
bool next_request_comes(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    if (!readable(fd, kSliceMs)) continue;
    char c;
    // Peeking leaves the byte in the socket for read_request.
    return recv(fd, &c, 1, MSG_PEEK) > 0;
  }
  return false;
}

void Upstream::serve(int fd, size_t index) {
  bool going = true;
  for (bool first = true; going; first = false) {
    if (!first && !next_request_comes(fd, stopping_)) {
      going = false;
      break;
    }
    std::string request = read_request(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // One entry per connection: requests on a kept connection are joined in the order they came.
      requests_[index] += request;
    }
    Reply reply = reply_for(request);
    going = answer(fd, reply);
    if (reply.reset) {
      // Lingering for zero seconds makes close() drop the connection with a reset instead of an
      // orderly end.
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(fd);
      fd = -1;
      break;
    }
    if (!reply.keep_open) break;
  }
  if (fd < 0) {
    while (!stopping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    return;
  }
  // Ends only the sending side: the client sees the end of the reply while its own bytes can still
  // be drained.
  shutdown(fd, SHUT_WR);
  char sink[4096];
  auto deadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
  while (going && Clock::now() < deadline && !stopping_.load()) {
    if (!readable(fd, kSliceMs)) continue;
    if (recv(fd, sink, sizeof sink, 0) <= 0) break;
  }
  close(fd);
  // The client unpacks what it got in a forked child. A thread that frees
  // and ends at that moment may hold the sanitizer allocator's locks,
  // which the child would then wait for for ever (glibc's own allocator
  // takes its locks across a fork), so the worker ends only at stop().
  while (!stopping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
}

}  // namespace testing_support
