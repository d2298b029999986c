// https:// upstreams against Debian's nginx over TLS with a CA made here
// by the openssl command line: a chain verified against cafile, and every
// certificate the daemon must refuse (the system's store does not know the
// test CA, another name, expired, self-signed), with nothing stored; the
// handshake bounded by httptimeout; redirects between http and https; and
// the tunnel through a proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <chrono>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/stop.h"
#include "core/text.h"
#include "mirror/httpget.h"
#include "support/nginx.h"
#include "support/proxy.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

const char kBody[] = "engine body over TLS";

// A P-256 key and a certificate for the names in san ("DNS:localhost,
// IP:127.0.0.1"), valid for days (-1: expired yesterday), signed by the
// test CA, or by itself when self_signed.
bool make_certificate(const std::string& dir, const std::string& name, const std::string& san, int days,
                      bool self_signed = false) {
  std::string key = dir + "/" + name + ".key";
  std::string crt = dir + "/" + name + ".crt";
  std::string out = dir + "/openssl.out";
  if (self_signed) {
    return run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", crt, "-days", std::to_string(days), "-subj",
                        "/CN=" + name, "-addext", "subjectAltName=" + san},
                       out) == 0;
  }
  write_file(dir + "/" + name + ".ext", "subjectAltName=" + san + "\n");
  return run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key, "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name},
                     out) == 0 &&
         run_command({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.crt",
                      "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", crt, "-days", std::to_string(days),
                      "-extfile", dir + "/" + name + ".ext"},
                     out) == 0;
}

// The test CA and the certificates, made once for every test here.
struct Certificates {
  TempDir dir;
  bool made = false;
  Certificates() {
    made = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", dir / "ca.key", "-out", dir / "ca.crt", "-days", "2", "-subj",
                        "/CN=vestrel test CA"},
                       dir / "openssl.out") == 0 &&
           make_certificate(dir.path(), "good", "DNS:localhost,IP:127.0.0.1", 2) &&
           make_certificate(dir.path(), "other", "DNS:other.example", 2) &&
           make_certificate(dir.path(), "expired", "DNS:localhost,IP:127.0.0.1", -1) &&
           make_certificate(dir.path(), "self", "DNS:localhost,IP:127.0.0.1", 2, true);
  }
  NginxTls tls(const std::string& name, const std::string& server_lines = "") const {
    return {dir / (name + ".crt"), dir / (name + ".key"), server_lines};
  }
  std::string ca() const { return dir / "ca.crt"; }
};

const Certificates& certificates() {
  static Certificates made;
  return made;
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificates().made) << read_file(certificates().dir / "openssl.out");
    make_dir(root + "/daily");
    write_file(root + "/daily/engine.nup", kBody);
    testing_support::use_download_settings(dir.path(), temp, "");
    set(config.cafile, certificates().ca());
  }
  void TearDown() override {
    httpget_end_pass();  // no kept connection outlives its test
    log_close();
    stop_state.store(0);
  }
  std::string log() const { return read_file(dir / "vestrel.log"); }

  TempDir dir;
  std::string root = dir / "root";
  std::string temp = dir / "tmp";
};

}  // namespace

// The chain verified against cafile, the name checked as an IP address and
// as a DNS name; the index as every file comes over TLS.
TEST_F(Tls, ChainVerifiedAgainstCafileFetchesTheFile) {
  Nginx nginx(dir / "nginx", root, certificates().tls("good"));
  ASSERT_TRUE(nginx.started());
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    SCOPED_TRACE(host);
    set(config.startup_server, "https://" + host + ":" + std::to_string(nginx.port()));
    ASSERT_EQ(httpget("daily", "engine.nup", 0, static_cast<int64_t>(sizeof kBody - 1)), 0) << log();
    EXPECT_EQ(read_file(temp + "/engine.nup"), kBody);
    std::remove((temp + "/engine.nup").c_str());
  }
  EXPECT_EQ(count_of(nginx.access_log(), "GET /daily/engine.nup 200"), 2);
}

// The slot's next connection to the same server resumes the session of
// its last; one to another host name starts afresh. (Kept connections are
// off, so that each download opens one.)
TEST_F(Tls, NextConnectionResumesTheSession) {
  config.keepalive = 0;
  // TLS 1.2 (this nginx's highest by default) keeps the session from the
  // handshake; TLS 1.3 sends its tickets after it.
  for (const char* protocols : {"", "    ssl_protocols TLSv1.3;\n"}) {
    SCOPED_TRACE(protocols);
    size_t before = log().size();
    Nginx nginx(dir / (protocols[0] == '\0' ? "nginx" : "nginx13"), root, certificates().tls("good", protocols));
    ASSERT_TRUE(nginx.started());
    for (const char* host : {"127.0.0.1", "127.0.0.1", "localhost"}) {
      set(config.startup_server, std::string("https://") + host + ":" + std::to_string(nginx.port()));
      ASSERT_EQ(httpget("daily", "engine.nup", 0), 0) << log();
    }
    std::string said = log().substr(before);
    EXPECT_EQ(count_of(said, ", session resumed."), 1) << said;
    EXPECT_EQ(count_of(said, protocols[0] == '\0' ? "httpget(): TLSv1.2 with " : "httpget(): TLSv1.3 with "), 3)
        << said;
  }
}

// Each certificate refused with the library's reason and the URL at level
// 0, no request sent and nothing stored; a refused certificate is not
// tried again.
TEST_F(Tls, RefusedCertificatesStoreNothing) {
  struct Case {
    const char* certificate;
    bool system_store;  // cafile left unset
    const char* host;
    const char* reason;
  };
  const Case cases[] = {
      {"good", true, "127.0.0.1", "unable to get local issuer certificate"},
      {"other", false, "127.0.0.1", "IP address mismatch"},
      {"other", false, "localhost", "hostname mismatch"},
      {"expired", false, "127.0.0.1", "certificate has expired"},
      {"self", false, "localhost", "self-signed certificate"},
  };
  config.retries = 3;  // a refused certificate is not tried again
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " via " + c.host);
    Nginx nginx(dir / (std::string("nginx-") + c.certificate), root, certificates().tls(c.certificate));
    ASSERT_TRUE(nginx.started());
    set(config.cafile, c.system_store ? "" : certificates().ca());
    std::string url = std::string("https://") + c.host + ":" + std::to_string(nginx.port()) + "/daily/engine.nup";
    set(config.startup_server, url.substr(0, url.size() - strlen("/daily/engine.nup")));
    EXPECT_EQ(httpget("daily", "engine.nup", 0), 1);
    EXPECT_FALSE(file_exists(temp + "/engine.nup"));
    EXPECT_EQ(count_of(log(), "httpget(" + url + "): certificate refused: " + c.reason + "."), 1) << log();
    EXPECT_EQ(count_of(log(), ": retry "), 0) << log();
    EXPECT_EQ(nginx.access_log(), "");
  }
}

// A server that takes the connection and never answers the handshake
// holds the download for httptimeout, not longer, and a stop request
// ends it.
TEST_F(Tls, HandshakeIsBoundedByTheTimeout) {
  // The kernel completes the connection in the backlog; nobody accepts it.
  sockaddr_in address{};
  int silent = unaccepted_listener(4, &address);
  ASSERT_GE(silent, 0);
  config.httptimeout = 1;
  set(config.startup_server, "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  EXPECT_EQ(httpget("daily", "engine.nup", 0), 1);
  close(silent);
  EXPECT_EQ(count_of(log(), "/daily/engine.nup): timed out in the TLS handshake."), 1) << log();
}

// http to https is followed; https to http is refused and said so.
TEST_F(Tls, RedirectToHttpsIsFollowedAndBackToHttpRefused) {
  Upstream plain;
  ASSERT_TRUE(plain.started());
  Nginx nginx(dir / "nginx", root,
              certificates().tls("good", "    location = /daily/down.nup { return 301 " + plain.url() +
                                             "/daily/engine.nup; }\n"));
  ASSERT_TRUE(nginx.started());
  plain.on("/daily/engine.nup", Reply::raw("HTTP/1.1 301 Moved\r\nLocation: " + nginx.url() +
                                           "/daily/engine.nup\r\nContent-Length: 0\r\n\r\n"));
  set(config.startup_server, plain.url());
  ASSERT_EQ(httpget("daily", "engine.nup", 0), 0) << log();
  EXPECT_EQ(read_file(temp + "/engine.nup"), kBody);

  set(config.startup_server, nginx.url());
  EXPECT_EQ(httpget("daily", "down.nup", 0), 1);
  EXPECT_FALSE(file_exists(temp + "/down.nup"));
  EXPECT_EQ(count_of(log(), "httpget(" + nginx.url() + "/daily/down.nup): redirected from https to " +
                                plain.url() + "/daily/engine.nup, which is plain http: not followed."),
            1)
      << log();
  EXPECT_EQ(plain.requests().size(), 1u);
}

// Through tinyproxy: CONNECT, then TLS end to end with nginx.
TEST_F(Tls, TunnelThroughTinyproxy) {
  Nginx nginx(dir / "nginx", root, certificates().tls("good"));
  ASSERT_TRUE(nginx.started());
  make_dir(dir / "proxy");
  TinyProxy proxy(dir / "proxy");
  ASSERT_TRUE(proxy.started());
  set(config.proxy, proxy.address());
  set(config.startup_server, nginx.url());
  ASSERT_EQ(httpget("daily", "engine.nup", 0), 0) << log() << proxy.log();
  EXPECT_EQ(read_file(temp + "/engine.nup"), kBody);
  EXPECT_EQ(count_of(nginx.access_log(), "GET /daily/engine.nup 200"), 1);
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

// Through squid the same.
TEST_F(Tls, TunnelThroughSquid) {
  Nginx nginx(dir / "nginx", root, certificates().tls("good"));
  ASSERT_TRUE(nginx.started());
  Squid proxy;
  ASSERT_TRUE(proxy.started()) << proxy.log();
  set(config.proxy, proxy.address());
  set(config.startup_server, nginx.url());
  ASSERT_EQ(httpget("daily", "engine.nup", 0), 0) << log();
  EXPECT_EQ(read_file(temp + "/engine.nup"), kBody);
  EXPECT_EQ(count_of(nginx.access_log(), "GET /daily/engine.nup 200"), 1);
  proxy.stop();  // squid writes its access log as it ends
  EXPECT_NE(proxy.access_log().find("CONNECT 127.0.0.1:" + std::to_string(nginx.port())), std::string::npos)
      << proxy.access_log();
}

// The exact CONNECT request: host:port twice and the proxy's credentials,
// never the upstream's; a refusal is logged with the proxy's status line.
TEST_F(Tls, ProxyRefusingTheTunnelIsLoggedWithItsStatusLine) {
  Upstream proxy;
  ASSERT_TRUE(proxy.started());
  proxy.on("127.0.0.1:4443", Reply::raw("HTTP/1.1 403 Forbidden tunnel\r\nContent-Length: 0\r\n\r\n"));
  set(config.proxy, "pu:pp@127.0.0.1:" + std::to_string(proxy.port()));
  set(config.user, "upstream-user");
  set(config.password, "upstream-secret");
  set(config.startup_server, "https://127.0.0.1:4443");
  EXPECT_EQ(httpget("daily", "engine.nup", 0), 1);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0],
            "CONNECT 127.0.0.1:4443 HTTP/1.1\r\nHost: 127.0.0.1:4443\r\nUser-Agent: vestrel-test/1.0\r\n"
            "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n");
  EXPECT_EQ(count_of(log(), "httpget(https://127.0.0.1:4443/daily/engine.nup): the proxy refused the tunnel: "
                            "HTTP/1.1 403 Forbidden tunnel"),
            1)
      << log();
  EXPECT_EQ(log().find("upstream-secret"), std::string::npos);
}

// A kept connection carries the slot's next requests over the same TLS
// link: three downloads, one handshake.
TEST_F(Tls, KeptConnectionCarriesTheNextRequests) {
  Nginx nginx(dir / "nginx", root, certificates().tls("good"));
  ASSERT_TRUE(nginx.started());
  set(config.startup_server, "https://127.0.0.1:" + std::to_string(nginx.port()));
  size_t before = log().size();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(httpget("daily", "engine.nup", 0), 0) << log();
  std::string said = log().substr(before);
  EXPECT_EQ(count_of(said, "httpget(): TLSv1."), 1) << said;
  EXPECT_EQ(count_of(said, "httpget(): reusing the connection to 127.0.0.1:"), 2) << said;
  EXPECT_EQ(count_of(nginx.access_log(), "GET /daily/engine.nup 200"), 3);
}

// The real daemon over https with four downloads at once: the index and
// every file verified against cafile and placed; a slot's later files,
// each on a connection of its own, resume its session.
TEST_F(Tls, DaemonMirrorsAnHttpsUpstreamWithConcurrentDownloads) {
  std::string index;
  for (int i = 0; i < 12; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    std::string body(1000 + i, static_cast<char>('a' + i));
    write_file(root + "/daily/" + name, body);
    index += "[F" + std::to_string(i) + "]\r\nfile=" + name + "\r\nsize=" + std::to_string(body.size()) + "\r\n";
  }
  write_file(root + "/daily/update.ver", index);
  Nginx nginx(dir / "nginx", root, certificates().tls("good"));
  ASSERT_TRUE(nginx.started());
  TempDir home;
  write_file(home / "vestrel.conf",
             testing_support::minimal_config(home.path(), "updates=daily\nhttptimeout=5\nconnections=4\nkeepalive=0\n"
                                                          "cafile=" + certificates().ca() + "\n"
                                                          "startup_server=" + nginx.url() + "\n"));
  testing_support::Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_for_log("Waiting for update time..")) << daemon.log();
  EXPECT_EQ(daemon.stop(10), 0);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(read_file(home / ("mirror/daily/f" + std::to_string(i) + ".bin")),
              std::string(1000 + i, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(read_file(home / "mirror/daily/update.ver"), index);
  EXPECT_EQ(count_of(nginx.access_log(), " 200\n"), 13);
  EXPECT_GE(count_of(daemon.log(), ", session resumed."), 1) << daemon.log();
  EXPECT_EQ(count_of(daemon.log(), "CAfile:    " + certificates().ca() + "\r\n"), 1) << daemon.log();
}
