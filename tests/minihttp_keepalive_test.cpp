// The LAN server's kept-alive connections: several requests on one
// connection from curl, wget and raw clients, pipelined requests answered
// in order, the answers HTTP/1.1 gets where HTTP/1.0 gets silence, and
// the clients that would keep a connection for ever. In this process, so
// that both session designs run it and the waits can be lowered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/process_state.h"
#include "lanserver/minihttp.h"
#include "support/lan.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

constexpr time_t kFileTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const std::string kSmall = "small file\n";

// Date changes from answer to answer; everything else is fixed.
std::string without_dates(const std::string& raw) {
  return std::regex_replace(raw, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

std::string ok_small(const std::string& connection = "") {
  return "HTTP/1.1 200 OK\r\nServer: vestrel\r\nDate: *\r\nLast-Modified: Sun, 06 Nov 1994 "
         "08:49:37 GMT\r\nETag: \"2ebc98a1-b\"\r\nAccept-Ranges: bytes\r\nContent-Length: 11\r\n" +
         connection + "Content-Type: application/octet-stream\r\n\r\n" + kSmall;
}

std::string refusal(const std::string& line, const std::string& extra, bool close) {
  return "HTTP/1.1 " + line + "\r\nServer: vestrel\r\nDate: *\r\n" + extra +
         "Content-Length: " + std::to_string(line.size() + 1) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "Content-Type: text/plain\r\n\r\n" + line + "\n";
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads one answer: the header, and the body its Content-Length announces
// unless head_only. Empty when the connection ended first.
std::string read_answer(int fd, bool head_only = false) {
  std::string got;
  char byte;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &byte, 1, 0) != 1) return got;
    got += byte;
  }
  size_t at = got.find("Content-Length: ");
  size_t length = head_only || at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
  std::string body(length, '\0');
  for (size_t done = 0; done < length;) {
    ssize_t n = recv(fd, &body[done], length - done, 0);
    if (n <= 0) return got + body.substr(0, done);
    done += static_cast<size_t>(n);
  }
  return got + body;
}

void send_all(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// The connection has ended: the next read sees its end.
bool ended(int fd) {
  char byte;
  return recv(fd, &byte, 1, 0) <= 0;
}

class KeepAlive : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // Clients from 127.0.0.0 to 127.0.0.7 are admitted.
  void start() {
    server = std::make_unique<LanServer>(dir.path(), "allowedsubnet=127.0.0.0/255.255.255.248\n");
    ASSERT_TRUE(server->ready());
    make_dir(dir / "mirror/daily");
    write_file(dir / "mirror/daily/small", kSmall);
    std::string big;
    for (unsigned i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 23);
    write_file(dir / "mirror/daily/big", big);
    for (const char* name : {"small", "big"}) {
      timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (dir / "mirror/daily/" + name).c_str(), times, 0), 0);
    }
  }
  void TearDown() override {
    server.reset();
    client_waits.keepalive_ms.store(kKeepAliveSeconds * 1000);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
  int connect() const { return connect_from(server->port()); }

  TempDir dir;
  std::unique_ptr<LanServer> server;
};

// curl and wget with two URLs on one command line take both files over
// one connection, each request logged, one session's pair of lines.
TEST_F(KeepAlive, CurlAndWgetFetchTwoFilesOverOneConnection) {
  std::string err = dir / "curl.err";
  ASSERT_EQ(run("curl -sfv -o " + dir / "c1" + " -o " + dir / "c2" + " " + url("/daily/small") +
                " " + url("/daily/big") + " 2> " + err),
            0);
  EXPECT_EQ(read_file(dir / "c1"), kSmall);
  EXPECT_EQ(read_file(dir / "c2"), read_file(dir / "mirror/daily/big"));
  EXPECT_NE(read_file(err).find("Re-using existing connection"), std::string::npos)
      << read_file(err);
  ASSERT_TRUE(server->wait_for_log("minihttp_session(): ended."));
  EXPECT_EQ(count_of(server->log(), "connected."), 1) << server->log();
  EXPECT_EQ(count_of(server->log(), "minihttp(): requset:"), 2);
  EXPECT_EQ(count_of(server->log(), "minihttp_session(): started."), 1);

  ASSERT_EQ(run("cd " + dir.path() + " && wget -o " + dir / "wget.log" + " -P " + dir / "w " +
                url("/daily/small") + " " + url("/daily/big")),
            0);
  EXPECT_EQ(read_file(dir / "w/small"), kSmall);
  EXPECT_EQ(read_file(dir / "w/big"), read_file(dir / "mirror/daily/big"));
  EXPECT_NE(read_file(dir / "wget.log").find("Reusing existing connection"), std::string::npos)
      << read_file(dir / "wget.log");
  ASSERT_TRUE(server->wait_for_log("minihttp_session(): ended.", 2));
  EXPECT_EQ(count_of(server->log(), "connected."), 2) << server->log();
  EXPECT_EQ(count_of(server->log(), "minihttp(): requset:"), 4);
}

// Requests sent together are answered one after the other, byte for byte;
// a missing file, another method and HEAD keep the connection; a request
// that says close gets the last answer, and nothing after it is read.
TEST_F(KeepAlive, PipelinedRequestsAreAnsweredInOrder) {
  int fd = connect();
  send_all(fd,
           "GET /daily/small HTTP/1.1\r\nHost: h\r\n\r\n"
           "GET /daily/missing HTTP/1.1\r\nHost: h\r\n\r\n"
           "HEAD /daily/small HTTP/1.1\r\nHost: h\r\n\r\n"
           "DELETE /daily/small HTTP/1.1\r\nHost: h\r\n\r\n"
           "GET /daily/big HTTP/1.1\r\nRange: bytes=5-9\r\n\r\n"
           "GET /daily/small HTTP/1.1\r\nConnection: close\r\n\r\n"
           "GET /daily/small HTTP/1.1\r\n\r\n");
  std::string ok = ok_small();
  std::string expected = ok + refusal("404 Not Found", "", false) +
                         ok.substr(0, ok.size() - kSmall.size()) +
                         refusal("405 Method Not Allowed", "Allow: GET, HEAD\r\n", false) +
                         "HTTP/1.1 206 Partial Content\r\nServer: vestrel\r\nDate: *\r\n"
                         "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nETag: "
                         "\"2ebc98a1-30d40\"\r\nAccept-Ranges: bytes\r\nContent-Range: bytes "
                         "5-9/200000\r\nContent-Length: 5\r\nContent-Type: "
                         "application/octet-stream\r\n\r\nfghij" +
                         ok_small("Connection: close\r\n");
  EXPECT_EQ(without_dates(read_all(fd)), expected);
  close(fd);
  ASSERT_TRUE(server->wait_for_log("minihttp_session(): ended."));
  EXPECT_EQ(count_of(server->log(), "minihttp(): requset:"), 6);
}

// What HTTP/1.1 is told where HTTP/1.0 gets silence, as it always did;
// the requests that cannot be followed by another close the connection.
TEST_F(KeepAlive, RefusalsAnswerHttp11AndLeaveHttp10Silent) {
  struct Case {
    std::string request;
    std::string answer;  // without dates; the connection closes after it
  } cases[] = {
      {"GET /daily/missing HTTP/1.1\r\nConnection: close\r\n\r\n",
       refusal("404 Not Found", "", true)},
      {"GET /../etc/passwd HTTP/1.1\r\nConnection: close\r\n\r\n",
       refusal("404 Not Found", "", true)},
      {"HEAD /daily/missing HTTP/1.1\r\nConnection: close\r\n\r\n",
       refusal("404 Not Found", "", true).substr(0, refusal("404 Not Found", "", true).size() - 14)},
      {"POST /daily/small HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
       refusal("405 Method Not Allowed", "Allow: GET, HEAD\r\n", true)},
      {"GET /daily/small HTTP/1.1\r\nX: a\0b\r\n\r\nGET /daily/small HTTP/1.1\r\n\r\n"s,
       refusal("400 Bad Request", "", true)},
      {"GET /daily/small HTTP/1.1\r\n" + std::string(5000, '\r'), refusal("400 Bad Request", "", true)},
      // A body announced is never read: the connection ends after the answer.
      {"GET /daily/small HTTP/1.1\r\nContent-Length: 24\r\n\r\nGET /daily/big HTTP/1.1\r\n\r\n",
       ok_small("Connection: close\r\n")},
      // A head past the bound: its rest is no request.
      {"GET /daily/small HTTP/1.1\r\nX-Long: " + std::string(600, 'x') +
           "GET /daily/big HTTP/1.1\r\n\r\nGET /daily/big HTTP/1.1\r\n\r\n",
       ok_small("Connection: close\r\n")},
      {"GET /daily/missing HTTP/1.0\r\n\r\n", ""},
      {"POST /daily/small HTTP/1.0\r\n\r\n", ""},
      {"GET /daily/small HTTP/1.0\r\nX: a\0b\r\n\r\n"s, ""},
      {"GET /daily/small\r\n\r\nGET /daily/small HTTP/1.1\r\n\r\n",
       minihttp_response(kSmall)},
      {"GET /daily/small HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /daily/small HTTP/1.1\r\n\r\n",
       minihttp_response(kSmall)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    int fd = connect();
    send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    // No half-close: the server must end the connection by itself.
    EXPECT_EQ(without_dates(read_all(fd)), c.answer);
    close(fd);
  }
  // The address outside the subnet is still dropped without a word.
  EXPECT_EQ(http_exchange(server->port(), "GET /daily/small HTTP/1.1\r\n\r\n", "127.0.0.9"), "");
}

// A pipeliner that trickles its requests byte by byte gets each answer
// as its request completes, in order.
TEST_F(KeepAlive, ASlowPipelinerIsAnsweredInOrder) {
  int fd = connect();
  std::string requests =
      "GET /daily/small HTTP/1.1\r\n\r\nGET /daily/nothing HTTP/1.1\r\n\r\n"
      "GET /daily/big HTTP/1.1\r\nRange: bytes=-3\r\nConnection: close\r\n\r\n";
  std::thread sender([&] {
    for (char c : requests) {
      send(fd, &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string first = read_answer(fd);
  std::string second = read_answer(fd);
  std::string third = read_answer(fd);
  sender.join();
  EXPECT_EQ(without_dates(first), ok_small());
  EXPECT_EQ(without_dates(second), refusal("404 Not Found", "", false));
  EXPECT_TRUE(third.starts_with("HTTP/1.1 206 Partial Content\r\n")) << third;
  EXPECT_TRUE(third.ends_with("Connection: close\r\nContent-Type: application/octet-stream\r\n\r\n" +
                              read_file(dir / "mirror/daily/big").substr(199997)))
      << third;
  EXPECT_TRUE(ended(fd));
  close(fd);
}

// A client that never sends its next request is let go after the idle
// time; one that sends requests without end, after the cap on them.
TEST_F(KeepAlive, IdleTimeAndRequestCapEndTheConnection) {
  client_waits.keepalive_ms.store(300);
  int idle = connect();
  send_all(idle, "GET /daily/small HTTP/1.1\r\n\r\n");
  EXPECT_EQ(without_dates(read_answer(idle)), ok_small());
  EXPECT_TRUE(ended(idle));
  close(idle);
  ASSERT_TRUE(server->wait_for_log("minihttp_session(): ended."));
  client_waits.keepalive_ms.store(kKeepAliveSeconds * 1000);

  int endless = connect();
  std::thread sender([&] {
    std::string request = "GET /daily/small HTTP/1.1\r\n\r\n";
    while (send(endless, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::string plain = ok_small();
  std::string last = ok_small("Connection: close\r\n");
  unsigned answers = 0;
  for (;;) {
    std::string answer = without_dates(read_answer(endless));
    if (answer.empty()) break;
    ++answers;
    if (answer != plain) {
      EXPECT_EQ(answer, last) << "answer " << answers;
      break;
    }
  }
  EXPECT_EQ(answers, kRequestsPerConnection);
  EXPECT_TRUE(ended(endless));
  shutdown(endless, SHUT_RDWR);
  sender.join();
  close(endless);
}

// Handles for a few sessions beside those kept for the rest of the
// daemon: the bound is sessions, each address's share a quarter of it.
class KeepAliveAtTheBound : public KeepAlive {
 protected:
  void SetUp() override {}
  void start_with_sessions(unsigned sessions) {
    ASSERT_TRUE(lower_file_limit(64 + sessions * 3, &saved));
    start();
    ASSERT_TRUE(server->wait_for_log("at most " + std::to_string(sessions) + " clients at once"));
  }
  void TearDown() override {
    KeepAlive::TearDown();
    restore_file_limit(saved);
  }
  rlimit saved{};
};

// At the bound an idle kept-alive connection makes room for a new client
// instead of that client waiting.
TEST_F(KeepAliveAtTheBound, AnIdleConnectionMakesRoomForANewClient) {
  start_with_sessions(2);
  const std::string request = "GET /daily/small HTTP/1.1\r\n\r\n";
  int first = connect_from(server->port(), "127.0.0.2");
  send_all(first, request);
  EXPECT_EQ(without_dates(read_answer(first)), ok_small());
  int second = connect_from(server->port(), "127.0.0.3");
  send_all(second, request);
  EXPECT_EQ(without_dates(read_answer(second)), ok_small());
  // Both sessions wait for a next request: the third client takes the
  // place of the one idle longest.
  int third = connect_from(server->port(), "127.0.0.4");
  send_all(third, request);
  EXPECT_EQ(without_dates(read_answer(third)), ok_small());
  EXPECT_TRUE(ended(first));
  send_all(second, request);
  EXPECT_EQ(without_dates(read_answer(second)), ok_small());
  for (int fd : {first, second, third}) close(fd);
}

// An address that holds its share (two of eight sessions) with kept-alive
// connections: a new one of its own takes the place of the longest idle
// instead of being refused.
TEST_F(KeepAliveAtTheBound, AnIdleConnectionMakesRoomWithinItsAddressShare) {
  start_with_sessions(8);
  const std::string request = "GET /daily/small HTTP/1.1\r\n\r\n";
  int fds[3];
  for (int& fd : fds) {
    fd = connect_from(server->port(), "127.0.0.5");
    send_all(fd, request);
    EXPECT_EQ(without_dates(read_answer(fd)), ok_small());
  }
  EXPECT_TRUE(ended(fds[0]));
  send_all(fds[1], request);
  EXPECT_EQ(without_dates(read_answer(fds[1])), ok_small());
  EXPECT_EQ(count_of(server->log(), "connected."), 3) << server->log();
  for (int fd : fds) close(fd);
}

}  // namespace
