// The LAN server on IPv6: the real daemon listening on "::" (one socket
// for both families) and on "::1" alone, reached by curl over both; the
// allowedsubnet list deciding who is served and who is dropped without a
// word; an IPv6 host's share of the sessions counted by its /64; and what
// the check and the start say about such files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/lan.h"
#include "support/support.h"

using namespace testing_support;

namespace {

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects from source to [to]:port, both IPv6; -1 on failure.
int connect6(int port, const std::string& to, const std::string& source = "") {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval wait{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  if (!source.empty()) {
    inet_pton(AF_INET6, source.c_str(), &address.sin6_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
  }
  inet_pton(AF_INET6, to.c_str(), &address.sin6_addr);
  address.sin6_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string exchange6(int port, const std::string& to, const std::string& request,
                      const std::string& source = "") {
  int fd = connect6(port, to, source);
  if (fd < 0) return "(no connection)";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  std::string got = read_all(fd);
  close(fd);
  return got;
}

class LanIpv6 : public ::testing::Test {
 protected:
  void start(const std::string& lines) {
    make_dir(dir / "mirror/daily");
    make_dir(dir / "tmp");
    port = free_port();
    write_file(dir / "mirror/daily/base.nup", content);
    unlink((dir / "vestrel.log").c_str());
    write_file(dir / "vestrel.conf",
               minimal_config(dir.path(), "listenport=" + std::to_string(port) + "\n" + lines));
    daemon = std::make_unique<Daemon>(dir.path());
    ASSERT_TRUE(daemon->wait_for_log("minihttp(): ready for clients.")) << daemon->log();
  }
  void TearDown() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0);
    }
  }
  // curl's exit status fetching the file from host ("[::1]", "127.0.0.1").
  int curl(const std::string& host) {
    std::string out = dir / "fetched";
    unlink(out.c_str());
    int status = run("curl -g -s --max-time 20 -o " + out + " http://" + host + ":" +
                     std::to_string(port) + "/daily/base.nup");
    if (status == 0) {
      EXPECT_EQ(read_file(out), content) << host;
    }
    return status;
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<Daemon> daemon;
  std::string content = std::string(200000, 'v') + "end";
};

// curl's exit statuses: refused, and a connection closed without a word
// (52: closed, 56: reset, as a close before the request was read gives).
constexpr int kCurlRefused = 7;
bool unanswered(int status) { return status == 52 || status == 56; }

}  // namespace

TEST_F(LanIpv6, AnyAddressServesBothFamiliesOnOneSocketAndLogsIpv4ClientsAsIpv4) {
  start("listenaddress=::\nallowedsubnet=127.0.0.0/8; ::1\n");
  EXPECT_EQ(curl("[::1]"), 0);
  EXPECT_EQ(curl("127.0.0.1"), 0);
  std::string log = daemon->log();
  EXPECT_EQ(count_of(log, "minihttp(): ::1 connected."), 1) << log;
  EXPECT_EQ(count_of(log, "minihttp(): 127.0.0.1 connected."), 1) << log;
  EXPECT_EQ(count_of(log, "::ffff:"), 0) << log;
  EXPECT_EQ(count_of(log, "WWW listen:[::]:" + std::to_string(port) + "\r\n"), 1) << log;
  EXPECT_EQ(count_of(log, "WWW allow: 127.0.0.0/8; ::1\r\n"), 1) << log;
  EXPECT_EQ(count_of(log, "without an allowedsubnet line"), 0) << log;
}

TEST_F(LanIpv6, LoopbackAddressAloneTakesNoIpv4Client) {
  start("listenaddress=::1\nallowedsubnet=::1/128\n");
  EXPECT_EQ(curl("[::1]"), 0);
  EXPECT_EQ(curl("127.0.0.1"), kCurlRefused);
  std::string log = daemon->log();
  EXPECT_EQ(count_of(log, "WWW listen:[::1]:" + std::to_string(port) + "\r\n"), 1) << log;
  EXPECT_EQ(count_of(log, "WWW allow: [::1]/128\r\n"), 1) << log;
}

// Each family meets only its own entries: an IPv4 client of the
// dual-stack socket is no IPv6 client for "::/0", and ::1 lies in no
// IPv4 network. The refused are closed unanswered, one line for the
// first refusal and the rest summed up by the end.
TEST_F(LanIpv6, ClientsOutsideTheListAreDroppedSilentlyAndSummedUpPerAddress) {
  struct Case {
    const char* subnet;
    const char* served;   // curl's host
    const char* dropped;  // curl's host
    const char* shown;    // as the log names the dropped one
    const char* dumped;   // the rule as the dump shows one entry
  } cases[] = {
      {"::/0", "[::1]", "127.0.0.1", "127.0.0.1", "[::]/0"},
      {"127.0.0.0/8", "127.0.0.1", "[::1]", "::1", "127.0.0.0/255.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subnet);
    start(std::string("listenaddress=::\nallowedsubnet=") + c.subnet + "\n");
    EXPECT_TRUE(unanswered(curl(c.dropped)));
    EXPECT_TRUE(unanswered(curl(c.dropped)));
    EXPECT_EQ(curl(c.served), 0);
    EXPECT_EQ(daemon->stop(), 0);
    std::string log = daemon->log();
    daemon.reset();
    EXPECT_EQ(count_of(log, std::string("minihttp(): ") + c.shown + " dropped.\r\n"), 1) << log;
    EXPECT_EQ(count_of(log, std::string("minihttp(): ") + c.shown + " dropped 1 more times."), 1)
        << log;
    EXPECT_EQ(count_of(log, " connected."), 1) << log;
    EXPECT_EQ(count_of(log, std::string("WWW allow: ") + c.dumped + "\r\n"), 1) << log;
  }
}

// Hosts of one /64 share one share of the sessions: the network is what
// one IPv6 host is given, and it may use any address of it. In a network
// namespace of its own, whose loopback holds addresses of two /64s.
TEST(LanIpv6Share, OneSlash64HoldsOneAddressesShare) {
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << strerror(errno);
  ASSERT_EQ(run("ip link set lo up && ip addr add fd00:1:2:3::a/64 dev lo nodad && "
                "ip addr add fd00:1:2:3::b/64 dev lo nodad && "
                "ip addr add fd00:1:2:4::c/64 dev lo nodad"), 0);
  TempDir dir;
  rlimit saved{};
  ASSERT_TRUE(lower_file_limit(100, &saved));  // (100 - 64) / 3: 12 sessions, 3 per address
  LanServer server(dir.path(), "listenaddress=::\nallowedsubnet=fd00::/8,127.0.0.1\n");
  ASSERT_TRUE(restore_file_limit(saved));
  ASSERT_TRUE(server.ready()) << server.log();
  ASSERT_TRUE(server.wait_for_log("minihttp(): at most 12 clients at once (handle limit 100)."));
  write_file(dir / "mirror/x", "x file");

  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect6(server.port(), "fd00:1:2:3::a", "fd00:1:2:3::a"));
    ASSERT_GE(held.back(), 0);
  }
  ASSERT_TRUE(server.wait_for_log("minihttp(): fd00:1:2:3::a connected.", 3));
  // Another address of the same /64: closed at once, unanswered.
  EXPECT_EQ(exchange6(server.port(), "fd00:1:2:3::a", "GET /x HTTP/1.0\r\n\r\n", "fd00:1:2:3::b"),
            "");
  EXPECT_TRUE(server.wait_for_log(
      "minihttp(): fd00:1:2:3::b closed: it holds 3 sessions, the most one address may."));
  // A host of another /64 is served meanwhile.
  EXPECT_EQ(exchange6(server.port(), "fd00:1:2:3::a", "GET /x HTTP/1.0\r\n\r\n", "fd00:1:2:4::c"),
            minihttp_response("x file"));
  for (int fd : held) close(fd);
  EXPECT_TRUE(server.wait_for_log("minihttp_session(): ended.", 4));
  EXPECT_EQ(exchange6(server.port(), "fd00:1:2:3::a", "GET /x HTTP/1.0\r\n\r\n", "fd00:1:2:3::b"),
            minihttp_response("x file"));
}

// --check-config names what the start would meet: an IPv6 listener that
// admits the whole IPv6 internet, and entries of the list it cannot read
// or that come past its bound, each with its line.
TEST(LanIpv6Check, WarnsOfAnOpenIpv6ListenerAndNamesUnreadableEntriesWithTheirLines) {
  std::string past_bound;
  for (int i = 0; i < 33; ++i) past_bound += (i > 0 ? "," : "") + std::to_string(10 + i) + ".0.0.0/8";
  struct Case {
    std::string lines;  // after the minimal file's eleven lines
    std::vector<std::string> said;
  } cases[] = {
      {"listenaddress=::\n",
       {"config_load(): line 12: listenaddress=:: without an allowedsubnet line admits every "
        "client that reaches the port, every IPv6 address of the internet among them; name the "
        "networks to serve in allowedsubnet (fd00::/8, 192.168.0.0/16)."}},
      {"listenaddress=[2001:db8::5]\n",
       {"config_load(): line 12: listenaddress=2001:db8::5 without an allowedsubnet line"}},
      {"listenaddress=::\nallowedsubnet=10.0.0.0/8, fd00::/300 ,x\n",
       {"config_load(): line 13: allowedsubnet entry \"fd00::/300\" is not an address, "
        "network/mask or network/prefix length; it admits nobody.",
        "config_load(): line 13: allowedsubnet entry \"x\" is not an address,"}},
      {"allowedsubnet=fd00::1/8\n",
       {"config_load(): line 12: allowedsubnet network fd00::1 has bits outside its mask /8. "
        "Nobody is admitted."}},
      {"allowedsubnet=" + past_bound + "\n",
       {"config_load(): line 12: allowedsubnet entry \"42.0.0.0/8\" comes after the first 32, the "
        "most a list holds; it admits nobody."}},
      {"listenaddress=::1\n", {}},
      {"listenaddress=::\nallowedsubnet=fd00::/8\n", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    write_file(dir / "vestrel.conf", minimal_config(dir.path(), c.lines));
    Daemon check(dir.path(), "", {"--check-config"});
    EXPECT_EQ(check.wait(20), 0);
    std::string output = read_file(dir / "stdio.txt");
    for (const std::string& line : c.said) EXPECT_EQ(count_of(output, line), 1) << output;
    if (c.said.empty()) {
      EXPECT_EQ(count_of(output, "config_load()"), 0) << output;
    }
  }
}
