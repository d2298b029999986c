// Redirects: 301, 302, 303, 307 and 308 are followed for the index and
// every file, at most 5 hops, the file stored under its listed name; the
// upstream's credentials go only to startup_server's host and port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "mirror/httpget.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

Reply redirect(int code, const std::string& location) {
  return Reply::raw("HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: " + location +
                    "\r\nContent-Length: 0\r\n\r\n");
}

std::string authorization_of(const std::string& request) {
  size_t at = request.find("\r\nAuthorization: ");
  if (at == std::string::npos) return "";
  return request.substr(at + 2, request.find("\r\n", at + 2) - at - 2);
}

class Redirects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(upstream.started());
    ASSERT_TRUE(elsewhere.started());
    testing_support::use_download_settings(dir.path(), temp, upstream.url());
  }
  void TearDown() override { log_close(); }
  std::string log() const { return read_file(dir / "vestrel.log"); }
  std::vector<std::string> paths(const Upstream& server) const {
    std::vector<std::string> out;
    for (const std::string& request : server.requests()) out.push_back(request_path(request));
    return out;
  }

  TempDir dir;
  std::string temp = dir / "tmp";
  Upstream upstream;
  Upstream elsewhere;  // another port: another server
};

}  // namespace

// Five hops, one of each code, relative and absolute targets, across two
// servers: the file lands under its listed name.
TEST_F(Redirects, ChainOfFiveHopsIsFollowedToTheFile) {
  upstream.on("/daily/engine.nup", redirect(301, "moved/engine.nup"));
  upstream.on("/daily/moved/engine.nup", redirect(302, "../v2/./engine.nup?sig=abc#frag"));
  upstream.on("/daily/v2/engine.nup?sig=abc", redirect(303, elsewhere.url() + "/cdn/e.bin"));
  elsewhere.on("/cdn/e.bin", redirect(307, "//" + elsewhere.url().substr(7) + "/cdn2/e.bin"));
  elsewhere.on("/cdn2/e.bin", redirect(308, "/final/e.bin"));
  elsewhere.on("/final/e.bin", Reply::ok("engine body"));
  ASSERT_EQ(httpget("daily", "engine.nup", 0, 11), 0) << log();
  EXPECT_EQ(read_file(temp + "/engine.nup"), "engine body");
  EXPECT_FALSE(file_exists(temp + "/e.bin"));
  EXPECT_EQ(paths(upstream),
            (std::vector<std::string>{"/daily/engine.nup", "/daily/moved/engine.nup",
                                      "/daily/v2/engine.nup?sig=abc"}));
  EXPECT_EQ(paths(elsewhere), (std::vector<std::string>{"/cdn/e.bin", "/cdn2/e.bin", "/final/e.bin"}));
  std::string host = "\r\nHost: 127.0.0.1\r\n";
  for (const std::string& request : elsewhere.requests()) EXPECT_NE(request.find(host), std::string::npos);
  std::string text = log();
  EXPECT_EQ(count_of(text, "httpget(): redirected (308) to " + elsewhere.url() + "/final/e.bin.\r\n"), 1)
      << text;
  EXPECT_EQ(count_of(text, upstream.url() + "/daily/engine.nup downloaded (11).\r\n"), 1) << text;
}

// A sixth hop, a loop, and targets that cannot be followed each fail the
// download with a line that says why; nothing stays at the temporary path.
TEST_F(Redirects, WhatCannotBeFollowedFailsWithItsReason) {
  for (int i = 0; i < 6; ++i) {
    upstream.on("/hop/" + std::to_string(i), redirect(302, "/hop/" + std::to_string(i + 1)));
  }
  upstream.on("/hop/6", Reply::ok("too far"));
  upstream.on("/daily/loop.bin", redirect(301, "/daily/loop2.bin"));
  upstream.on("/daily/loop2.bin", redirect(307, upstream.url() + "/daily/loop.bin"));
  upstream.on("/daily/ftp.bin", redirect(302, "ftp://127.0.0.1/ftp.bin"));
  upstream.on("/daily/long.bin", redirect(302, "/" + std::string(2048, 'l')));
  upstream.on("/daily/blank.bin", redirect(302, "/a b.bin"));
  upstream.on("/daily/none.bin", Reply::raw("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"));
  struct Case {
    std::string name, reason;
  } cases[] = {
      {"/hop/0", "more than 5 redirects."},
      {"loop.bin", "redirect loop at " + upstream.url() + "/daily/loop.bin."},
      {"ftp.bin", "redirected to ftp://127.0.0.1/ftp.bin, which is not http: not followed."},
      {"long.bin", "redirect target over 2048 characters."},
      {"blank.bin", "unusable redirect target."},
      {"none.bin", "HTTP/1.1 302 Found"},  // no Location: refused like any other status
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored = temp + "/" + base_name(c.name.c_str());
    make_dir(temp);
    write_file(stored, "older download");
    EXPECT_EQ(httpget("daily", c.name.c_str(), 0), 1);
    std::string url = c.name[0] == '/' ? upstream.url() + c.name : upstream.url() + "/daily/" + c.name;
    std::string text = log();
    size_t reason = text.find("httpget(" + url + "): " + c.reason + "\r\n");
    ASSERT_NE(reason, std::string::npos) << text;
    EXPECT_NE(text.find("httpget(" + url + ") failed.\r\n", reason), std::string::npos);
    EXPECT_FALSE(file_exists(stored));
  }
  EXPECT_EQ(count_of(log(), "/hop/5.\r\n"), 1) << "five hops followed, the sixth refused";
  EXPECT_EQ(count_of(paths(upstream).back(), "/daily/none.bin"), 1);
}

// A Location of 2048 characters is followed; the request that carries it
// may exceed the listed URL's 510 characters.
TEST_F(Redirects, LongSignedTargetIsFollowed) {
  std::string target = "/cdn/e.bin?sig=" + std::string(2048 - 15, 's');
  ASSERT_EQ(target.size(), 2048u);
  upstream.on("/daily/e.bin", redirect(302, target));
  upstream.on(target, Reply::ok("signed"));
  ASSERT_EQ(httpget("daily", "e.bin", 0), 0) << log();
  EXPECT_EQ(read_file(temp + "/e.bin"), "signed");
  EXPECT_EQ(request_path(upstream.requests().at(1)), target);
}

// The Authorization line goes to startup_server's host and port only; a
// redirect elsewhere gets none and the log says so, and one back gets it
// again.
TEST_F(Redirects, CredentialsGoOnlyToTheConfiguredServer) {
  set(config.user, "Aladdin");
  set(config.password, "open sesame");
  const std::string auth = "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==";
  upstream.on("/daily/a.bin", redirect(301, "/daily/b.bin"));
  upstream.on("/daily/b.bin", redirect(302, elsewhere.url() + "/x/a.bin"));
  elsewhere.on("/x/a.bin", redirect(307, "http://LOCALHOST:" + std::to_string(upstream.port()) + "/y/a.bin"));
  upstream.on("/y/a.bin", redirect(308, upstream.url() + "/z/a.bin"));
  upstream.on("/z/a.bin", Reply::ok("a"));
  ASSERT_EQ(httpget("daily", "a.bin", 0), 0) << log();
  std::vector<std::string> requests = upstream.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(authorization_of(requests[0]), auth);
  EXPECT_EQ(authorization_of(requests[1]), auth) << "same server, another path";
  EXPECT_EQ(authorization_of(requests[2]), "") << "another host name for the same address";
  EXPECT_EQ(authorization_of(requests[3]), auth) << "back at startup_server";
  EXPECT_EQ(authorization_of(elsewhere.requests().at(0)), "");
  std::string text = log();
  EXPECT_EQ(count_of(text, "httpget(" + upstream.url() + "/daily/a.bin): credentials withheld from 127.0.0.1:" +
                               std::to_string(elsewhere.port()) + ", which is not startup_server.\r\n"),
            1)
      << text;
  EXPECT_EQ(count_of(text, "credentials withheld from LOCALHOST:"), 1) << text;
  EXPECT_EQ(text.find("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), std::string::npos);
}

// Through a proxy every hop goes to the proxy, the target in the request
// line; the proxy's own credentials go with each.
TEST_F(Redirects, ThroughAProxyEveryHopAsksTheProxy) {
  set(config.proxy, "cache:pw@127.0.0.1:" + std::to_string(upstream.port()));
  set(config.startup_server, "http://mirror.test");
  upstream.on("/daily/update.ver", redirect(302, "http://cdn.test:8080/u/update.ver"));
  upstream.on("/u/update.ver", Reply::ok("[ENGINE]\r\n"));
  ASSERT_EQ(httpget("daily", "update.ver", 0), 0) << log();
  std::vector<std::string> requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].rfind("GET http://cdn.test:8080/u/update.ver HTTP/1.1\r\nHost: cdn.test\r\n", 0), 0u)
      << requests[1];
  for (const std::string& request : requests) {
    EXPECT_NE(request.find("\r\nProxy-Authorization: Basic Y2FjaGU6cHc=\r\n"), std::string::npos);
  }
  EXPECT_EQ(elsewhere.connections(), 0);
}

// The real daemon: the index and a file both come through redirects, the
// file is placed under its listed name.
TEST(RedirectsDaemon, IndexAndFilesAreFetchedThroughRedirects) {
  TempDir dir;
  Upstream upstream;
  Upstream cdn;
  ASSERT_TRUE(upstream.started());
  ASSERT_TRUE(cdn.started());
  upstream.on("/daily/update.ver", redirect(302, cdn.url() + "/idx/update.ver"));
  cdn.on("/idx/update.ver", Reply::ok("[ENGINE]\r\nfile=engine.nup\r\nsize=6\r\n"));
  upstream.on("/daily/engine.nup", redirect(301, cdn.url() + "/blob/9f3a"));
  cdn.on("/blob/9f3a", Reply::ok("ENGINE"));
  std::string text;
  ASSERT_NO_FATAL_FAILURE(
      run_first_pass(dir, "httptimeout=5\nstartup_server=" + upstream.url() + "\n", &text));
  EXPECT_EQ(read_file(dir / "mirror/daily/engine.nup"), "ENGINE") << text;
  EXPECT_EQ(read_file(dir / "mirror/daily/update.ver"), "[ENGINE]\r\nfile=engine.nup\r\nsize=6\r\n");
  EXPECT_FALSE(file_exists(dir / "mirror/daily/9f3a"));
}

TEST(RedirectParts, LocationIsResolvedAgainstTheUrlAsked) {
  const char* base = "http://h.test:8080/a/b/c.bin?q=1";
  struct Case {
    const char* target;
    const char* resolved;  // nullptr: not http
  } cases[] = {
      {"/x/y.bin", "http://h.test:8080/x/y.bin"},
      {"y.bin", "http://h.test:8080/a/b/y.bin"},
      {"../y.bin", "http://h.test:8080/a/y.bin"},
      {"./d/./y.bin", "http://h.test:8080/a/b/d/y.bin"},
      {"../../../../y.bin", "http://h.test:8080/y.bin"},
      {"d/..", "http://h.test:8080/a/b/"},
      {"?r=2", "http://h.test:8080/a/b/c.bin?r=2"},
      {"", "http://h.test:8080/a/b/c.bin?q=1"},
      {"#top", "http://h.test:8080/a/b/c.bin?q=1"},
      {"y.bin?s=/../x#f", "http://h.test:8080/a/b/y.bin?s=/../x"},
      {"//cdn.test/z", "http://cdn.test/z"},
      {"//cdn.test", "http://cdn.test/"},
      {"http://[2001:db8::1]:81/z/../w", "http://[2001:db8::1]:81/w"},
      {"HTTP://cdn.test?k", "http://cdn.test/?k"},
      {"https://cdn.test/z", "https://cdn.test/z"},
      {"HTTPS://cdn.test", "https://cdn.test/"},
      {"ftp://cdn.test/z", nullptr},
      {"mailto:x@y", nullptr},
      {"http:z", nullptr},
  };
  for (const Case& c : cases) {
    char out[kRedirectUrlCapacity];
    ResolveEnd end = resolve_location(base, c.target, out, sizeof out);
    if (c.resolved == nullptr) {
      EXPECT_EQ(end, ResolveEnd::kNotHttp) << c.target;
    } else {
      EXPECT_EQ(end, ResolveEnd::kDone) << c.target;
      EXPECT_STREQ(out, c.resolved) << c.target;
    }
  }
  char small[24];
  EXPECT_EQ(resolve_location(base, "/0123456789", small, sizeof small), ResolveEnd::kTooLong);
  EXPECT_STREQ(small, "");
  // Against an https:// URL: its scheme for "//host" and relative targets.
  const char* secure = "https://s.test/a/b.bin";
  const char* secure_cases[][2] = {
      {"//cdn.test/z", "https://cdn.test/z"},
      {"y.bin", "https://s.test/a/y.bin"},
      {"/y.bin", "https://s.test/y.bin"},
      {"http://p.test/z", "http://p.test/z"},
  };
  for (const auto& c : secure_cases) {
    char out[kRedirectUrlCapacity];
    EXPECT_EQ(resolve_location(secure, c[0], out, sizeof out), ResolveEnd::kDone) << c[0];
    EXPECT_STREQ(out, c[1]) << c[0];
  }
}

TEST(RedirectParts, LocationValueAndStatusCode) {
  char out[kRedirectTargetCapacity];
  EXPECT_EQ(location_value("HTTP/1.1 302 x\nlocation: \t/a \n", out), LocationEnd::kFound);
  EXPECT_STREQ(out, "/a");
  EXPECT_EQ(location_value("HTTP/1.1 302 x\nX-Location: /a\n", out), LocationEnd::kMissing);
  EXPECT_EQ(location_value("HTTP/1.1 302 x\nLocation:\n", out), LocationEnd::kMissing);
  std::string longest = "HTTP/1.1 302 x\nLocation: /" + std::string(2047, 'l') + "\n";
  EXPECT_EQ(location_value(longest.c_str(), out), LocationEnd::kFound);
  std::string over = "HTTP/1.1 302 x\nLocation: /" + std::string(2048, 'l') + "\n";
  EXPECT_EQ(location_value(over.c_str(), out), LocationEnd::kTooLong);
  EXPECT_EQ(location_value("HTTP/1.1 302 x\nLocation: /a\x01" "b\n", out), LocationEnd::kUnusable);
  EXPECT_EQ(response_code("HTTP/1.1 307 Temporary\n"), 307);
  EXPECT_EQ(response_code("http/1.0   301\n"), 301);
  EXPECT_EQ(response_code("HTTP/1.1 3x1\n"), 0);
  EXPECT_EQ(response_code("ICY 200 OK\n"), 0);
  for (int code : {301, 302, 303, 307, 308}) EXPECT_TRUE(is_redirect(code)) << code;
  for (int code : {200, 300, 304, 305, 306, 309, 404}) EXPECT_FALSE(is_redirect(code)) << code;
}
