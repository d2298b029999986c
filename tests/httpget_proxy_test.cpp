// The HTTP download client through a proxy: tinyproxy in front of the
// scripted upstream, with and without credentials of its own, and a
// scripted stand-in that records the exact request of the proxy form.
#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "mirror/httpget.h"
#include "support/httpget_case.h"
#include "support/proxy.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

TEST_F(HttpGet, ThroughTinyproxy) {
  config.keepalive = 0;  // the exact bytes of one connection per file
  TinyProxy proxy(dir.path());
  ASSERT_TRUE(proxy.started()) << proxy.log();
  set(config.proxy, proxy.address());
  set(config.user, "Aladdin");
  set(config.password, "open sesame");
  upstream.on("/daily/update.ver", Reply::ok(kBody));

  ASSERT_EQ(httpget("daily", "update.ver", 0), 0) << log() << proxy.log();
  EXPECT_EQ(read_file(temp + "/update.ver"), kBody);

  std::string sent = proxy_request(url("/daily/update.ver"), "127.0.0.1", "vestrel-test/1.0",
                                   "Authorization: Basic " + std::string(28, '*') + "\r\n");
  std::string text = log();
  EXPECT_EQ(count_of(text, "httpget(): proxy: " + proxy.address() + "\r\n"), 1) << text;
  EXPECT_EQ(count_of(text, "httpget(): proxyrequest:[" + escaped(sent) + "]\r\n"), 1) << text;

  // What the proxy passed on (it writes its own Host line): the upstream's
  // own path, our headers and the credentials meant for the upstream.
  std::string arrived = upstream.requests().at(0);
  EXPECT_EQ(arrived.rfind("GET /daily/update.ver HTTP/1.1\r\n", 0), 0u) << arrived;
  for (const char* line : {"User-Agent: vestrel-test/1.0\r\n",
                           "X-TALMO-Mode: passive\r\n",
                           "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"}) {
    EXPECT_NE(arrived.find(line), std::string::npos) << line << " in\n" << arrived;
  }
}

TEST_F(HttpGet, ProxyRequestTargetAlwaysCarriesThePort) {
  config.keepalive = 0;  // the exact bytes of one connection per file
  // A second scripted server stands in for the proxy to record the exact
  // bytes; the upstream host is never looked up in proxy mode.
  Upstream recording_proxy;
  ASSERT_TRUE(recording_proxy.started());
  recording_proxy.on("/daily/update.ver", Reply::ok(kBody));
  set(config.proxy, "127.0.0.1:" + std::to_string(recording_proxy.port()));
  set(config.startup_server, "http://mirror.test");
  ASSERT_EQ(httpget("daily", "update.ver", 0), 0);
  EXPECT_EQ(recording_proxy.requests().at(0),
            proxy_request("http://mirror.test:80/daily/update.ver", "mirror.test",
                          "vestrel-test/1.0"));
  EXPECT_EQ(upstream.connections(), 0);
}

TEST_F(HttpGet, ProxyWithoutPortUses8080) {
  set(config.proxy, "127.0.0.1");
  httpget("daily", "update.ver", 0);  // succeeds only if something serves 8080
  EXPECT_EQ(count_of(log(), "httpget(): proxy: 127.0.0.1:8080\r\n"), 1) << log();
  EXPECT_EQ(upstream.connections(), 0);
}

// Credentials in front of the proxy's address go to the proxy as
// Proxy-Authorization and never reach the log.
TEST_F(HttpGet, ProxyCredentialsGoAsProxyAuthorization) {
  config.keepalive = 0;  // the exact bytes of one connection per file
  Upstream recording_proxy;
  ASSERT_TRUE(recording_proxy.started());
  recording_proxy.on("/daily/update.ver", Reply::ok(kBody));
  set(config.proxy, "Aladdin:open sesame@127.0.0.1:" + std::to_string(recording_proxy.port()));
  set(config.startup_server, "http://mirror.test");
  set(config.user, "up");
  set(config.password, "stream");
  ASSERT_EQ(httpget("daily", "update.ver", 0), 0) << log();
  std::string upstream_auth = "Authorization: Basic dXA6c3RyZWFt\r\n";
  std::string proxy_auth = "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n";
  EXPECT_EQ(recording_proxy.requests().at(0),
            proxy_request("http://mirror.test:80/daily/update.ver", "mirror.test",
                          "vestrel-test/1.0", upstream_auth + proxy_auth));
  std::string text = log();
  EXPECT_EQ(count_of(text, "httpget(): proxy: 127.0.0.1:" +
                               std::to_string(recording_proxy.port()) + "\r\n"),
            1)
      << text;
  EXPECT_EQ(count_of(text, escaped("Proxy-Authorization: Basic " + std::string(28, '*') + "\r\n")),
            1)
      << text;
  for (const char* secret : {"open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(HttpGet, ThroughTinyproxyThatAsksForCredentials) {
  TinyProxy proxy(dir.path(), "Aladdin sesame");
  if (!proxy.started()) GTEST_SKIP() << "tinyproxy could not be started: " << proxy.log();
  upstream.on("/daily/update.ver", Reply::ok(kBody));

  set(config.proxy, proxy.address());
  EXPECT_EQ(httpget("daily", "update.ver", 0), 1) << "no credentials";
  EXPECT_EQ(count_of(log(), "): HTTP/1.0 407 "), 1) << log();
  set(config.proxy, "Aladdin:wrong@" + proxy.address());
  EXPECT_EQ(httpget("daily", "update.ver", 0), 1) << "wrong credentials";
  EXPECT_EQ(upstream.connections(), 0);

  set(config.proxy, "Aladdin:sesame@" + proxy.address());
  ASSERT_EQ(httpget("daily", "update.ver", 0), 0) << log() << proxy.log();
  EXPECT_EQ(read_file(temp + "/update.ver"), kBody);
  std::string arrived = upstream.requests().at(0);
  EXPECT_EQ(arrived.find("Proxy-Authorization"), std::string::npos) << arrived;
  EXPECT_EQ(log().find("sesame"), std::string::npos);
}

// The configuration dump shows the proxy's user, never its password, and
// the pass goes through the proxy with the credentials.
TEST(HttpGetDaemon, ProxyPasswordIsMaskedInTheDumpAndSentToTheProxy) {
  TempDir dir;
  Upstream proxy;
  ASSERT_TRUE(proxy.started());
  proxy.on("/daily/update.ver", Reply::ok("[ENGINE]\r\n"));
  std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  std::string text;
  ASSERT_NO_FATAL_FAILURE(run_first_pass(dir, "proxy=cache:p4ss@word@" + address + "\n", &text));
  EXPECT_EQ(count_of(text, "Proxy:     cache:****@" + address + "\r\n"), 1) << text;
  EXPECT_EQ(text.find("p4ss"), std::string::npos) << text;
  // base64("cache:p4ss@word")
  EXPECT_NE(proxy.requests().at(0).find("\r\nProxy-Authorization: Basic Y2FjaGU6cDRzc0B3b3Jk\r\n"),
            std::string::npos)
      << proxy.requests().at(0);
  EXPECT_EQ(text.find("Y2FjaGU6cDRzc0B3b3Jk"), std::string::npos);
}
