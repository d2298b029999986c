// The LAN server under load and against clients that misbehave, in this
// process so that the sanitizers see every thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/process_state.h"
#include "lanserver/minihttp.h"
#include "mirror/filestore.h"
#include "support/lan.h"
#include "support/support.h"

using namespace testing_support;

namespace {

// The CPU seconds this process spends while the test sleeps 1.5 s.
double cpu_seconds_in_a_wait() {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  return seconds(after) - seconds(before);
}

constexpr size_t kBaseSize = 4 * 1024 * 1024;
constexpr size_t kSizeStep = 4099;

// Version v of the file: its own length and its own byte throughout.
std::string version_of(int v) {
  return std::string(kBaseSize + static_cast<size_t>(v) * kSizeStep,
                     static_cast<char>('A' + v % 26));
}

// Reads a response to its end and checks that it is wholly one version of
// the file; the version, or -1 with what was wrong in *fault.
int read_version(int fd, std::string* fault) {
  std::string head;
  char byte;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 512 &&
         recv(fd, &byte, 1, 0) == 1)
    head += byte;
  size_t at = head.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  int v = static_cast<int>((length - kBaseSize) / kSizeStep);
  if (length < kBaseSize || (length - kBaseSize) % kSizeStep != 0 ||
      head != minihttp_response(version_of(v)).substr(0, head.size())) {
    *fault = "header " + head;
    return -1;
  }
  const char expected = static_cast<char>('A' + v % 26);
  size_t total = 0;
  char chunk[65536];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0; total += static_cast<size_t>(n)) {
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != expected) {
        *fault = "byte " + std::to_string(total + i) + " of version " + std::to_string(v) + " is " +
                 chunk[i];
        return -1;
      }
    }
  }
  if (total != length) {
    *fault = std::to_string(total) + " of " + std::to_string(length) + " bytes";
    return -1;
  }
  return v;
}

// Requests and half-closes; waits until the listener has taken the
// connection, so that no burst overflows its short accept queue.
int start_request(const LanServer& server, const std::string& request, int* accepted) {
  int fd = connect_from(server.port());
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  ++*accepted;
  EXPECT_TRUE(server.wait_for_log("connected.", *accepted));
  return fd;
}

TEST(Concurrency, EveryDownloadIsWhollyOneVersionWhileTheMirrorChanges) {
  TempDir dir;
  LanServer server(dir.path(), "loglevel=0\n");
  ASSERT_TRUE(server.ready());
  write_file(dir / "mirror/big.bin", version_of(0));
  write_file(dir / "mirror/huge.bin", "");
  // Too big for the socket buffers, so a client that leaves breaks a send.
  ASSERT_EQ(truncate((dir / "mirror/huge.bin").c_str(), 256 << 20), 0);

  constexpr int kDownloads = 50;
  constexpr int kOthers = 5;  // of each kind: missing, refused, not a GET, broken
  const char* kUnanswered[] = {"GET /missing.bin HTTP/1.0\r\n\r\n",
                               "GET ../big.bin HTTP/1.0\r\n\r\n", "PUT /big.bin HTTP/1.0\r\n\r\n"};
  std::vector<std::string> faults(kDownloads + 4 * kOthers);
  std::atomic<int> finished{0};
  std::thread connector([&] {
    std::vector<std::thread> readers;
    int accepted = 0;
    for (int i = 0; i < kDownloads + 4 * kOthers; ++i) {
      if (i < kDownloads) {
        int fd = start_request(server, "GET /big.bin HTTP/1.0\r\n\r\n", &accepted);
        readers.emplace_back([&, fd, i] {
          if (read_version(fd, &faults[i]) < 0) faults[i] = "download: " + faults[i];
          close(fd);
        });
      } else if (i < kDownloads + 3 * kOthers) {
        int fd = start_request(server, kUnanswered[i % 3], &accepted);
        readers.emplace_back([&, fd, i] {
          std::string got = read_all(fd);
          if (!got.empty())
            faults[i] = std::string(kUnanswered[i % 3]) + " answered " + got.substr(0, 60);
          close(fd);
        });
      } else {
        int fd = start_request(server, "GET /huge.bin HTTP/1.0\r\n\r\n", &accepted);
        readers.emplace_back([fd] {
          char some[8192];
          recv(fd, some, sizeof some, MSG_WAITALL);
          close(fd);
        });
      }
    }
    for (std::thread& t : readers) t.join();
    finished.store(1);
  });

  // The main thread's part: reload the settings and place new versions
  // until every client is through.
  int placed = 0;
  while (finished.load() == 0 || placed < 3) {
    ++placed;
    write_file(dir / "tmp/big.bin", version_of(placed));
    if (move_to_base("channel", "/big.bin") != 0 || config_load() != 0) {
      ADD_FAILURE() << "placing version " << placed << " or reloading failed";
      break;
    }
  }
  connector.join();

  for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  EXPECT_TRUE(wait_for_no_downloads());
  EXPECT_TRUE(server.wait_for_log("minihttp(): send() failed (", kOthers));
  EXPECT_EQ(count_of(server.log(), "not found."), 2 * kOthers);
  // Served on after all of it.
  int fd = connect_from(server.port());
  send(fd, "GET /big.bin\n\n", 14, MSG_NOSIGNAL);
  std::string fault;
  EXPECT_EQ(read_version(fd, &fault), placed) << fault;
  close(fd);
}

// Seconds until the server closes a client that sends one byte of a
// request that never ends every second; -1 if it was still open after
// limit_s.
double trickle_until_closed(int fd, double limit_s) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waited > limit_s) return -1;
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return waited;
    if (send(fd, "a", 1, MSG_NOSIGNAL) != 1) return waited;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

TEST(Timeouts, SilentTricklingAndStalledClientsAreLetGo) {
  TempDir dir;
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  write_file(dir / "mirror/big.bin", std::string(32 * 1024 * 1024, 'z'));

  // One client never finishes its request, one sends it a byte at a time
  // without end, one never reads.
  int silent = connect_from(server.port());
  ASSERT_GE(silent, 0);
  send(silent, "GET /big.bin", 12, MSG_NOSIGNAL);
  timeval wait{};
  wait.tv_sec = kClientWaitSeconds + 30;
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  int trickling = connect_from(server.port());
  ASSERT_GE(trickling, 0);
  double trickled = -1;
  std::thread trickler([&] { trickled = trickle_until_closed(trickling, kRequestSeconds + 30); });
  int stalled = connect_from(server.port());
  ASSERT_GE(stalled, 0);
  std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
  send(stalled, request.data(), request.size(), MSG_NOSIGNAL);

  auto start = std::chrono::steady_clock::now();
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0) << "the server should close the silent connection";
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(waited, kClientWaitSeconds - 5);
  trickler.join();
  EXPECT_GT(trickled, kRequestSeconds - 5) << "the trickling client was closed too early";
  EXPECT_NE(trickled, -1) << "the trickling client was never closed";
  EXPECT_TRUE(server.wait_for_log("minihttp(): send() failed (Connection timed out).", 1, 30));
  EXPECT_TRUE(wait_for_no_downloads());
  EXPECT_TRUE(server.wait_for_log("minihttp_session(): ended.", 3));
  close(silent);
  close(trickling);
  close(stalled);
}

// An urgent byte is no reason to wake: a client that asks for a big file,
// sends one and never reads is let go one client wait after the last
// byte it took, and one that sends nothing but the urgent byte one
// request wait after it connected; neither keeps a core busy meanwhile.
TEST(Timeouts, UrgentByteNeitherSpinsNorKeepsASessionOpen) {
  TempDir dir;
  client_waits.idle_ms.store(3000);
  client_waits.request_ms.store(3000);
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  write_file(dir / "mirror/big.bin", std::string(32 * 1024 * 1024, 'u'));
  int stalled = connect_from(server.port());
  ASSERT_GE(stalled, 0);
  std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
  send(stalled, request.data(), request.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(server.wait_for_log("minihttp():\"/big.bin\" requested."));
  EXPECT_EQ(send(stalled, "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  int urgent_only = connect_from(server.port());
  ASSERT_GE(urgent_only, 0);
  EXPECT_EQ(send(urgent_only, "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);

  EXPECT_LT(cpu_seconds_in_a_wait(), 0.5) << "CPU seconds in 1.5 s of waiting";
  EXPECT_TRUE(server.wait_for_log("minihttp(): send() failed (Connection timed out).", 1, 30))
      << server.log();
  // Closed with the urgent byte unread: a reset, or an end.
  char byte;
  ssize_t got = recv(urgent_only, &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "recv: " << strerror(errno);
  EXPECT_TRUE(server.wait_for_log("minihttp_session(): ended.", 2, 30));
  EXPECT_TRUE(wait_for_no_downloads());
  close(stalled);
  close(urgent_only);
  client_waits.idle_ms.store(kClientWaitSeconds * 1000);
  client_waits.request_ms.store(kRequestSeconds * 1000);
}

// A client that sent more after its request and then stopped reading is
// let go with the timed-out line: what it sent is no reason to wait
// another client wait for it to read the end of a response it does not
// take.
TEST(Timeouts, AStalledClientThatSentMoreIsLetGoWithItsLine) {
  TempDir dir;
  constexpr int kWaitSeconds = 10;
  client_waits.idle_ms.store(kWaitSeconds * 1000);
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  write_file(dir / "mirror/big.bin", std::string(32 * 1024 * 1024, 's'));
  int fd = connect_from(server.port());
  ASSERT_GE(fd, 0);
  std::string request = "GET /big.bin HTTP/1.0\r\n\r\n" + std::string(1000, 'm');
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(server.wait_for_log("minihttp(): send() failed (Connection timed out).", 1,
                                  kWaitSeconds + 30));
  EXPECT_TRUE(server.wait_for_log("minihttp_session(): ended.", 1, kWaitSeconds / 2.0))
      << "the session outlived its timed-out transfer";
  EXPECT_TRUE(wait_for_no_downloads());
  close(fd);
  client_waits.idle_ms.store(kClientWaitSeconds * 1000);
}

TEST(Timeouts, EndlessCarriageReturnsAreCutOff) {
  TempDir dir;
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  int fd = connect_from(server.port());
  ASSERT_GE(fd, 0);
  send(fd, "GET /x", 6, MSG_NOSIGNAL);
  // Far more than the socket buffers hold: only a server that closes the
  // connection ends the flood before it is all sent.
  std::string returns(64 * 1024, '\r');
  int sent_error = 0;
  for (int i = 0; i < 1024 && sent_error == 0; ++i) {
    if (send(fd, returns.data(), returns.size(), MSG_NOSIGNAL) < 0) sent_error = errno;
  }
  EXPECT_TRUE(sent_error == ECONNRESET || sent_error == EPIPE) << "send: " << strerror(sent_error);
  close(fd);
  EXPECT_TRUE(server.wait_for_log("minihttp_session(): ended."));
}

// accept() that fails for want of handles must not spin: the listener
// pauses, says so once, and serves the waiting client once handles free.
TEST(Handles, FailedAcceptPausesAndResumes) {
  TempDir dir;
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  write_file(dir / "mirror/x", "x file");
  rlimit saved{};
  ASSERT_TRUE(lower_file_limit(256, &saved));
  // Every handle below the limit taken. The listener already waits in
  // accept() with a handle of its own: a first client, idle, takes it.
  // Then the listener finds no handle for the next client.
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  auto free_one = [&] {
    close(fillers.back());
    fillers.pop_back();
  };
  free_one();
  int idle = connect_from(server.port());
  ASSERT_GE(idle, 0);
  free_one();
  int client = connect_from(server.port());
  ASSERT_GE(client, 0);
  std::string request = "GET /x HTTP/1.0\r\n\r\n";
  send(client, request.data(), request.size(), MSG_NOSIGNAL);
  shutdown(client, SHUT_WR);

  double busy = cpu_seconds_in_a_wait();

  for (int fd : fillers) close(fd);
  ASSERT_TRUE(restore_file_limit(saved));
  EXPECT_LT(busy, 0.2) << "CPU seconds in 1.5 s while accept() fails";
  EXPECT_EQ(read_all(client), minihttp_response("x file"));
  close(client);
  close(idle);
  EXPECT_TRUE(server.wait_for_log("minihttp(): accept() works again.")) << server.log();
  EXPECT_EQ(count_of(server.log(),
                     "minihttp(): accept() failed: Too many open files. Pausing new clients."),
            1);
}

// One host keeping connections open holds a quarter of the sessions at
// most: its further connections are closed at once, counted in one line,
// and a client from another address is served while the flood goes on.
TEST(Handles, OneAddressHoldsAtMostAQuarterOfTheSessions) {
  TempDir dir;
  rlimit saved{};
  ASSERT_TRUE(lower_file_limit(100, &saved));  // (100 - 64) / 3: 12 sessions, 3 per address
  LanServer server(dir.path());
  ASSERT_TRUE(restore_file_limit(saved));
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.wait_for_log("minihttp(): at most 12 clients at once (handle limit 100)."));
  write_file(dir / "mirror/x", "x file");

  constexpr int kFlood = 36;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = connect_from(server.port());
    ASSERT_GE(fd, 0) << "client " << i;
    flood.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http_exchange(server.port(), "GET /x HTTP/1.0\r\n\r\n", "127.0.0.2"),
            minihttp_response("x file"));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(waited, kClientWaitSeconds / 2) << "the other host waited for the flood";

  // Which of the flood's connections the server closed.
  auto closed = [](int fd) {
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  int open_count = 0;
  EXPECT_TRUE(wait_until(30, [&] {
    open_count = 0;
    for (int fd : flood) open_count += closed(fd) ? 0 : 1;
    return open_count == 3;
  })) << open_count << " of the flood's connections open";
  EXPECT_EQ(count_of(server.log(), "minihttp(): 127.0.0.1 connected."), 3);
  EXPECT_EQ(count_of(server.log(),
                     "minihttp(): 127.0.0.1 closed: it holds 3 sessions, the most one address may."),
            1);
  for (int fd : flood) close(fd);
  // Its share given back as its sessions end, the host is served again.
  EXPECT_TRUE(server.wait_for_log("minihttp_session(): ended.", 4));
  EXPECT_EQ(http_exchange(server.port(), "GET /x HTTP/1.0\r\n\r\n"), minihttp_response("x file"));
}

// A file that grows or shrinks in place while it is sent: the client gets
// exactly the bytes the header announced, or fewer and a closed
// connection, never more.
TEST(Lengths, AFileChangedInPlaceNeverYieldsMoreThanAnnounced) {
  TempDir dir;
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  const size_t kSize = 32 * 1024 * 1024;
  const std::string original(kSize, 'o');
  for (const char* name : {"grows.bin", "shrinks.bin"}) write_file(dir / "mirror/" + name, original);

  struct Case {
    const char* name;
    void (*change)(const std::string& path);
  } cases[] = {
      {"grows.bin",
       [](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY | O_APPEND);
         std::string more(8 * 1024 * 1024, 'g');
         EXPECT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
         close(fd);
       }},
      {"shrinks.bin",
       [](const std::string& path) { EXPECT_EQ(truncate(path.c_str(), 1024 * 1024), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_from(server.port());
    ASSERT_GE(fd, 0);
    std::string request = std::string("GET /") + c.name + " HTTP/1.0\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response = minihttp_response(original);
    std::string head = response.substr(0, response.size() - kSize);
    std::vector<char> start(head.size() + 65536);
    ASSERT_EQ(recv(fd, start.data(), start.size(), MSG_WAITALL), static_cast<ssize_t>(start.size()));
    ASSERT_EQ(std::string(start.data(), head.size()), head);
    c.change(dir / "mirror/" + c.name);
    std::string body = std::string(start.data() + head.size(), 65536) + read_all(fd);
    close(fd);
    if (std::string(c.name) == "grows.bin") {
      EXPECT_EQ(body.size(), kSize);
      EXPECT_TRUE(body == original) << "the body is not the announced bytes";
    } else {
      EXPECT_LT(body.size(), kSize);
      EXPECT_TRUE(server.wait_for_log("minihttp(): the file shrank while it was sent, "));
    }
  }
  EXPECT_TRUE(wait_for_no_downloads());
}

// Clients that stall hold up nobody else: while one has not finished its
// request and one takes nothing of a big file, a burst of others gets its
// files whole.
TEST(Concurrency, StalledClientsHoldUpNoOtherClient) {
  TempDir dir;
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  write_file(dir / "mirror/big.bin", std::string(32 * 1024 * 1024, 'b'));
  write_file(dir / "mirror/small.bin", "small");
  int half = connect_from(server.port());
  ASSERT_GE(half, 0);
  send(half, "GET /small.bin", 14, MSG_NOSIGNAL);
  int stalled = connect_from(server.port());
  ASSERT_GE(stalled, 0);
  std::string big = "GET /big.bin HTTP/1.0\r\n\r\n";
  send(stalled, big.data(), big.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(server.wait_for_log("minihttp():\"/big.bin\" requested."));

  std::vector<std::thread> others;
  std::vector<std::string> got(32);
  for (size_t i = 0; i < got.size(); ++i)
    others.emplace_back([&, i] { got[i] = http_exchange(server.port(), "GET /small.bin\n\n"); });
  for (std::thread& t : others) t.join();
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], minihttp_response("small")) << "client " << i;
  EXPECT_EQ(ClientIsDownloading.load(), 1u) << "only the stalled transfer is under way";
  close(half);
  close(stalled);
  EXPECT_TRUE(wait_for_no_downloads(30));
}

// --- one client keeping its connection busy on a squeezed CPU ---------------

// The server's threads share one CPU at the lowest priority with a
// hostile client at normal priority: whenever the client can go on, it
// runs, so the server's socket stays ready for as long as the client keeps
// at it. A small request from elsewhere must still be answered within
// this, however busy the machine; a server held by the hostile client
// answers it only once the client lets go, or never.
constexpr double kSqueezedAnswerSeconds = 10;

// The last CPU this process may run on, or the one before it when
// before is set.
int allowed_cpu(bool before = false) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  for (int cpu = CPU_SETSIZE - 1; cpu > 0; --cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!before) return cpu;
    before = false;
  }
  return 0;
}

// Pins the calling thread to cpu, at the lowest priority when low; the
// threads it starts inherit both.
void pin_thread(int cpu, bool low) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0) << strerror(errno);
  if (low) {
    EXPECT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19), 0) << strerror(errno);
  }
}

// The listener started on a thread pinned to cpu at the lowest priority:
// it, and every session thread it starts, runs there.
std::unique_ptr<LanServer> squeezed_server(const std::string& dir, int cpu) {
  std::unique_ptr<LanServer> server;
  std::thread([&] {
    pin_thread(cpu, true);
    server = std::make_unique<LanServer>(dir);
  }).join();
  return server;
}

// A client pinned to cpu at normal priority that sends its request and
// then either sends without end or reads without pause (polling, and
// discarding what comes without copying it, so that it always keeps
// pace), until told to stop or the server lets it go.
constexpr size_t kHostileSendPiece = 64 * 1024;

struct HostileClient {
  std::atomic<bool> stop{false};
  std::atomic<long long> moved{0};  // bytes sent after the request, or read
  std::atomic<bool> let_go{false};  // the server closed or reset it
  std::thread thread;
  std::thread spinner;

  // Keeps cpu busy at normal priority meanwhile.
  void spin_on(int cpu) {
    spinner = std::thread([=, this] {
      pin_thread(cpu, false);
      while (!stop.load()) {
      }
    });
  }

  void start(int port, int cpu, const std::string& request, bool sends) {
    thread = std::thread([=, this] {
      pin_thread(cpu, false);
      int fd = connect_from(port);
      std::vector<char> buffer(1 << 20, 'x');
      // A sender's first bytes past its request go with it, so that the
      // server finds them whenever it answers, and never closes on a
      // client that has sent nothing more yet.
      std::string first = sends ? request + std::string(kHostileSendPiece, 'x') : request;
      bool going = fd >= 0 && send(fd, first.data(), first.size(), MSG_NOSIGNAL) > 0;
      while (going && !stop.load()) {
        ssize_t n = sends ? send(fd, buffer.data(), kHostileSendPiece, MSG_NOSIGNAL)
                          : recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        going = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
        if (n > 0) moved.fetch_add(n);
      }
      let_go.store(!going);
      if (fd >= 0) close(fd);
    });
  }
  void end() {
    stop.store(true);
    if (thread.joinable()) thread.join();
    if (spinner.joinable()) spinner.join();
  }
};

// Times a small request from another address while the hostile client is
// at it: the answer must come in time, with the client still connected
// and moving bytes after it, so that the answer is known not to have
// waited for the client to let go.
void expect_answered_while_busy(const LanServer& server, HostileClient* hostile) {
  auto start = std::chrono::steady_clock::now();
  std::string got = http_exchange(server.port(), "GET /small.bin HTTP/1.0\r\n\r\n", "127.0.0.2");
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool connected = !hostile->let_go.load();
  long long answered_at = hostile->moved.load();
  EXPECT_EQ(got, minihttp_response("small"));
  EXPECT_LT(waited, kSqueezedAnswerSeconds) << "the small request waited for the hostile client";
  EXPECT_TRUE(connected) << "the hostile client was let go first: the answer shows nothing";
  EXPECT_TRUE(wait_until(kSqueezedAnswerSeconds, [&] { return hostile->moved.load() > answered_at; }))
      << "the hostile client was no longer busy";
}

TEST(Squeeze, AClientSendingWithoutEndAfterItsRequestHoldsNobodyAndIsLetGo) {
  TempDir dir;
  // The drain after a response lasts the client wait at most: long enough
  // for the small request, short enough to see the client let go.
  constexpr int kWaitSeconds = 20;
  client_waits.idle_ms.store(kWaitSeconds * 1000);
  int cpu = allowed_cpu();
  std::unique_ptr<LanServer> server = squeezed_server(dir.path(), cpu);
  ASSERT_TRUE(server->ready());
  write_file(dir / "mirror/small.bin", "small");
  HostileClient hostile;
  hostile.start(server->port(), cpu, "GET /small.bin HTTP/1.0\r\n\r\n", true);
  EXPECT_TRUE(wait_until(30, [&] { return hostile.moved.load() > (4 << 20); }))
      << "the hostile client sent " << hostile.moved.load() << " bytes";
  expect_answered_while_busy(*server, &hostile);
  EXPECT_TRUE(wait_until(kWaitSeconds + 30, [&] { return hostile.let_go.load(); }))
      << "a client sending without end after its request is never let go";
  hostile.end();
  client_waits.idle_ms.store(kClientWaitSeconds * 1000);
}

TEST(Squeeze, AClientReadingAHugeFileAsFastAsItCanHoldsNobody) {
  TempDir dir;
  // On tmpfs, where the holes of a sparse file are read without filling
  // the page cache: 1 TiB, more than any client reads within the test.
  char shm_name[] = "/dev/shm/vestrel-squeeze-XXXXXX";
  ASSERT_NE(mkdtemp(shm_name), nullptr);
  std::unique_ptr<char, void (*)(char*)> shm(shm_name, [](char* path) {
    std::filesystem::remove_all(path);
  });
  ASSERT_EQ(symlink(shm_name, (dir / "mirror").c_str()), 0);
  int cpu = allowed_cpu();
  std::unique_ptr<LanServer> server = squeezed_server(dir.path(), cpu);
  ASSERT_TRUE(server->ready());
  write_file(dir / "mirror/small.bin", "small");
  write_file(dir / "mirror/huge.bin", "");
  ASSERT_EQ(truncate((dir / "mirror/huge.bin").c_str(), 1LL << 40), 0);
  // A reader on the server's own CPU lets the socket fill while the server
  // runs, and the server then turns to the others by itself: the reader
  // that holds it reads on another CPU, while the server's is kept busy.
  HostileClient hostile;
  hostile.spin_on(cpu);
  hostile.start(server->port(), allowed_cpu(true), "GET /huge.bin HTTP/1.0\r\n\r\n", false);
  EXPECT_TRUE(wait_until(30, [&] { return hostile.moved.load() > (64 << 20); }))
      << "the hostile client read " << hostile.moved.load() << " bytes";
  expect_answered_while_busy(*server, &hostile);
  hostile.end();
  EXPECT_TRUE(server->wait_for_log("minihttp(): send() failed ("));
}

}  // namespace
