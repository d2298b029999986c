// The download client over a thin, flaky link: each slot's connection
// kept for its next download (and given up whenever the server says or
// shows it is done with it), and downloads that failed for a passing cause
// tried again in the same pass. Against a scripted upstream that
// misbehaves, and against Debian's nginx.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/stop.h"
#include "core/text.h"
#include "mirror/httpget.h"
#include "mirror/retry.h"
#include "support/nginx.h"
#include "support/proxy.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

Reply kept(const Reply& reply) {
  Reply r = reply;
  r.keep_open = true;
  return r;
}

Reply reset_now() {
  Reply r;
  r.reset = true;
  return r;
}

class FlakyLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(upstream.started());
    testing_support::use_download_settings(dir.path(), temp, upstream.url());
    // Waits of a second last a hundredth of one here; the lines still
    // say the seconds the daemon would wait.
    retry_second_ms = 10;
  }
  void TearDown() override {
    httpget_end_pass();
    log_close();
  }

  std::string log() const { return read_file(dir / "vestrel.log"); }
  std::string url(const std::string& path) const { return upstream.url() + path; }
  int get(const char* name) { return httpget("daily", name, 0); }

  TempDir dir;
  std::string temp = dir / "tmp";
  Upstream upstream;
};

// One connection carries a slot's downloads from the same server, each
// request without "Connection: close"; keepalive=0 sends today's requests,
// one connection per file.
TEST_F(FlakyLink, SlotReusesItsConnectionAndKeepaliveZeroOpensOneAFile) {
  for (const char* name : {"/daily/a", "/daily/b", "/daily/c"}) {
    upstream.on(name, kept(Reply::ok(std::string(name) + " body")));
  }
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(get(name), 0) << log();
  EXPECT_EQ(read_file(temp + "/c"), "/daily/c body");
  ASSERT_EQ(upstream.connections(), 1);
  std::string sent = upstream.requests().at(0);
  EXPECT_EQ(count_of(sent, "GET /daily/"), 3) << sent;
  EXPECT_EQ(count_of(sent, "Connection"), 0) << sent;

  httpget_end_pass();
  config.keepalive = 0;
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(get(name), 0) << log();
  ASSERT_EQ(upstream.connections(), 4);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(count_of(upstream.requests().at(i), "\r\nConnection: close\r\n"), 1);
  }
}

// Whatever tells the client that the server is done with the connection
// sends the next download to a new one; none of it is a failure.
TEST_F(FlakyLink, ServerThatIsDoneWithTheConnectionGetsANewOneForTheNext) {
  struct Case {
    const char* what;
    Reply first;
  };
  const std::vector<Case> cases = {
      {"closes after its answer", Reply::ok("first")},
      {"answers Connection: close", kept(Reply::ok("first", "Connection: close\r\n"))},
      {"answers in a token list", kept(Reply::ok("first", "connection: Keep-Alive, CLOSE\r\n"))},
      {"answers in HTTP/1.0",
       kept(Reply::raw("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfirst"))},
      {"refuses with a long body",
       kept(Reply::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 70000\r\n\r\n" +
                       std::string(70000, 'x')))},
      {"refuses without a length", kept(Reply::raw("HTTP/1.1 404 Not Found\r\n\r\n"))},
  };
  int expected_connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    upstream.on("/daily/first", c.first);
    upstream.on("/daily/second", kept(Reply::ok("second")));
    get("first");
    ASSERT_EQ(get("second"), 0) << log();
    expected_connections += 2;
    EXPECT_EQ(upstream.connections(), expected_connections);
    httpget_end_pass();
  }
  EXPECT_EQ(count_of(log(), "httpget(http://127.0.0.1:" + std::to_string(upstream.port()) +
                                "/daily/second) failed."),
            0);
}

// A refused answer with a short, announced body leaves the connection fit
// for the next download, as a redirect's does for its next hop.
TEST_F(FlakyLink, ShortRefusalAndRedirectKeepTheConnection) {
  upstream.on("/daily/gone", kept(Reply::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here.")));
  upstream.on("/daily/moved", kept(Reply::raw("HTTP/1.1 302 Found\r\nLocation: /daily/here\r\n"
                                              "Content-Length: 6\r\n\r\nmoved.")));
  upstream.on("/daily/here", kept(Reply::ok("here")));
  EXPECT_EQ(get("gone"), 1);
  ASSERT_EQ(get("moved"), 0) << log();
  EXPECT_EQ(read_file(temp + "/moved"), "here");
  EXPECT_EQ(upstream.connections(), 1) << log();
  EXPECT_EQ(count_of(upstream.requests().at(0), "GET "), 3);
}

// A kept connection that the server closes or resets just as the next
// request goes out: the request goes again at once on a new connection,
// with no failure and no retry (retries=0 here).
TEST_F(FlakyLink, RequestLostOnAKeptConnectionIsSentAgainOnANewOne) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    std::string name = reset ? "r" : "c";
    upstream.on("/daily/first" + name, kept(Reply::ok("first")));
    upstream.on_each("/daily/second" + name, {reset ? reset_now() : Reply::raw(""), Reply::ok("second")});
    int before = upstream.connections();
    ASSERT_EQ(get(("first" + name).c_str()), 0) << log();
    ASSERT_EQ(get(("second" + name).c_str()), 0) << log();
    EXPECT_EQ(read_file(temp + "/second" + name), "second");
    EXPECT_EQ(upstream.connections() - before, 2);
    httpget_end_pass();
  }
  EXPECT_EQ(count_of(log(), "failed."), 0) << log();
  EXPECT_EQ(count_of(log(), ": retry "), 0);
  EXPECT_EQ(count_of(log(), "sending again on a new one."), 2) << log();
}

// Through a proxy the requests leave out both close lines; tinyproxy
// closes its client's connection after each answer, and the next download
// takes a new one without a failure.
TEST_F(FlakyLink, ThroughAProxyNeitherCloseLineIsSent) {
  upstream.on("/daily/a", Reply::ok("a"));
  upstream.on("/daily/b", Reply::ok("b"));
  testing_support::TinyProxy proxy(dir.path());
  ASSERT_TRUE(proxy.started()) << proxy.log();
  set(config.proxy, proxy.address());
  ASSERT_EQ(get("a"), 0) << log();
  ASSERT_EQ(get("b"), 0) << log();
  EXPECT_EQ(count_of(log(), "proxyrequest:[GET "), 2) << log();
  EXPECT_EQ(count_of(log(), "Proxy-Connection"), 0);
  EXPECT_EQ(count_of(log(), "failed."), 0);
  EXPECT_EQ(count_of(log(), "Connection: close"), 0);

  // A proxy that keeps its client's connection (the scripted upstream,
  // which takes the proxy form of a request) carries both on one.
  httpget_end_pass();
  upstream.on("/daily/a", kept(Reply::ok("a")));
  upstream.on("/daily/b", kept(Reply::ok("b")));
  set(config.proxy, "127.0.0.1:" + std::to_string(upstream.port()));
  int before = upstream.connections();
  ASSERT_EQ(get("a"), 0) << log();
  ASSERT_EQ(get("b"), 0) << log();
  EXPECT_EQ(upstream.connections() - before, 1);
}

// Debian's nginx keeps connections alive: two slots fetching six files
// use two connections, one per slot; keepalive=0 uses one per file.
TEST_F(FlakyLink, NginxSeesOneConnectionPerSlot) {
  std::string root = dir / "root";
  make_dir(root + "/daily");
  for (int i = 0; i < 6; ++i) write_file(root + "/daily/f" + std::to_string(i), std::string(5000 + i, 'n'));
  testing_support::Nginx nginx(dir / "nginx", root);
  ASSERT_TRUE(nginx.started()) << read_file(dir / "nginx/error.log");
  set(config.startup_server, nginx.url());
  auto fetch_all = [&] {
    for (int i = 0; i < 6; ++i) {
      int64_t downloaded = 0;
      std::string name = "f" + std::to_string(i);
      ASSERT_EQ(httpget_in_slot(i % 2, "daily", name.c_str(), 5000 + i, &downloaded), 0) << log();
      EXPECT_EQ(downloaded, 5000 + i);
    }
  };
  fetch_all();
  EXPECT_EQ(nginx.connections_used(), 2) << nginx.access_log();
  httpget_end_pass();
  config.keepalive = 0;
  fetch_all();
  EXPECT_EQ(nginx.connections_used(), 2 + 6);
}

// --- retries -------------------------------------------------------------

// Each passing failure is tried again, with its own failure lines and one
// retry line, until the download comes whole.
TEST_F(FlakyLink, PassingFailuresAreTriedAgainUntilTheFileArrives) {
  config.retries = 3;
  config.httptimeout = 1;
  Reply cut = Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  Reply silent = Reply::raw("");
  silent.hold_s = 3;
  struct Case {
    const char* name;
    Reply failing;
    std::string line;  // after "httpget({url}): " for an answer's status line
  };
  const std::vector<Case> cases = {
      {"reset", reset_now(), "httpget(): receiving the header: Connection reset by peer."},
      {"closed", Reply::raw("HTTP/1.1 200"), "httpget(): connection closed in the header."},
      {"cut", cut, "httpget(): connection closed after 3 of 10 bytes."},
      {"silent", silent, "httpget(): timed out waiting for the header."},
      {"408", Reply::raw("HTTP/1.1 408 Request Timeout\r\n\r\n"), "): HTTP/1.1 408 Request Timeout"},
      {"429", Reply::raw("HTTP/1.1 429 Too Many\r\n\r\n"), "): HTTP/1.1 429 Too Many"},
      {"500", Reply::raw("HTTP/1.1 500 Oops\r\n\r\n"), "): HTTP/1.1 500 Oops"},
      {"502", Reply::raw("HTTP/1.1 502 Bad Gateway\r\n\r\n"), "): HTTP/1.1 502 Bad Gateway"},
      {"504", Reply::raw("HTTP/1.1 504 Gateway Timeout\r\n\r\n"), "): HTTP/1.1 504 Gateway Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/daily/") + c.name;
    upstream.on_each(path, {c.failing, c.failing, Reply::ok("whole")});
    size_t before = log().size();
    ASSERT_EQ(get(c.name), 0) << log();
    EXPECT_EQ(read_file(temp + "/" + c.name), "whole");
    std::string text = log().substr(before);
    std::string line = c.line[0] == ')' ? "httpget(" + url(path) + c.line : c.line;
    EXPECT_EQ(count_of(text, line), 2) << text;
    EXPECT_EQ(count_of(text, "httpget(" + url(path) + ") failed."), 2);
    EXPECT_EQ(count_of(text, url(path) + ": retry 1 of 3 in 1 s.\r\n"), 1) << text;
    EXPECT_EQ(count_of(text, url(path) + ": retry 2 of 3 in 2 s.\r\n"), 1);
    EXPECT_EQ(count_of(text, url(path) + ": retry 3 of"), 0);
  }
}

// No connection at all is a passing cause too, and the retries end at
// their count: 1 + retries attempts, then the failure stands.
TEST_F(FlakyLink, RetriesEndAtTheirCount) {
  config.retries = 2;
  set(config.startup_server, "http://127.0.0.1:" + std::to_string(testing_support::free_port()));
  EXPECT_EQ(get("update.ver"), 1);
  std::string text = log();
  EXPECT_EQ(count_of(text, "httpget(): connect failed: Connection refused."), 3) << text;
  EXPECT_EQ(count_of(text, ": retry 1 of 2 in 1 s."), 1);
  EXPECT_EQ(count_of(text, ": retry 2 of 2 in 2 s."), 1);
}

// Answers that another attempt would not change are not retried.
TEST_F(FlakyLink, FinalAnswersAreNotRetried) {
  config.retries = 3;
  for (const char* status : {"404 Not Found", "401 Unauthorized", "403 Forbidden", "400 Bad Request",
                             "501 Not Implemented"}) {
    SCOPED_TRACE(status);
    upstream.on("/daily/f", Reply::raw(std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(get("f"), 1);
  }
  upstream.on("/daily/size", Reply::ok("12345"));
  EXPECT_EQ(httpget("daily", "size", 0, 4), 1);
  EXPECT_EQ(count_of(log(), ": retry "), 0) << log();
}

// A 503 with Retry-After waits what it asks, in seconds or as a date, up
// to a minute; keepalive=0 and retries=0 give today's single request.
TEST_F(FlakyLink, RetryAfterSetsTheWait) {
  config.retries = 3;
  Reply busy = Reply::raw("HTTP/1.1 503 Busy\r\nRetry-After: 7\r\nContent-Length: 0\r\n\r\n");
  Reply forever = Reply::raw("HTTP/1.1 503 Busy\r\nRetry-After: 3600\r\nContent-Length: 0\r\n\r\n");
  upstream.on_each("/daily/busy", {kept(busy), kept(forever), Reply::ok("done")});
  ASSERT_EQ(get("busy"), 0) << log();
  EXPECT_EQ(count_of(log(), url("/daily/busy") + ": retry 1 of 3 in 7 s."), 1) << log();
  EXPECT_EQ(count_of(log(), url("/daily/busy") + ": retry 2 of 3 in 60 s."), 1) << log();
  // The short 503s left the connection for the next attempt.
  EXPECT_EQ(upstream.connections(), 1);

  config.retries = 0;
  upstream.on("/daily/once", busy);
  EXPECT_EQ(get("once"), 1);
  EXPECT_EQ(count_of(log(), url("/daily/once") + ": retry"), 0);
}

// A stop request ends a retry's wait at once, and no attempt follows.
TEST_F(FlakyLink, StopRequestEndsTheWait) {
  config.retries = 3;
  retry_second_ms = 1000;
  upstream.on("/daily/busy", Reply::raw("HTTP/1.1 503 Busy\r\nRetry-After: 60\r\n\r\n"));
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_state.store(kStopRequested);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("busy"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  stopper.join();
  stop_state.store(kRunning);
  EXPECT_EQ(upstream.connections(), 1);
}

TEST(RetryParts, WaitsDoubleUpToAMinuteOrFollowRetryAfter) {
  const int doubling[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int attempt = 1; attempt <= 8; ++attempt) {
    EXPECT_EQ(retry_wait_s(attempt, -1), doubling[attempt - 1]) << attempt;
  }
  EXPECT_EQ(retry_wait_s(1, 0), 0);
  EXPECT_EQ(retry_wait_s(5, 7), 7);
  EXPECT_EQ(retry_wait_s(1, 86400), 60);
}

TEST(RetryParts, RetryAfterIsReadAsSecondsOrAnHttpDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const long long now = 784111777;
  struct Case {
    const char* line;
    long long seconds;
  };
  const Case cases[] = {
      {"Retry-After: 120", 120},
      {"retry-after:   5  ", 5},
      {"Retry-After: Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Retry-After: Sun, 06 Nov 1994 08:49:00 GMT", 0},  // passed already
      {"Retry-After: Mon, 07 Nov 1994 08:49:37 GMT", 86400},
      {"Retry-After: Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Retry-After: -3", -1},
      {"Retry-After: soon", -1},
      {"Retry-After: Sun, 06 Foo 1994 08:50:07 GMT", -1},
      {"Retry-After: Sun, 06 Nov 1994 08:50:07", -1},
      {"X-Retry-After: 5", -1},
  };
  for (const Case& c : cases) {
    std::string header = std::string("HTTP/1.1 503 Busy\n") + c.line + "\nContent-Length: 0";
    EXPECT_EQ(retry_after_seconds(header.c_str(), now), c.seconds) << c.line;
  }
  EXPECT_EQ(retry_after_seconds("HTTP/1.1 503 Busy\nContent-Length: 0", now), -1);
}

}  // namespace
