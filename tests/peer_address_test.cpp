// Where the download client connects: IPv6 literals in brackets for the
// upstream and the proxy, against a scripted upstream and nginx on ::1,
// and a name with several addresses, tried in turn, the one that worked
// first for the rest of the pass.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "mirror/httpget.h"
#include "support/nginx.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

const char kBody[] = "[ENGINE]\r\nfile=engine.nup\r\nsize=4\r\n";

std::string direct_request(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: vestrel-test/1.0\r\nX-TALMO-Mode: passive\r\nAccept: */*\r\n"
         "Connection: close\r\n\r\n";
}

std::string proxy_request(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: vestrel-test/1.0\r\nX-TALMO-Mode: passive\r\nAccept: */*\r\n"
         "Connection: close\r\nProxy-Connection: close\r\nPragma: no-cache\r\n"
         "Cache-Control: no-cache\r\n\r\n";
}

class PeerAddress6 : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::use_download_settings(dir.path(), temp, "");
  }
  void TearDown() override { log_close(); }
  std::string log() const { return read_file(dir / "vestrel.log"); }

  TempDir dir;
  std::string temp = dir / "tmp";
};

// A listener on address:port that never accepts, its queue filled: the
// kernel drops further connection attempts, as over a broken route.
struct Blackhole {
  int listener = -1;
  std::vector<int> queued;
  Blackhole(int family, int port) {
    listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(static_cast<uint16_t>(port));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    sockaddr* address = family == AF_INET6 ? reinterpret_cast<sockaddr*>(&v6)
                                           : reinterpret_cast<sockaddr*>(&v4);
    socklen_t size = family == AF_INET6 ? sizeof v6 : sizeof v4;
    if (bind(listener, address, size) != 0 || listen(listener, 0) != 0) {
      close(listener);
      listener = -1;
      return;
    }
    for (int i = 0; i < 3; ++i) {  // fill the queue, whatever its exact length
      int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, address, size);
      queued.push_back(fd);
    }
  }
  ~Blackhole() {
    for (int fd : queued) close(fd);
    if (listener >= 0) close(listener);
  }
};

// This test process alone sees hosts as /etc/hosts: a mount namespace of
// its own, its mounts kept from every other process's view.
bool private_hosts_file(const std::string& hosts) {
  return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

TEST_F(PeerAddress6, LiteralInBracketsIsReachedAndSentInItsBrackets) {
  config.keepalive = 0;  // the exact bytes of one connection per file
  Upstream upstream(true);
  ASSERT_TRUE(upstream.started());
  upstream.on("/av/daily/update.ver", Reply::ok(kBody));
  std::string port = std::to_string(upstream.port());
  set(config.startup_server, "http://[::1]:" + port + "/av");
  ASSERT_EQ(httpget("daily", "update.ver", 0), 0) << log();
  EXPECT_EQ(read_file(temp + "/update.ver"), kBody);
  EXPECT_EQ(upstream.requests().at(0), direct_request("/av/daily/update.ver", "[::1]"));
  std::string text = log();
  for (const std::string& line : {"httpget(): [[::1]:" + port + "/av/daily/update.ver]\r\n",
                                  "httpget(): connected to [::1]:" + port + ".\r\n",
                                  "http://[::1]:" + port + "/av/daily/update.ver downloaded ("}) {
    EXPECT_EQ(count_of(text, line), 1) << line << "\n" << text;
  }
}

// The request target of the proxy form keeps the literal's brackets; the
// proxy itself may be an IPv6 literal too, with or without credentials.
TEST_F(PeerAddress6, ProxyAndUpstreamLiteralsThroughAProxyOnLoopback6) {
  config.keepalive = 0;  // the exact bytes of one connection per file
  Upstream proxy(true);
  ASSERT_TRUE(proxy.started());
  proxy.on("/av/daily/update.ver", Reply::ok(kBody));
  std::string port = std::to_string(proxy.port());
  set(config.startup_server, "http://[2001:db8::1]:8080/av");
  for (std::string setting : {"[::1]:" + port, "cache:secret@[::1]:" + port}) {
    SCOPED_TRACE(setting);
    set(config.proxy, setting);
    ASSERT_EQ(httpget("daily", "update.ver", 0), 0) << log();
  }
  std::string expected =
      proxy_request("http://[2001:db8::1]:8080/av/daily/update.ver", "[2001:db8::1]");
  EXPECT_EQ(proxy.requests().at(0), expected);
  EXPECT_EQ(proxy.requests().at(1).rfind("GET http://[2001:db8::1]:8080/av/daily/update.ver ", 0), 0u);
  EXPECT_NE(proxy.requests().at(1).find("\r\nProxy-Authorization: Basic Y2FjaGU6c2VjcmV0\r\n"),
            std::string::npos);
  EXPECT_EQ(count_of(log(), "httpget(): proxy: [::1]:" + port + "\r\n"), 2) << log();
}

TEST_F(PeerAddress6, BracketsThatHoldNoAddressFailWithoutAConnection) {
  Upstream upstream(true);
  ASSERT_TRUE(upstream.started());
  for (std::string host : {"[::1", "[not-an-address]", "[127.0.0.1]"}) {
    SCOPED_TRACE(host);
    set(config.startup_server, "http://" + host + ":" + std::to_string(upstream.port()));
    EXPECT_EQ(httpget("daily", "update.ver", 0), 1);
  }
  EXPECT_EQ(upstream.connections(), 0);
}

// Debian's nginx listening on ::1: the file arrives whole over IPv6.
TEST_F(PeerAddress6, NginxOnLoopback6) {
  std::string root = dir / "root";
  make_dir(root + "/daily");
  std::string body(100 * 1024, 'n');
  write_file(root + "/daily/engine.nup", body);
  testing_support::Nginx nginx(dir / "nginx", root, "", "", true);
  ASSERT_TRUE(nginx.started()) << read_file(dir / "nginx/error.log");
  std::string port = std::to_string(nginx.port());
  set(config.startup_server, "http://[::1]:" + port);
  ASSERT_EQ(httpget("daily", "engine.nup", 0), 0) << log();
  EXPECT_EQ(read_file(temp + "/engine.nup"), body);
  EXPECT_EQ(count_of(log(), "httpget(): connected to [::1]:" + port + ".\r\n"), 1) << log();
  EXPECT_EQ(nginx.access_log(), "GET /daily/engine.nup 200\n");
}

// A name with an IPv6 and an IPv4 address whose IPv6 route is broken: the
// first download waits out its time-out there and connects over IPv4,
// which the rest of the pass tries first; the next pass tries both again.
TEST_F(PeerAddress6, NameWithSeveralAddressesTriesEachAndKeepsTheOneThatWorked) {
  Upstream upstream;
  ASSERT_TRUE(upstream.started());
  std::string hosts = dir / "hosts";
  write_file(hosts, "::1 dual.test\n127.0.0.1 dual.test\n");
  if (!private_hosts_file(hosts)) GTEST_SKIP() << "no private mount namespace here";
  int port = upstream.port();
  Blackhole broken(AF_INET6, port);
  ASSERT_GE(broken.listener, 0);
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
    upstream.on(std::string("/daily/") + name, Reply::ok(name));
  }
  set(config.startup_server, "http://dual.test:" + std::to_string(port));
  config.httptimeout = 1;

  std::string v6 = "[::1]:" + std::to_string(port);
  std::string v4 = "127.0.0.1:" + std::to_string(port);
  httpget_forget_addresses();
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    EXPECT_EQ(httpget("daily", name, 0), 0) << name << "\n" << log();
  }
  std::string text = log();
  ASSERT_EQ(count_of(text, "httpget(): connecting to " + v6 + ".\r\n"), 1)
      << "the broken address is tried once a pass\n" << text;
  EXPECT_EQ(count_of(text, "httpget(): timed out waiting for the connection.\r\n"), 1) << text;
  EXPECT_EQ(count_of(text, "httpget(): connecting to " + v4 + ".\r\n"), 3) << text;
  EXPECT_EQ(count_of(text, "httpget(): connected to " + v4 + ".\r\n"), 3) << text;
  for (const std::string& request : upstream.requests()) {
    EXPECT_NE(request.find("\r\nHost: dual.test\r\n"), std::string::npos) << request;
  }

  // At loglevel 0 the address that worked after one that failed is shown.
  config.loglevel.store(0);
  httpget_forget_addresses();
  EXPECT_EQ(httpget("daily", "d.bin", 0), 0);
  text = log();
  EXPECT_EQ(count_of(text, "httpget(): timed out waiting for the connection.\r\n"), 2) << text;
  EXPECT_EQ(count_of(text, "httpget(): connected to " + v4 + ".\r\n"), 4) << text;
}
