// The LAN server's request handling: the pure steps on their own, then
// the listener in this process answering raw requests on 127.0.0.1.
#include "lanserver/minihttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/process_state.h"
#include "core/stop.h"
#include "support/lan.h"
#include "support/support.h"

using namespace testing_support;

namespace {

struct Feed {
  RequestState state;
  size_t consumed;  // bytes taken before the reader stopped
};

Feed feed(RequestReader* reader, const std::string& bytes) {
  request_begin(reader);
  for (size_t i = 0; i < bytes.size(); ++i) {
    RequestState state = request_take(reader, bytes[i]);
    if (state != RequestState::kReading) return {state, i + 1};
  }
  return {RequestState::kReading, bytes.size()};
}

TEST(RequestReader, EndsAtBlankLineOrBoundAndDropsCarriageReturns) {
  std::string long_path(600, 'p');
  // 510 kept characters with a carriage return after every one of the
  // first 100: the bound counts what is kept.
  std::string with_returns;
  for (int i = 0; i < 100; ++i) with_returns += std::string("q\r");
  with_returns += std::string(410, 'q');
  struct Case {
    std::string bytes;
    RequestState state;
    std::string text;  // when complete
    size_t consumed;
  } cases[] = {
      {"GET /a HTTP/1.0\r\nHost: h\r\n\r\nrest", RequestState::kComplete,
       "GET /a HTTP/1.0\nHost: h\n", 28},
      {"GET /a HTTP/1.0\n\n", RequestState::kComplete, "GET /a HTTP/1.0\n", 17},
      {"GET \n\n", RequestState::kComplete, "GET \n", 6},
      {"GET\n\n", RequestState::kTooShort, "", 5},
      {"GET\r\n\r\n", RequestState::kTooShort, "", 7},
      // A blank line at the very start does not end the request.
      {"\n\nGET /a\n\n", RequestState::kComplete, "\n\nGET /a\n", 10},
      {"\n\n\n", RequestState::kTooShort, "", 3},
      {"GET /a HTTP/1.0\n", RequestState::kReading, "", 16},
      {"GET /" + long_path, RequestState::kComplete, ("GET /" + long_path).substr(0, kRequestMax),
       kRequestMax},
      {with_returns + "more", RequestState::kComplete, std::string(kRequestMax, 'q'),
       kRequestMax + 100},
      // Carriage returns count towards the raw bound: a request still
      // without its end after that many bytes is refused, however few
      // characters it kept. One that ends on the last byte is complete.
      {"GET /a" + std::string(kRequestRawMax, '\r'), RequestState::kOverlong, "", kRequestRawMax},
      {std::string(kRequestRawMax - 8, '\r') + "GET /a\n\n", RequestState::kComplete, "GET /a\n",
       kRequestRawMax},
      {std::string(kRequestRawMax - 7, '\r') + "GET /a\n\n", RequestState::kOverlong, "",
       kRequestRawMax},
  };
  for (const Case& c : cases) {
    RequestReader reader;
    Feed got = feed(&reader, c.bytes);
    SCOPED_TRACE(c.bytes.substr(0, 40));
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.consumed, c.consumed);
    if (c.state == RequestState::kComplete) {
      EXPECT_EQ(std::string(reader.text), c.text);
      EXPECT_EQ(reader.cut, c.text.size() == kRequestMax);
    }
  }
}

TEST(RequestPath, CleaningKeepsThePathUnderBase) {
  struct Case {
    const char* path;
    const char* cleaned;
  } accepted[] = {
      {"/a/b.dat", "/a/b.dat"},
      {"/a/../b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"//a//b", "/a/b"},
      {"/a/.././b", "/a/b"},
      {"/./../x", "/x"},
      {"/a/..//../b", "/a/b"},
      {"/...", "/..."},
      {"/a/..b/c..", "/a/..b/c.."},
      {"x", "x"},
      {"", ""},
      {"/../", "/"},
      {"/q?x=/../y%2F..", "/q?x=/y%2F.."},
  };
  for (const Case& c : accepted) {
    char path[kRequestCapacity];
    snprintf(path, sizeof path, "%s", c.path);
    clean_request_path(path);
    EXPECT_STREQ(path, c.cleaned) << "request path " << c.path;
    EXPECT_FALSE(path_leaves_base(path)) << "request path " << c.path;
  }
  const char* refused[] = {
      "..",   "../x",         "/..",     "/a/..", "/a/../..", "/..\\x",
      "\\..", "a\\..\\..\\b", "/a/..\\", "..\\",  "/a\\..",   "/.../../..",
  };
  for (const char* p : refused) {
    char path[kRequestCapacity];
    snprintf(path, sizeof path, "%s", p);
    clean_request_path(path);
    EXPECT_TRUE(path_leaves_base(path)) << "request path " << p << " cleaned to " << path;
  }
}

TEST(RequestPath, EscapesDecodeOnlyToNamesOfTheirOwn) {
  struct Case {
    const char* path;
    const char* decoded;  // nullptr: no decoded name is looked up
  } cases[] = {
      {"/ch/a%20b.bin", "/ch/a b.bin"},
      {"/%61/%7e%7E", "/a/~~"},
      {"/50%25.bin", "/50%.bin"},
      {"/q%3Fx=1", "/q?x=1"},
      {"/x%0a", "/x\n"},
      {"/a\\b%20c", "/a\\b c"},
      {"/%2e/.%2e./%2e%2e%2e", "/./.../..."},
      {"/a/../b%20c", "/a/../b c"},  // a literal ".." is cleaning's, as ever
      {"/plain", nullptr},
      {"", nullptr},
      {"/50%.bin", nullptr},
      {"/x%4", nullptr},
      {"/x%", nullptr},
      {"/x%g1", nullptr},
      {"/a%2Fb", nullptr},
      {"/a%2fb", nullptr},
      {"/a%5Cb", nullptr},
      {"/x%00", nullptr},
      {"/%2e%2e/secret", nullptr},
      {"/a/.%2E/b", nullptr},
      {"%2e%2e", nullptr},
      {"/a/%2e%2e", nullptr},
      {"\\%2E%2e\\x", nullptr},
  };
  for (const Case& c : cases) {
    char out[kRequestCapacity];
    bool decoded = decode_request_path(c.path, out, sizeof out);
    EXPECT_EQ(decoded, c.decoded != nullptr) << c.path;
    if (decoded && c.decoded != nullptr) {
      EXPECT_STREQ(out, c.decoded) << c.path;
    }
  }
  // A path that would not fit out is not decoded.
  char small[8];
  EXPECT_FALSE(decode_request_path("/%61bcdefg", small, sizeof small));
  EXPECT_TRUE(decode_request_path("/%61bcd", small, sizeof small));
  EXPECT_STREQ(small, "/abcd");
}

TEST(RequestPath, JoinRefusesWhatWouldBeCut) {
  char out[kWorkCapacity];
  ASSERT_TRUE(join_request_path(out, sizeof out, "/srv\\m", "/a//b"));
  EXPECT_STREQ(out, "/srv/m/a/b");
  std::string base(kWorkCapacity - 3, 'b');
  EXPECT_TRUE(join_request_path(out, sizeof out, base.c_str(), "x"));
  EXPECT_FALSE(join_request_path(out, sizeof out, base.c_str(), "xy"));
}

TEST(RequestLog, CredentialsAreMasked) {
  struct Case {
    const char* request;
    const char* shown;
  } cases[] = {
      {"GET / HTTP/1.0\nAuthorization: Basic dXNlcjpwYXNz\nHost: h\n",
       "GET / HTTP/1.0\nAuthorization: ***\nHost: h\n"},
      {"GET / HTTP/1.0\nproxy-AUTHORIZATION:Basic c2VjcmV0\n",
       "GET / HTTP/1.0\nproxy-AUTHORIZATION:***\n"},
      {"GET / HTTP/1.0\nAuthorization : Digest a=1\n\tb=secret\n c=more\nHost: h",
       "GET / HTTP/1.0\nAuthorization : ***\n\t***\n ***\nHost: h"},
      {"GET / HTTP/1.0\nAuthorization:\nHost: h\n", "GET / HTTP/1.0\nAuthorization:\nHost: h\n"},
      {"GET / HTTP/1.0\nX-Authorization: keep\nAuthorization-Info: keep\n",
       "GET / HTTP/1.0\nX-Authorization: keep\nAuthorization-Info: keep\n"},
      {"GET /Authorization: HTTP/1.0\n", "GET /Authorization: HTTP/1.0\n"},
  };
  for (const Case& c : cases) {
    char shown[kRequestCapacity];
    mask_credentials(c.request, shown, sizeof shown);
    EXPECT_STREQ(shown, c.shown);
  }
  // A URL's user and password, also in a path whose "//" cleaning removed.
  const Case urls[] = {
      {"GET http://reader:s3cret@proxy/x HTTP/1.0\nReferer: https://a:b@c.d:8/e?f@g\n",
       "GET http://***@proxy/x HTTP/1.0\nReferer: https://***@c.d:8/e?f@g\n"},
      {"/srv/m/http:/u:p@h/x", "/srv/m/http:/***@h/x"},
      {"ftp://u@h http://v:q@i", "ftp://***@h http://***@i"},
      {"http://a@b@c/", "http://***@c/"},
      {"http://h/path@x", "http://h/path@x"},
      {"http://h?q=a@b", "http://h?q=a@b"},
      {"C:/x@y", "C:/x@y"},
      {"http:", "http:"},
  };
  for (const Case& c : urls) {
    char shown[kRequestCapacity];
    mask_url_credentials(c.request, shown, sizeof shown);
    EXPECT_STREQ(shown, c.shown);
  }
  // Many short credentials grow the text; the copy is cut, never overrun.
  std::string many;
  while (many.size() < kRequestMax - 20) many += "Authorization:x\n";
  char shown[kRequestCapacity];
  mask_credentials(many.c_str(), shown, sizeof shown);
  EXPECT_EQ(strlen(shown), kRequestMax + 1);
  EXPECT_EQ(std::string(shown).find(":x"), std::string::npos);
}

// --- the listener in this process -------------------------------------------

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir(dir / "mirror/a");
    std::string binary;
    for (int i = 0; i < 5000; ++i) binary += static_cast<char>(i * 31);
    write_file(dir / "mirror/a/b.dat", binary);
    write_file(dir / "mirror/a/b", "a-b");
    write_file(dir / "mirror/x", "x file");
    write_file(dir / "mirror/q?v=1%41", "query");
    write_file(dir / "mirror/empty", "");
    write_file(dir / "secret", "outside the mirror");
    make_dir(dir / "outside");
    write_file(dir / "outside/file", "outside the mirror too");
  }
  TempDir dir;
};

TEST_F(Served, RequestCases) {
  // 506 characters of path: with "GET " exactly the 510 kept.
  std::string cut_path =
      "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(103, 'c');
  make_dir(dir / ("mirror" + cut_path.substr(0, 403)));
  write_file(dir / ("mirror" + cut_path), "cut");
  // Only regular files, reached without leaving the mirror, are served.
  ASSERT_EQ(symlink("../secret", (dir / "mirror/link-out").c_str()), 0);
  ASSERT_EQ(symlink((dir / "secret").c_str(), (dir / "mirror/abs-out").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "mirror/dir-out").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "mirror/zero").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "mirror/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("fifo", (dir / "mirror/fifo-link").c_str()), 0);
  ASSERT_EQ(symlink("a/b", (dir / "mirror/link-in").c_str()), 0);
  ASSERT_EQ(symlink("a", (dir / "mirror/dir-in").c_str()), 0);
  ASSERT_EQ(symlink((dir / "mirror/x").c_str(), (dir / "mirror/abs-in").c_str()), 0);
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  std::string base = dir / "mirror";
  auto not_found = [&](const std::string& path) {
    return "minihttp():\"" + base + path + "\" not found.";
  };
  // A NUL would end the path early, where the checks no longer see the rest.
  static const char kWithNul[] = "GET /x\0/../../secret HTTP/1.0\r\n\r\n";
  struct Case {
    std::string request;
    std::string file;    // served from the mirror; empty: no response
    std::string logged;  // a line the log must hold afterwards
  } cases[] = {
      {"GET /a/b.dat HTTP/1.0\r\nHost: h\r\n\r\n", "a/b.dat",
       "minihttp():\"" + base + "/a/b.dat\" assumed."},
      {"GET /a/b.dat HTTP/1.0\nHost: h\n\n", "a/b.dat", ""},
      {"get /a/b.dat HTTP/1.0\r\n\r\n", "a/b.dat", ""},
      {"gEt /a/b.dat\r\n\r\n", "a/b.dat", ""},
      {"GET x\r\n\r\n", "x", "minihttp():\"x\" requested."},
      {"GET /q?v=1%41 HTTP/1.0\r\n\r\n", "q?v=1%41", ""},
      {"GET /a/../b HTTP/1.0\r\n\r\n", "a/b", ""},
      {"GET /a/./b HTTP/1.0\r\n\r\n", "a/b", ""},
      {"GET //a\\b HTTP/1.0\r\n\r\n", "a/b", ""},
      {"GET /empty HTTP/1.0\r\n\r\n", "empty", "minihttp(): read() == 0."},
      {"GET " + cut_path.substr(0, 250) + "\r" + cut_path.substr(250), cut_path.substr(1), ""},
      {"POST /a/b.dat HTTP/1.0\r\n\r\n", "", ""},
      {"GET\t/a/b.dat HTTP/1.0\r\n\r\n", "", ""},
      {"GET\r\n\r\n", "", ""},
      {"GET /a/b.dat HTTP/1.0\r\n", "", ""},
      {"GET \r\n\r\n", "", "minihttp():\"" + base + "/\" not found."},
      {"GET /missing HTTP/1.0\r\n\r\n", "", "minihttp():\"" + base + "/missing\" not found."},
      {"GET /../secret HTTP/1.0\r\n\r\n", "", "minihttp():\"" + base + "/secret\" not found."},
      {"GET ../secret HTTP/1.0\r\n\r\n", "", "minihttp():\"" + base + "/../secret\" not found."},
      {"GET /..\\secret HTTP/1.0\r\n\r\n", "", ""},
      {"GET \\..\\secret HTTP/1.0\r\n\r\n", "", ""},
      {"GET /a/..\\..\\secret HTTP/1.0\r\n\r\n", "", ""},
      {"GET /a/.. HTTP/1.0\r\n\r\n", "", "minihttp():\"" + base + "/a/..\" not found."},
      {std::string(kWithNul, sizeof kWithNul - 1), "", ""},
      {"GET /link-in HTTP/1.0\r\n\r\n", "a/b", ""},
      {"GET /dir-in/b HTTP/1.0\r\n\r\n", "a/b", ""},
      {"GET /link-out HTTP/1.0\r\n\r\n", "", not_found("/link-out")},
      {"GET /abs-out HTTP/1.0\r\n\r\n", "", not_found("/abs-out")},
      {"GET /dir-out/file HTTP/1.0\r\n\r\n", "", not_found("/dir-out/file")},
      {"GET /zero HTTP/1.0\r\n\r\n", "", not_found("/zero")},
      {"GET /fifo HTTP/1.0\r\n\r\n", "", not_found("/fifo")},
      {"GET /fifo-link HTTP/1.0\r\n\r\n", "", not_found("/fifo-link")},
      // An absolute link is not followed even when it points inside.
      {"GET /abs-in HTTP/1.0\r\n\r\n", "", not_found("/abs-in")},
      {"GET /a HTTP/1.0\r\n\r\n", "", not_found("/a")},
      // Carriage returns up to the raw bound are dropped; past it, closed.
      {"GET /x" + std::string(3000, '\r') + "\r\n\r\n", "x", ""},
      {"GET /x" + std::string(kRequestRawMax, '\r') + "\r\n\r\n", "", ""},
      // Control bytes never reach the log raw, and no log line is forged.
      {"GET /x\x1b[2J\x07 HTTP/1.0\r\n========= vestrel ended =========\r\n\r\n", "",
       not_found("/x\\x1B[2J\\x07")},
      {"GET /x\nA\r\n\r\n", "x", "minihttp(): requset:\"GET /x\\nA\\n\""},
      // Credentials in a URL (a client that takes the server for a proxy).
      {"GET http://reader:s3cr3t@proxy/x HTTP/1.0\r\n\r\n", "",
       "minihttp():\"http://***@proxy/x\" requested."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    std::string expected =
        c.file.empty() ? "" : minihttp_response(read_file(dir / ("mirror/" + c.file)));
    EXPECT_EQ(http_exchange(server.port(), c.request), expected);
    if (!c.logged.empty()) {
      EXPECT_NE(server.log().find(c.logged), std::string::npos) << c.logged;
    }
  }
  // HEAD gets GET's header and no body.
  std::string whole = minihttp_response(read_file(dir / "mirror/a/b.dat"));
  EXPECT_EQ(http_exchange(server.port(), "HEAD /a/b.dat HTTP/1.0\r\n\r\n"),
            whole.substr(0, whole.size() - 5000));
  std::string small = minihttp_response("a-b");
  EXPECT_EQ(http_exchange(server.port(), "hEaD /a/b\r\n\r\n"), small.substr(0, small.size() - 3));
  EXPECT_NE(server.log().find("minihttp(): requset:\"HEAD /a/b.dat HTTP/1.0\\n\""),
            std::string::npos);
  // Every client has seen its connection closed, which comes after the
  // count is restored.
  EXPECT_EQ(ClientIsDownloading.load(), 0u);
  EXPECT_TRUE(
      server.wait_for_log("minihttp_session(): ended.", static_cast<int>(std::size(cases)) + 2));
  std::string log = server.log();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_NE(log.find(not_found("/http:/***@proxy/x")), std::string::npos);
  for (const std::string& line : split_lines(log)) {
    EXPECT_EQ(line.find_first_of(std::string("\n\x1b\x07", 3)), std::string::npos) << line;
    EXPECT_NE(line.substr(20), "========= vestrel ended =========");
  }
}

// Another vestrel asks for a file the way it asks any upstream, its name
// percent-encoded: the file it means is served. A file named as sent wins,
// and the decoded name meets every check the name as sent does, and one
// more: what an escape hides is never a separator, a NUL or a step up.
TEST_F(Served, EscapedPathsFindTheFileTheClientMeans) {
  make_dir(dir / "mirror/ch");
  write_file(dir / "mirror/ch/a b.bin", "spaced");
  write_file(dir / "mirror/a%20b", "literal");
  write_file(dir / "mirror/a b", "decoded");
  write_file(dir / "mirror/50%.bin", "fifty");
  ASSERT_EQ(symlink("../secret", (dir / "mirror/link out").c_str()), 0);
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  std::string base = dir / "mirror";
  struct Case {
    std::string path;
    std::string file;  // served from the mirror; empty: no response
  } cases[] = {
      {"/ch/a%20b.bin", "ch/a b.bin"},
      {"/ch%2Fa%20b.bin", ""},
      {"/a%20b", "a%20b"},
      {"/a%2520b", "a%20b"},  // decoded once only
      {"/50%25.bin", "50%.bin"},
      {"/%61/b", "a/b"},
      {"/%61/%2e%2e/b", ""},    // cleaned as sent it is /a/b
      {"/a%2Fb", ""},           // a/b exists
      {"/a%5cb", ""},           // and a\b would name it too
      {"/x%00", ""},            // x exists
      {"/x%00.bin", ""},
      {"/%2e%2e/secret", ""},
      {"/link%20out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string expected =
        c.file.empty() ? "" : minihttp_response(read_file(dir / ("mirror/" + c.file)));
    EXPECT_EQ(http_exchange(server.port(), "GET " + c.path + " HTTP/1.0\r\n\r\n"), expected);
  }
  EXPECT_TRUE(server.wait_for_log("minihttp_session(): ended.", static_cast<int>(std::size(cases))));
  std::string log = server.log();
  // Both names are shown at level 1; the one line at level 0 shows it as sent.
  EXPECT_EQ(count_of(log, "minihttp():\"" + base + "/ch/a b.bin\" assumed."), 1);
  EXPECT_EQ(count_of(log, "minihttp():\"" + base + "/%61/%2e%2e/b\" not found."), 1);
  EXPECT_EQ(count_of(log, "minihttp():\"" + base + "/link%20out\" not found."), 1);
  EXPECT_EQ(count_of(log, " not found."), 8);
  EXPECT_EQ(ClientIsDownloading.load(), 0u);
}

TEST_F(Served, RequestPastTheBoundGetsTheWholeFile) {
  // The client sends more than is read and reads the answer slowly: the
  // unread rest must not reset the connection and cut the file short.
  std::string big;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) big += static_cast<char>('a' + i % 23);
  write_file(dir / "mirror/big", big);
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  int fd = connect_from(server.port());
  ASSERT_GE(fd, 0);
  std::string request = "GET /big HTTP/1.0\nUser-Agent: " + std::string(600, 'u') + "\n\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Let the server queue what the socket buffers take before reading.
  server.wait_for_log("minihttp(): read() == 0.", 1, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string got = read_all(fd);
  close(fd);
  EXPECT_EQ(got.size(), minihttp_response(big).size());
  EXPECT_TRUE(got == minihttp_response(big));
  EXPECT_TRUE(server.wait_for_log("minihttp_session(): ended."));
}

TEST_F(Served, AdmissionFollowsTheAllowedSubnetPerConnection) {
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  struct Case {
    const char* net;
    const char* mask;
    const char* client;
    bool admitted;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", "127.0.0.1", true},
      {"0.0.0.0", "0.0.0.0", "127.3.4.5", true},
      {"127.0.1.0", "255.255.255.0", "127.0.1.77", true},
      {"127.0.1.0", "255.255.255.0", "127.0.2.1", false},
      {"127.0.1.5", "255.255.255.0", "127.0.1.5", false},
      {"127.0.0.2", "255.255.255.255", "127.0.0.2", true},
      {"127.0.0.2", "255.255.255.255", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.net) + "/" + c.mask + " from " + c.client);
    config_set_allowed_subnet({inet_addr(c.net), inet_addr(c.mask)});
    std::string got = http_exchange(server.port(), "GET /x HTTP/1.0\r\n\r\n", c.client);
    EXPECT_EQ(got, c.admitted ? minihttp_response("x file") : "");
    std::string line =
        std::string("minihttp(): ") + c.client + (c.admitted ? " connected." : " dropped.");
    // A dropped client may see its connection closed before the line is written.
    EXPECT_TRUE(server.wait_for_log(line)) << line;
  }
  // Further refusals from a known address write nothing for a minute;
  // one admitted client after them shows that the listener is past them.
  for (int i = 0; i < 20; ++i) http_exchange(server.port(), "GET /x\n\n", "127.0.2.1");
  EXPECT_EQ(http_exchange(server.port(), "GET /x\n\n", "127.0.0.2"), minihttp_response("x file"));
  EXPECT_TRUE(server.wait_for_log("minihttp(): 127.0.0.2 connected.", 2));
  EXPECT_EQ(count_of(server.log(), "127.0.2.1 dropped"), 1);
  config_set_allowed_subnet({0, 0});
}

// What a client sends takes a bounded share of each line: a request of
// 510 bytes that each escape to four characters costs about 1 KiB of log
// at loglevel=1 and a quarter of that at loglevel=0, where it would cost
// four times as much uncut.
TEST(RequestLog, AHostileRequestCostsABoundedShareOfTheLog) {
  const std::string kRequests[] = {
      "GET /" + std::string(kRequestMax - 5, '\x01'),
      "GET /" + std::string(kRequestMax - 5, '\x1b') + "\n\n",
      "GET /" + std::string(200, 'a') + " " + std::string(kRequestMax - 206, '\x7f'),
      // 8-bit CSI and OSC, raw and as UTF-8.
      "GET /" + std::string(100, '\x9b') + std::string(100, '\x9d') + "\xc2\x9b\xc2\x9d\n\n",
  };
  constexpr int kRounds = 10;
  // loglevel=1, the default, last: a key left out keeps its value.
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    TempDir dir;
    LanServer server(dir.path(), "loglevel=" + std::to_string(level) + "\n");
    ASSERT_TRUE(server.ready());
    size_t before = server.log().size();
    const std::string done = level == 1 ? "minihttp_session(): ended." : "not found.";
    int sent = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (const std::string& request : kRequests) {
        EXPECT_EQ(http_exchange(server.port(), request), "");
        ASSERT_TRUE(server.wait_for_log(done, ++sent));
      }
    }
    std::string log = server.log();
    double per_request = static_cast<double>(log.size() - before) / sent;
    size_t base = (dir / "mirror").size();
    // Each line that shows the joined path shows the base path whole too.
    double bound = level == 1 ? 1024 + 2 * base : 256 + base;
    EXPECT_LE(per_request, bound) << log.substr(before, 3000);
    std::cout << "loglevel=" << level << ": " << per_request << " bytes of log per request, base "
              << base << " characters\n";
    EXPECT_NE(log.find(std::string(kCutMark) + "\" not found."), std::string::npos);
    EXPECT_EQ(log.find_first_of("\x9b\x9d"), std::string::npos) << "a C1 control reached the log";
  }
}

// The refusal table lives as long as the process: empties it of what
// earlier tests in this process left, writing their last lines into
// their own logs, before this test's log is started.
void forget_earlier_refusals() {
  const long long kLater = 1LL << 50;  // past any reading of the monotonic clock
  flush_refusals(kLater);
  flush_refusals(kLater + 2 * 60 * 1000);
}

TEST(RefusalLog, OneLineForTheFirstThenOneSummaryAMinutePerAddress) {
  TempDir dir;
  forget_earlier_refusals();
  log_start(dir.path().c_str());
  const uint32_t a = inet_addr("10.0.0.1");
  const uint32_t b = inet_addr("10.0.0.2");
  const long long kMinute = 60 * 1000;
  note_refusal(a, 0);
  for (int i = 1; i <= 100; ++i) note_refusal(a, i * 100);
  note_refusal(b, 10000);
  note_refusal(a, kMinute - 1);
  note_refusal(a, kMinute);  // a's minute is over: 101 refusals summed up
  flush_refusals(kMinute + 5000);
  flush_refusals(2 * kMinute + 10);  // a: the one counted at kMinute; b is forgotten
  note_refusal(b, 2 * kMinute + 20);
  flush_refusals(10 * kMinute);  // a quiet minute: forgotten, no line
  note_refusal(a, 10 * kMinute + 1);
  // More addresses than are remembered: those beyond share one line.
  note_refusal(a, 10 * kMinute + 2);
  for (uint32_t i = 0; i < 300; ++i) note_refusal(htonl(0x0B000000 + i), 10 * kMinute + 3);
  flush_refusals(11 * kMinute + 3);
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(read_file(dir / "vestrel.log")))
    if (line.find("11.0.") == std::string::npos) lines.push_back(line.substr(20));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "minihttp(): 10.0.0.1 dropped.",
                       "minihttp(): 10.0.0.2 dropped.",
                       "minihttp(): 10.0.0.1 dropped 101 more times.",
                       "minihttp(): 10.0.0.1 dropped 1 more times.",
                       "minihttp(): 10.0.0.2 dropped.",
                       "minihttp(): 10.0.0.1 dropped.",
                       "minihttp(): 10.0.0.1 dropped 1 more times.",
                       "minihttp(): 45 more connections from other addresses dropped.",
                   }));
}

// 257 addresses taking turns, four times each within a minute: each of
// the 256 remembered gets its first line and one summary, the one beyond
// them shares a line with any others; no refusal is written alone after
// its first.
TEST(RefusalLog, AddressesTakingTurnsBeyondTheTableAreSummedUp) {
  TempDir dir;
  forget_earlier_refusals();
  log_start(dir.path().c_str());
  const long long kStart = 100 * 60 * 1000;
  for (int turn = 0; turn < 4; ++turn) {
    for (uint32_t i = 0; i < 257; ++i) note_refusal(htonl(0x0C000000 + i), kStart + turn * 1000);
  }
  flush_refusals(kStart + 61 * 1000);
  std::string log = read_file(dir / "vestrel.log");
  EXPECT_EQ(split_lines(log).size(), 2u * 256 + 1);
  EXPECT_EQ(count_of(log, " dropped.\r\n") - count_of(log, "addresses dropped.\r\n"), 256);
  EXPECT_EQ(count_of(log, " dropped 3 more times.\r\n"), 256);
  EXPECT_EQ(count_of(log, "minihttp(): 4 more connections from other addresses dropped."), 1);
}

TEST(Listener, BindFailureEndsTheListener) {
  sockaddr_in address{};
  int taken = unaccepted_listener(1, &address);
  ASSERT_GE(taken, 0);
  // A port in use, and ports whose low 16 bits are zero, which would bind
  // a port of the kernel's choosing.
  for (int port : {static_cast<int>(ntohs(address.sin_port)), 65536, 0, 3 * 65536}) {
    SCOPED_TRACE(port);
    TempDir dir;
    write_file(dir / "vestrel.conf",
               minimal_config(dir.path(), "listenport=" + std::to_string(port) + "\n"));
    use_exe_dir(dir.path());
    log_start(dir.path().c_str());
    ASSERT_EQ(config_load(), 0);
    EXPECT_EQ(minihttp(nullptr), nullptr);
    std::vector<std::string> lines = split_lines(read_file(dir / "vestrel.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(20), "minihttp(): started.");
    EXPECT_EQ(lines[1].substr(20), "minihttp(): bind() failed. Invalid config?");
    EXPECT_EQ(lines[2].substr(20), "minihttp(): ended.");
    EXPECT_EQ(listen_socket.load(), -1);
  }
  close(taken);
}

TEST_F(Served, MainTakingTheSocketRefusesClientsAndEndsTheListenersWait) {
  LanServer server(dir.path());
  ASSERT_TRUE(server.ready());
  int port = server.port();
  // main at shutdown, with the listener waiting for a client.
  stop_state.store(kStopRequested);
  listen_socket_close();
  EXPECT_EQ(connect_from(port), -1);
  // No further client is needed for the listener to see the stop.
  EXPECT_TRUE(server.wait_for_log("minihttp(): ended."));
  // The socket's number is free again; a second close would hit this file.
  int reused = open("/dev/null", O_RDONLY);
  listen_socket_close();
  server.stop();
  EXPECT_EQ(fcntl(reused, F_GETFD), 0) << "fd " << reused << " was closed behind our back";
  close(reused);
}

}  // namespace
