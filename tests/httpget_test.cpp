// The HTTP download client against a scripted upstream on 127.0.0.1: the
// exact request bytes, every way an answer can be refused, what stays at
// the temporary path, and what is logged. The proxy's cases are in
// httpget_proxy_test.cpp, the header's parts in httpget_parts_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/stop.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "mirror/httpget.h"
#include "support/httpget_case.h"
#include "support/rar_fixtures.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace fs = std::filesystem;

TEST_F(HttpGet, DirectDownloadSendsTheExactRequestAndLogsEveryStep) {
  config.keepalive = 0;  // the exact bytes of one connection per file
  upstream.on("/daily/update.ver", Reply::ok(kBody));
  ASSERT_EQ(httpget("daily", "update.ver", 0), 0);
  EXPECT_EQ(read_file(temp + "/update.ver"), kBody);

  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The Host header names the host without its port.
  EXPECT_EQ(requests[0], direct_request("/daily/update.ver", "127.0.0.1", "vestrel-test/1.0"));

  std::string text = log();
  std::string port = std::to_string(upstream.port());
  std::vector<std::string> in_order = {
      "httpget(): [127.0.0.1:" + port + "/daily/update.ver]\r\n",
      "httpget(): connect ok.\r\n",
      "httpget(): storing to " + temp + "/update.ver.\r\n",
      "httpget(): request:[" + escaped(requests[0]) + "]\r\n",
      "httpget(): send ok\r\n",
      "httpget(): header:[HTTP/1.1 200 OK\\nContent-Length: " + std::to_string(strlen(kBody)) +
          "\\n]\r\n",
      "length=" + std::to_string(strlen(kBody)) + "\r\n",
      url("/daily/update.ver") + " downloaded (" + std::to_string(strlen(kBody)) + ").\r\n",
  };
  size_t at = 0;
  for (const std::string& line : in_order) {
    size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nlog:\n" << text;
    if (found != std::string::npos) at = found + line.size();
  }
}

TEST_F(HttpGet, UrlIsFormedWithSlashesFolded) {
  struct Case {
    std::string server_tail;  // after http://127.0.0.1:{port}
    std::string channel, name, path;
  } cases[] = {
      {"", "daily", "update.ver", "/daily/update.ver"},
      {"/", "daily", "update.ver", "/daily/update.ver"},
      {"//base///", "daily", "sub//engine.nup", "/base/daily/sub/engine.nup"},
      {"/base", "daily", "/shared/x.bin", "/base/shared/x.bin"},
      {"/", "", "update.ver", "/update.ver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_tail + " " + c.channel + " " + c.name);
    log_close();
    fs::remove(dir / "vestrel.log");
    set(config.startup_server, upstream.url() + c.server_tail);
    upstream.on(c.path, Reply::ok(c.path));
    EXPECT_EQ(httpget(c.channel.c_str(), c.name.c_str(), 0), 0);
    EXPECT_EQ(request_path(upstream.requests().back()), c.path);
    EXPECT_EQ(read_file(temp + "/" + base_name(c.name.c_str())), c.path);
    EXPECT_EQ(count_of(log(), url(c.path) + " downloaded"), 1) << "URL as logged";
  }
}

TEST_F(HttpGet, HostNameIsResolved) {
  config.keepalive = 0;  // the exact bytes of one connection per file
  set(config.startup_server, "http://localhost:" + std::to_string(upstream.port()));
  upstream.on("/daily/update.ver", Reply::ok(kBody));
  EXPECT_EQ(httpget("daily", "update.ver", 0), 0);
  EXPECT_EQ(upstream.requests().at(0),
            direct_request("/daily/update.ver", "localhost", "vestrel-test/1.0"));
}

TEST_F(HttpGet, CredentialsGoAsBase64AndNeverReachTheLog) {
  config.keepalive = 0;  // the exact bytes of one connection per file
  struct Case {
    std::string user, password, base64;
  } cases[] = {
      {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"u", "", "dTo="},  // empty password: the user name and ":"
      {"mirror", "s3cr3t!", "bWlycm9yOnMzY3IzdCE="},
  };
  upstream.on("/daily/update.ver", Reply::ok(kBody));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    set(config.user, c.user);
    set(config.password, c.password);
    ASSERT_EQ(httpget("daily", "update.ver", 0), 0);
    std::string auth = "Authorization: Basic " + c.base64 + "\r\n";
    EXPECT_EQ(upstream.requests().back(),
              direct_request("/daily/update.ver", "127.0.0.1", "vestrel-test/1.0", auth));
    std::string masked = "Authorization: Basic " + std::string(c.base64.size(), '*') + "\r\n";
    EXPECT_EQ(count_of(log(), escaped(masked)), 1);
  }
  std::string text = log();
  EXPECT_EQ(text.find("open sesame"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  for (const Case& c : cases) EXPECT_EQ(text.find(c.base64), std::string::npos) << c.base64;
}

TEST_F(HttpGet, EmptyUserSendsNoAuthorizationWhateverThePassword) {
  config.keepalive = 0;  // the exact bytes of one connection per file
  set(config.password, "unused");
  upstream.on("/daily/update.ver", Reply::ok(kBody));
  ASSERT_EQ(httpget("daily", "update.ver", 0), 0);
  std::string request = upstream.requests().at(0);
  EXPECT_TRUE(request.ends_with("Connection: close\r\n\r\n")) << request;
  EXPECT_EQ(request.find("Authorization"), std::string::npos);
}

TEST_F(HttpGet, CredentialsThatWouldOnlyFitCutAreRefused) {
  // 363 bytes encode to 484 characters: the Authorization line takes 507,
  // which leaves the request no room (it is refused, not sent cut). 364
  // bytes would need 511, one more than the line holds.
  upstream.on("/daily/update.ver", Reply::ok(kBody));
  set(config.user, "u");
  set(config.password, std::string(361, 'p'));
  EXPECT_EQ(httpget("daily", "update.ver", 0), 1) << "363 bytes of credentials";
  EXPECT_EQ(count_of(log(), "httpget(): request over 510 characters.\r\n"), 1);

  set(config.password, std::string(362, 'p'));
  write_file(temp + "/update.ver", "older download");
  EXPECT_EQ(httpget("daily", "update.ver", 0), 1) << "364 bytes of credentials";
  EXPECT_EQ(count_of(log(), "httpget(): credentials too long.\r\n"), 1);
  EXPECT_EQ(failures("/daily/update.ver"), 2);
  // The refused downloads connected and closed without a byte. The upstream
  // takes that connection in its own time: wait for it, and stop the
  // upstream so that every connection has been read to its end.
  ASSERT_TRUE(testing_support::wait_until(5, [&] { return upstream.connections() == 2; }));
  upstream.stop();
  EXPECT_EQ(upstream.requests().at(0), "") << "nothing was sent";
  EXPECT_EQ(upstream.requests().at(1), "") << "nothing was sent";
  EXPECT_FALSE(file_exists(temp + "/update.ver"));
}

// Cut, a request would name another file or never end its header.
TEST_F(HttpGet, RequestOverItsBoundIsRefusedNotCut) {
  config.keepalive = 0;  // the exact bytes of one connection per file
  upstream.on("/daily/update.ver", Reply::ok(kBody));
  // The direct request without its User-Agent value takes 120 characters
  // here: 390 of them make it 510 exactly.
  set(config.user_agent, std::string(390, 'a'));
  EXPECT_EQ(httpget("daily", "update.ver", 0), 0);
  EXPECT_EQ(upstream.requests().at(0).size(), kHttpTextMax);

  set(config.user_agent, std::string(391, 'a'));
  EXPECT_EQ(httpget("daily", "update.ver", 0), 1);
  EXPECT_EQ(count_of(log(), "httpget(): request over 510 characters.\r\n"), 1) << log();
  EXPECT_EQ(failures("/daily/update.ver"), 1);
  ASSERT_TRUE(testing_support::wait_until(5, [&] { return upstream.connections() == 2; }));
  upstream.stop();
  EXPECT_EQ(upstream.requests().at(1), "") << "nothing was sent";
}

TEST_F(HttpGet, AnswersAreAcceptedOrRefusedByTheirHeader) {
  struct Case {
    const char* what;
    Reply reply;
    int result;
    std::string stored;  // the file after success
  };
  // Status and length lines take 34 characters, "X-Pad: " and its LF 8.
  std::string pad_whole(kHeaderMax - 42, 'x');
  // A content network's header: many lines, each ending in CR LF, whose
  // CR bytes do not count; stored, it is kHeaderMax characters.
  std::string cdn = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";
  for (size_t stored = 34; stored < kHeaderMax;) {
    size_t value = std::min<size_t>(kHeaderMax - stored - 13, 120);  // "Set-Cookie: " and LF
    cdn += "Set-Cookie: " + std::string(value, 'c') + "\r\n";
    stored += value + 13;
  }
  const Case cases[] = {
      {"CR LF", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), 0, "hello"},
      {"LF alone", Reply::raw("HTTP/1.1 200 OK\nContent-Length: 5\n\nhello"), 0, "hello"},
      {"lower-case http/", Reply::raw("http/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"), 0,
       "hello"},
      {"bytes past the length are dropped",
       Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello"), 0, "hel"},
      {"bytes past the length in a later piece are dropped",
       [] {
         Reply r = Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
         r.filler = std::string(300, 'b');
         r.filler_limit = 1200;
         return r;
       }(),
       0, std::string(1000, 'b')},
      {"length only inside another header",
       Reply::raw("HTTP/1.1 200 OK\r\nX-Old-Content-Length: 5\r\n\r\nhello"), 1, ""},
      {"header of 8192 characters",
       Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Pad: " + pad_whole + "\r\n\r\nhello"),
       0, "hello"},
      {"content network's header of 8192 characters in CR LF lines",
       Reply::raw(cdn + "\r\nhello"), 0, "hello"},
      {"header of 8193 characters",
       Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Pad: " + pad_whole + "y\r\n\r\nhello"),
       1, ""},
      {"no Content-Length (chunked)",
       Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
       1, ""},
      {"lower-case name", Reply::raw("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello"), 0,
       "hello"},
      {"space before the colon", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello"),
       1, ""},
      {"length 0", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), 1, ""},
      {"length without digits", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\nhello"),
       1, ""},
      {"negative length, then close",
       Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello"), 1, ""},
      {"4 GB announced, then close",
       Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nhello"), 1, ""},
      {"body shorter than announced",
       Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello"), 1, ""},
      {"not HTTP", Reply::raw("SSH-2.0-OpenSSH_9.2\r\n\r\n"), 1, ""},
      {"garbage bytes", Reply::raw(std::string("\x00\xff\x13\n\n", 5)), 1, ""},
      {"close before any byte", Reply::raw(""), 1, ""},
      {"close inside the header", Reply::raw("HTTP/1.1 200 OK\r\nContent-Le"), 1, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "f" + std::to_string(++n) + ".bin";
    write_file(temp + "/" + name, "older download");
    upstream.on("/daily/" + name, c.reply);
    EXPECT_EQ(httpget("daily", name.c_str(), 0), c.result);
    if (c.result == 0) {
      EXPECT_EQ(read_file(temp + "/" + name), c.stored);
    } else {
      EXPECT_FALSE(file_exists(temp + "/" + name)) << "a failed download leaves no file";
      EXPECT_EQ(failures("/daily/" + name), 1);
    }
  }
}

TEST_F(HttpGet, EndlessHeaderFailsAtItsBound) {
  Reply endless = Reply::raw("HTTP/1.1 200 OK\r\n");
  endless.filler = "X-More: yes\r\n";
  upstream.on("/daily/update.ver", endless);
  EXPECT_EQ(httpget("daily", "update.ver", 0), 1);
  EXPECT_EQ(failures("/daily/update.ver"), 1);
}

TEST_F(HttpGet, OtherStatusIsLoggedWithItsFirstLine) {
  upstream.on("/daily/a.bin", Reply::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  std::string long_line = "HTTP/1.1 503 " + std::string(200, 'z');
  upstream.on("/daily/b.bin", Reply::raw(long_line + "\r\nContent-Length: 1\r\n\r\nx"));
  EXPECT_EQ(httpget("daily", "a.bin", 0), 1);
  EXPECT_EQ(httpget("daily", "b.bin", 0), 1);
  std::string text = log();
  EXPECT_EQ(count_of(text, "httpget(" + url("/daily/a.bin") + "): HTTP/1.1 404 Not Found\r\n"), 1);
  EXPECT_EQ(count_of(text, "httpget(" + url("/daily/b.bin") + "): " + long_line.substr(0, 119) +
                               "\r\n"),
            1);
  EXPECT_EQ(failures("/daily/a.bin"), 1);
  EXPECT_EQ(failures("/daily/b.bin"), 1);
}

TEST_F(HttpGet, ControlBytesFromTheUpstreamAreLoggedEscaped) {
  upstream.on("/daily/c.bin", Reply::raw("HTTP/1.1 403 \x1b[31mNo\x07\r\nX: y\n"
                                         "========= vestrel ended =========\r\n\r\n"));
  EXPECT_EQ(httpget("daily", "c.bin", 0), 1);
  std::string text = log();
  EXPECT_EQ(count_of(text, "httpget(" + url("/daily/c.bin") + "): HTTP/1.1 403 \\x1B[31mNo\\x07\r\n"),
            1);
  EXPECT_EQ(count_of(text, "X: y\\n========= vestrel ended =========\\n]\r\n"), 1);
  for (const std::string& line : split_lines(text))
    EXPECT_EQ(line.find_first_of(std::string("\n\x1b\x07", 3)), std::string::npos) << line;
}

TEST_F(HttpGet, EveryWaitIsBoundedByHttptimeout) {
  struct Case {
    const char* what;
    int timeout;
    Reply reply;
  };
  Reply late = Reply::ok_after(1, kBody);
  Reply stalled_body = Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  stalled_body.hold_s = 60;
  Reply stalled_header = Reply::raw("HTTP/1.1 200 OK\r\nContent-Len");
  stalled_header.hold_s = 60;
  const Case cases[] = {
      {"0 fails data not yet arrived", 0, late},
      {"negative fails every wait", -1, Reply::ok(kBody)},
      {"stalled body", 1, stalled_body},
      {"stalled header", 1, stalled_header},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "t" + std::to_string(++n) + ".bin";
    upstream.on("/daily/" + name, c.reply);
    config.httptimeout = c.timeout;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(httpget("daily", name.c_str(), 0), 1);
    // Far below the 60 s the server holds the connection: the wait gave up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(file_exists(temp + "/" + name));
    EXPECT_EQ(failures("/daily/" + name), 1);
  }
}

TEST_F(HttpGet, RefusedSchemeTouchesNothingButDirectories) {
  for (std::string server : {"HTTP://127.0.0.1:" + std::to_string(upstream.port()),
                             std::string("ftp://127.0.0.1")}) {
    SCOPED_TRACE(server);
    set(config.startup_server, server);
    make_dir(temp);
    write_file(temp + "/update.ver", "older download");
    EXPECT_EQ(httpget("daily", "update.ver", 0), 1);
    EXPECT_EQ(count_of(log(), "httpget(" + server + "/daily/update.ver) failed.\r\n"), 1);
    EXPECT_EQ(read_file(temp + "/update.ver"), "older download");
  }
  // Backslashes of a name are directory levels below temppath, made
  // before the scheme is looked at.
  EXPECT_EQ(httpget("daily", "a\\b\\x.bin", 0), 1);
  EXPECT_TRUE(fs::is_directory(temp + "/a/b"));
  EXPECT_EQ(upstream.connections(), 0);
}

TEST_F(HttpGet, NameWithTwoDotComponentIsRefusedBeforeAnythingIsCreated) {
  for (const char* name : {"../x.bin", "sub/../x.bin", "..\\x.bin", "/shared/..", ".."}) {
    EXPECT_EQ(httpget("daily", name, 0), 1) << name;
  }
  EXPECT_EQ(count_of(log(), " failed.\r\n"), 5);
  EXPECT_FALSE(file_exists(temp));
  EXPECT_EQ(upstream.connections(), 0);
  EXPECT_EQ(httpget("daily", "..x/a..b", 0), 1) << "dots within names are fine (404 here)";
  EXPECT_EQ(upstream.connections(), 1);
}

TEST_F(HttpGet, FailedConnectionRemovesAnOlderDownload) {
  make_dir(temp);
  write_file(temp + "/update.ver", "older download");
  set(config.startup_server, "http://127.0.0.1:" + std::to_string(testing_support::free_port()));
  EXPECT_EQ(httpget("daily", "update.ver", 0), 1);
  EXPECT_FALSE(file_exists(temp + "/update.ver"));
  std::string text = log();
  EXPECT_EQ(count_of(text, "connect ok"), 0);
  EXPECT_EQ(count_of(text, " failed.\r\n"), 1) << text;
}

TEST_F(HttpGet, WhatAnArchiveLeftAtTheTemporaryPathIsCleared) {
  upstream.on("/daily/update.ver", Reply::ok(kBody));
  upstream.on("/daily/a\\b.bin", Reply::ok(kBody));
  std::string outside = dir / "outside.txt";
  struct Case {
    const char* what;
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"a directory with files", "update.ver",
       [&] {
         make_dir(temp + "/update.ver/sub");
         write_file(temp + "/update.ver/sub/x", "x");
       }},
      {"a link, not followed", "update.ver", [&] { fs::create_symlink(outside, temp + "/update.ver"); }},
      {"a file where a directory goes", "a\\b.bin", [&] { write_file(temp + "/a", "in the way"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(temp);
    make_dir(temp);
    write_file(outside, "untouched");
    c.leave();
    ASSERT_EQ(httpget("daily", c.name, 0), 0) << log();
    std::string stored = temp + "/" + std::string(c.name == std::string("update.ver") ? "update.ver" : "a/b.bin");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stored)));
    EXPECT_EQ(read_file(stored), kBody);
    EXPECT_EQ(read_file(outside), "untouched");
    EXPECT_EQ(count_of(log(), "httpget(): cleared the way to " + stored + ".\r\n"), 1) << log();
    log_close();
    fs::remove(dir / "vestrel.log");
  }
}

// A name that ends in "/" has an empty base name: its temporary path is
// temppath itself, which is never cleared away, whatever it holds.
TEST_F(HttpGet, NameEndingInSlashLeavesTheTemporaryDirectoryAlone) {
  upstream.on("/daily/dir/", Reply::ok(kBody));
  for (const char* name : {"dir/", "dir\\"}) {
    SCOPED_TRACE(name);
    make_dir(temp + "/kept");
    write_file(temp + "/kept/x", "x");
    write_file(temp + "/update.ver", "older download");
    struct stat before{};
    ASSERT_EQ(stat(temp.c_str(), &before), 0);
    EXPECT_EQ(httpget("daily", name, 0), 1);
    struct stat after{};
    ASSERT_EQ(stat(temp.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(temp + "/kept/x"), "x");
    EXPECT_EQ(read_file(temp + "/update.ver"), "older download");
    EXPECT_EQ(count_of(log(), "cleared the way"), 0) << log();
  }
}

TEST_F(HttpGet, OutputFileThatCannotBeOpenedFails) {
  // temppath below a file: nothing under temppath itself is in the way.
  write_file(dir / "file", "not a directory");
  set(config.temppath, dir / "file/tmp");
  upstream.on("/daily/update.ver", Reply::ok(kBody));
  EXPECT_EQ(httpget("daily", "update.ver", 0), 1);
  std::string text = log();
  EXPECT_EQ(count_of(text, "httpget(): failed to open " + dir / "file/tmp/update.ver" +
                               " (Not a directory).\r\n"),
            1)
      << text;
  EXPECT_EQ(count_of(text, "cleared the way"), 0) << text;
  EXPECT_EQ(failures("/daily/update.ver"), 1);
  EXPECT_EQ(read_file(dir / "file"), "not a directory");
}

TEST_F(HttpGet, ConnectionAttemptIsBoundedByHttptimeout) {
  // A listener that never accepts, with its one-place queue taken: the
  // kernel drops further SYNs, so a connect would wait about two minutes.
  sockaddr_in address{};
  int listener = unaccepted_listener(0, &address);
  ASSERT_GE(listener, 0);
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {  // fill the queue, whatever its exact length
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
  }
  set(config.startup_server, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  make_dir(temp);
  write_file(temp + "/update.ver", "older download");
  config.httptimeout = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(httpget("daily", "update.ver", 0), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  std::string text = log();
  EXPECT_EQ(count_of(text, "connect ok"), 0) << text;
  EXPECT_EQ(count_of(text, "httpget(http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                               "/daily/update.ver) failed.\r\n"),
            1)
      << text;
  EXPECT_FALSE(file_exists(temp + "/update.ver")) << "as for a refused connection";
  for (int fd : queued) close(fd);
  close(listener);
}

TEST_F(HttpGet, OverlongUrlOrTemporaryPathIsRefusedNotCut) {
  std::string long_name(500, 'n');
  EXPECT_EQ(httpget("daily", long_name.c_str(), 0), 1);
  EXPECT_EQ(count_of(log(), "httpget(): URL too long: "), 1);

  set(config.temppath, dir.path() + "/" + std::string(480, 't'));
  EXPECT_EQ(httpget("daily", "a-name-of-forty-characters-in-all-x.bin", 0), 1);
  EXPECT_EQ(count_of(log(), "httpget(): path too long: "), 1);
  EXPECT_EQ(upstream.connections(), 0);
}

TEST_F(HttpGet, UnpackFlagHandsTheIndexToTheUnpacker) {
  std::string source = dir / "src";
  make_dir(source);
  write_file(source + "/update.ver", kBody);
  ASSERT_TRUE(testing_support::make_rar(source, "packed.rar", {"update.ver"}));
  std::string packed = read_file(source + "/packed.rar");
  upstream.on("/daily/update.ver", Reply::ok(packed));
  upstream.on("/empty/update.ver", Reply::ok("Rar!\x1a\x07 broken"));

  EXPECT_EQ(httpget("daily", "update.ver", 0), 0);
  EXPECT_EQ(read_file(temp + "/update.ver"), packed) << "without the flag nothing is unpacked";
  EXPECT_EQ(httpget("daily", "update.ver", 1), 0);
  EXPECT_EQ(read_file(temp + "/update.ver"), kBody);

  EXPECT_EQ(httpget("empty", "update.ver", 1), 1);
  std::string text = log();
  EXPECT_EQ(count_of(text, "unrarifneeded() failed.\r\n"), 1) << text;
  EXPECT_EQ(failures("/empty/update.ver"), 0) << "the unpacker's failure line ends the call";
}

// A listed size that the announced length contradicts: the body is never
// read (a gateway's 300 MB error page would be stored and fetched again on
// every pass), whatever the two numbers, beyond 4 GiB included.
TEST_F(HttpGet, AnnouncedLengthOtherThanTheListedSizeIsRefused) {
  struct Case {
    const char* what;
    std::string announced;
    int64_t listed;
    int result;
  } cases[] = {
      {"as listed", "5", 5, 0},
      {"no size listed", "5", kSizeUnknown, 0},
      {"far more", "300000000", 500, 1},
      {"fewer", "5", 500, 1},
      {"past 4 GiB, listed within it", "4294967301", 5, 1},
      {"within 4 GiB, listed past it", "5", 4294967301, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "s" + std::to_string(++n) + ".bin";
    Reply reply = Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: " + c.announced + "\r\n\r\nhello");
    reply.hold_s = c.result == 0 ? 0 : 60;  // the body's end never comes
    upstream.on("/daily/" + name, reply);
    write_file(temp + "/" + name, "older download");
    EXPECT_EQ(httpget("daily", name.c_str(), 0, c.listed), c.result);
    std::string mismatch = "httpget(" + url("/daily/" + name) + "): unexpected size (" +
                           c.announced + " announced, " + std::to_string(c.listed) +
                           " listed).\r\n";
    EXPECT_EQ(count_of(log(), mismatch), c.result) << log();
    EXPECT_EQ(failures("/daily/" + name), c.result);
    EXPECT_EQ(file_exists(temp + "/" + name), c.result == 0);
  }
}

// Each failure says why before "httpget(%s) failed.".
TEST_F(HttpGet, FailureNamesItsReason) {
  Reply stalled_header = Reply::raw("HTTP/1.1 200 OK\r\n");
  stalled_header.hold_s = 60;
  Reply stalled_body = Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  stalled_body.hold_s = 60;
  struct Case {
    const char* what;
    Reply reply;
    std::string reason;
  } cases[] = {
      {"closed early", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello"),
       "httpget(): connection closed after 5 of 100 bytes."},
      {"closed in the header", Reply::raw("HTTP/1.1 200 OK\r\nConte"),
       "httpget(): connection closed in the header."},
      {"header never ends", stalled_header, "httpget(): timed out waiting for the header."},
      {"body stalls", stalled_body, "httpget(): timed out waiting for the body."},
      {"header too long", Reply::raw("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n"),
       "httpget(): header over 8192 characters."},
      {"no length", Reply::raw("HTTP/1.1 200 OK\r\n\r\nhello"),
       "httpget(): no usable Content-Length."},
      {"negative length", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello"),
       "httpget(): no usable Content-Length."},
  };
  config.httptimeout = 1;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "r" + std::to_string(++n) + ".bin";
    upstream.on("/daily/" + name, c.reply);
    EXPECT_EQ(httpget("daily", name.c_str(), 0), 1);
    std::string text = log();
    std::string failed = "httpget(" + url("/daily/" + name) + ") failed.\r\n";
    size_t reason = text.rfind(c.reason + "\r\n");
    ASSERT_NE(reason, std::string::npos) << text;
    EXPECT_EQ(text.find(failed, reason), reason + c.reason.size() + 2 + 20) << text;
  }
  set(config.startup_server, "http://127.0.0.1:" + std::to_string(testing_support::free_port()));
  EXPECT_EQ(httpget("daily", "update.ver", 0), 1);
  EXPECT_EQ(count_of(log(), "httpget(): connect failed: Connection refused.\r\n"), 1) << log();
}

// A write that fails says why: here the process's file size limit, which
// stands in for a full disk (the log stays well below it).
TEST_F(HttpGet, FailedWriteNamesItsReason) {
  upstream.on("/daily/big.bin", Reply::ok(std::string(100 * 1024, 'b')));
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = 32 * 1024;
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  int result = httpget("daily", "big.bin", 0);
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(count_of(log(), "httpget(): writing " + temp + "/big.bin: File too large.\r\n"), 1)
      << log();
  EXPECT_EQ(failures("/daily/big.bin"), 1);
  EXPECT_FALSE(file_exists(temp + "/big.bin"));
}

// A header that trickles in keeps within one deadline for the whole
// header: a byte every 0.3 s would otherwise take 10 s here.
TEST_F(HttpGet, TricklingHeaderIsBoundedAsAWhole) {
  Reply trickle = Reply::raw("HTTP/1.1 200 OK\r\nX-Slow: 12345\r\nContent-Length: 2\r\n\r\nok");
  trickle.trickle_s = 0.2;
  upstream.on("/daily/update.ver", trickle);
  config.httptimeout = 2;
  EXPECT_EQ(httpget("daily", "update.ver", 0), 1);
  EXPECT_EQ(count_of(log(), "httpget(): timed out waiting for the header.\r\n"), 1) << log();
  EXPECT_EQ(failures("/daily/update.ver"), 1);
  EXPECT_FALSE(file_exists(temp + "/update.ver"));
}

// A body under the speed limit for a whole window is abandoned, though
// each byte comes well within httptimeout. The window is shortened here;
// the daemon's own figures are 1 KiB/s over 60 s.
TEST_F(HttpGet, BodyUnderTheSpeedLimitIsAbandoned) {
  Reply trickle = Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  trickle.filler = "x";
  trickle.filler_limit = 1000;
  upstream.on("/daily/fast.bin", trickle);
  std::string slow_header = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  Reply slow = Reply::raw(slow_header + std::string(100, 'y'));
  slow.trickle_from = slow_header.size();
  slow.trickle_s = 0.1;
  upstream.on("/daily/slow.bin", slow);
  speed_limit = {200, 1000};
  config.httptimeout = 5;
  EXPECT_EQ(httpget("daily", "fast.bin", 0), 0) << log();
  EXPECT_EQ(httpget("daily", "slow.bin", 0), 1);
  speed_limit = kSpeedLimit;
  EXPECT_EQ(count_of(log(), "httpget(): too slow: "), 1) << log();
  EXPECT_EQ(failures("/daily/slow.bin"), 1);
  EXPECT_FALSE(file_exists(temp + "/slow.bin"));
}

// A stop request ends a download wherever it waits, within about a
// quarter second: in the header, in the body, in the connection attempt.
TEST_F(HttpGet, StopRequestEndsTheDownloadAtEveryWait) {
  Reply body = Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  body.hold_s = 60;
  Reply header = Reply::raw("HTTP/1.1 200 OK\r\n");
  header.hold_s = 60;
  upstream.on("/daily/body.bin", body);
  upstream.on("/daily/header.bin", header);
  config.httptimeout = 60;
  for (const char* name : {"body.bin", "header.bin"}) {
    SCOPED_TRACE(name);
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop_state.store(kStopRequested);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(httpget("daily", name, 0), 1);
    // Far below the 60 s the wait would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    stopper.join();
    stop_state.store(kRunning);
    EXPECT_FALSE(file_exists(temp + "/" + name));
  }
  EXPECT_EQ(count_of(log(), "httpget(): stopped.\r\n"), 2) << log();
}

// The request path carries the listed name percent-encoded; the file is
// stored under the name as listed.
TEST_F(HttpGet, ListedNamesAreSentEncodedAndStoredAsListed) {
  config.keepalive = 0;  // the exact bytes of one connection per file
  struct Case {
    std::string name, path;
  } cases[] = {
      {"a b.bin", "/daily/a%20b.bin"},
      {"p%41.bin", "/daily/p%2541.bin"},
      {"q.bin?x", "/daily/q.bin%3Fx"},
      {"r#1.bin", "/daily/r%231.bin"},
      {"caf\xc3\xa9.bin", "/daily/caf%C3%A9.bin"},
  };
  upstream.on("/daily/pA.bin", Reply::ok("the wrong file"));
  upstream.on("/daily/q.bin", Reply::ok("the wrong file"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.on(c.path, Reply::ok(c.name));
    EXPECT_EQ(httpget("daily", c.name.c_str(), 0), 0) << log();
    EXPECT_EQ(upstream.requests().back(),
              direct_request(c.path, "127.0.0.1", "vestrel-test/1.0"));
    EXPECT_EQ(read_file(temp + "/" + c.name), c.name);
    EXPECT_EQ(count_of(log(), url(c.path) + " downloaded"), 1);
  }
  // The server's own path is the operator's, sent as written.
  set(config.startup_server, upstream.url() + "/base%20x");
  upstream.on("/base%20x/daily/a%20b.bin", Reply::ok("based"));
  EXPECT_EQ(httpget("daily", "a b.bin", 0), 0);
  EXPECT_EQ(read_file(temp + "/a b.bin"), "based");
}

TEST_F(HttpGet, EncodedNameThatWouldNotFitIsRefused) {
  // 200 spaces fit as they are, not as 600 characters of "%20".
  std::string name = std::string(200, ' ') + ".bin";
  EXPECT_EQ(httpget("daily", name.c_str(), 0), 1);
  EXPECT_EQ(count_of(log(), "httpget(): URL too long: "), 1) << log();
  EXPECT_EQ(count_of(log(), "httpget(" + url("/daily/" + name.substr(0, 100))), 1)
      << "the failure names this call's URL\n" << log();
  EXPECT_EQ(upstream.connections(), 0);
}

// The real daemon, its index trickling in a byte every 2 s: SIGTERM ends
// it within seconds, and the download says it was stopped.
TEST(HttpGetDaemon, SigtermDuringATrickleEndsTheDaemon) {
  TempDir dir;
  Upstream upstream;
  ASSERT_TRUE(upstream.started());
  std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  Reply trickle = Reply::raw(header + std::string(100, 'x'));
  trickle.trickle_from = header.size();
  trickle.trickle_s = 2;
  upstream.on("/daily/update.ver", trickle);
  write_file(dir / "vestrel.conf",
             testing_support::minimal_config(dir.path(), "updates=daily\nhttptimeout=5\n"
                                                         "startup_server=" + upstream.url() + "\n"));
  testing_support::Daemon daemon(dir.path());
  ASSERT_TRUE(testing_support::wait_until(20, [&] { return upstream.connections() > 0; }));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // inside the trickle
  EXPECT_EQ(daemon.stop(10), 0) << daemon.log();
  std::string text = daemon.log();
  EXPECT_EQ(count_of(text, "httpget(): stopped.\r\n"), 1) << text;
}

// A whole pass on the real daemon: the section says 500 bytes, the
// upstream announces 300 MB. Nothing is downloaded, the mirror's file
// stays, and the name is listed to be fetched again on the next pass.
TEST(HttpGetDaemon, AnnouncedLengthThatContradictsTheIndexLeavesTheMirrorFile) {
  TempDir dir;
  Upstream upstream;
  ASSERT_TRUE(upstream.started());
  upstream.on("/daily/update.ver", Reply::ok("[ENGINE]\r\nfile=engine.nup\r\nsize=500\r\n"));
  Reply huge = Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n");
  huge.filler = std::string(64 * 1024, 'z');
  huge.filler_limit = 300000000;
  upstream.on("/daily/engine.nup", huge);
  make_dir(dir / "mirror/daily");
  write_file(dir / "mirror/daily/engine.nup", std::string(400, 'o'));
  std::string text;
  ASSERT_NO_FATAL_FAILURE(
      run_first_pass(dir, "httptimeout=5\nstartup_server=" + upstream.url() + "\n", &text));
  EXPECT_EQ(count_of(text, "httpget(" + upstream.url() +
                               "/daily/engine.nup): unexpected size (300000000 announced, 500 "
                               "listed).\r\n"),
            1)
      << text;
  EXPECT_EQ(read_file(dir / "mirror/daily/engine.nup"), std::string(400, 'o'));
  EXPECT_FALSE(file_exists(dir / "tmp/engine.nup"));
  // "daily" in hex names the channel's list, in the state directory.
  EXPECT_EQ(read_file(dir / "vestrel.refetch-6461696c79"), "engine.nup\n");
}
