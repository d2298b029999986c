// The LAN server's HTTP/1.1 answers: HEAD, one byte range, the validators.
// The header bytes and the 64-bit and date edges on their own, then the
// real daemon against a table of raw requests and against curl and wget
// resuming, asking the size and revalidating.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "lanserver/answer.h"
#include "support/lan.h"
#include "support/support.h"

using namespace testing_support;

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT, as the RFCs' own examples give it.
constexpr int64_t kExampleTime = 784111777;
constexpr char kExampleDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string date_of(int64_t seconds) {
  char out[kHttpDateCapacity];
  format_http_date(seconds, out);
  return out;
}

TEST(HttpDate, WrittenInTheOneFormAndReadInAllThree) {
  EXPECT_EQ(date_of(kExampleTime), kExampleDate);
  EXPECT_EQ(date_of(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Past 32 bits, and a leap day.
  EXPECT_EQ(date_of(4294967296LL), "Sun, 07 Feb 2106 06:28:16 GMT");
  EXPECT_EQ(date_of(951782400LL), "Tue, 29 Feb 2000 00:00:00 GMT");
  for (const char* form :
       {kExampleDate, "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    int64_t seconds = 0;
    EXPECT_TRUE(read_http_date({form, strlen(form)}, &seconds)) << form;
    EXPECT_EQ(seconds, kExampleTime) << form;
  }
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT x", "Sun, 06 Nox 1994 08:49:37 GMT"}) {
    int64_t seconds = 0;
    EXPECT_FALSE(read_http_date({bad, strlen(bad)}, &seconds)) << bad;
  }
}

Answer plan(const std::string& request, const FileFacts& file) {
  return plan_answer(request_head(request.c_str()), file);
}

// Ranges whose numbers pass 32 bits, and numbers past 64 bits, which no
// file can reach: such a header cannot be read and is ignored.
TEST(ByteRanges, ArithmeticIsSixtyFourBit) {
  const uint64_t kFiveGiB = 5ULL << 30;
  FileFacts big{kFiveGiB, kExampleTime};
  Answer tail = plan("GET /f HTTP/1.1\nRange: bytes=4294967296-\n", big);
  EXPECT_EQ(tail.status, Status::kPartial);
  EXPECT_EQ(tail.first, 4294967296ULL);
  EXPECT_EQ(tail.count, kFiveGiB - 4294967296ULL);
  Answer last = plan("GET /f HTTP/1.1\nRange: bytes=-4294967297\n", big);
  EXPECT_EQ(last.first, kFiveGiB - 4294967297ULL);
  EXPECT_EQ(last.count, 4294967297ULL);
  EXPECT_EQ(plan("GET /f HTTP/1.1\nRange: bytes=99999999999999999999-\n", big).status, Status::kOk);
  EXPECT_EQ(plan("GET /f HTTP/1.1\nRange: bytes=6442450944-\n", big).status,
            Status::kUnsatisfiable);

  char header[kWorkCapacity];
  Answer part{Status::kPartial, true, true, 4294967296ULL, 10};
  format_answer_header(header, sizeof header, part, big, kExampleTime);
  EXPECT_EQ(std::string(header),
            std::string("HTTP/1.1 206 Partial Content\r\nServer: vestrel\r\nDate: ") +
                kExampleDate + "\r\nLast-Modified: " + kExampleDate +
                "\r\nETag: \"2ebc98a1-140000000\"\r\nAccept-Ranges: bytes\r\n"
                "Content-Range: bytes 4294967296-4294967305/5368709120\r\nContent-Length: 10\r\n"
                "Connection: close\r\nContent-Type: application/octet-stream\r\n\r\n");
}

// If-Range holds a tag or a date; a date may begin with a W (Wednesday)
// as a weak tag does.
TEST(ByteRanges, IfRangeTellsADateFromATag) {
  FileFacts wednesday{1000, kExampleTime + 3 * 86400};
  EXPECT_EQ(plan("GET /f HTTP/1.1\nRange: bytes=1-2\nIf-Range: Wed, 09 Nov 1994 08:49:37 GMT\n",
                 wednesday)
                .status,
            Status::kPartial);
  EXPECT_EQ(
      plan("GET /f HTTP/1.1\nRange: bytes=1-2\nIf-Range: W/\"2ebc98a1-3e8\"\n", wednesday).status,
      Status::kOk);
}

// --- the real daemon ---------------------------------------------------------

struct Reply {
  std::string status;  // the status line
  std::map<std::string, std::string> headers;
  std::string body;
};

Reply parse_reply(const std::string& raw) {
  Reply reply;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  size_t line_end = raw.find("\r\n");
  reply.status = raw.substr(0, line_end);
  for (size_t at = line_end + 2; at < end;) {
    size_t next = raw.find("\r\n", at);
    std::string line = raw.substr(at, next - at);
    size_t colon = line.find(": ");
    reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
    at = next + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir(dir / "mirror/daily");
    make_dir(dir / "tmp");
    for (unsigned i = 0; i < 300000; ++i) content += static_cast<char>((i * 7919u) >> 3);
    write_file(dir / "mirror/daily/base.nup", content);
    write_file(dir / "mirror/daily/small", std::string(1000, 's'));
    write_file(dir / "mirror/daily/empty", "");
    for (const char* name : {"base.nup", "small", "empty"})
      set_time((dir / "mirror/daily/") + name);
    port = free_port();
    write_file(dir / "vestrel.conf",
               minimal_config(dir.path(), "listenport=" + std::to_string(port) + "\n"));
    daemon = std::make_unique<Daemon>(dir.path());
    ASSERT_TRUE(daemon->wait_for_log("minihttp(): ready for clients.")) << daemon->log();
  }
  void TearDown() override { EXPECT_EQ(daemon->stop(), 0); }
  static void set_time(const std::string& path) {
    timespec times[2] = {{kExampleTime, 0}, {kExampleTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  TempDir dir;
  std::string content;
  int port = 0;
  std::unique_ptr<Daemon> daemon;
};

// One table: what each request gets for the 1000 bytes of "small" (or the
// empty file), status, Content-Range and the body's bytes as [from, to).
TEST_F(Answers, RangeAndConditionalCases) {
  const std::string kEtag = "\"2ebc98a1-3e8\"";
  const std::string kOld = "Sat, 05 Nov 1994 08:49:37 GMT";
  const std::string kLater = "Mon, 07 Nov 1994 08:49:37 GMT";
  struct Case {
    std::string path;
    std::string headers;  // after the request line, each ending in CR LF
    std::string status;
    std::string range;  // Content-Range, empty when there is none
    size_t from, to;    // the body: the file's bytes [from, to)
  } cases[] = {
      {"/daily/small", "", "200 OK", "", 0, 1000},
      {"/daily/small", "Range: bytes=0-99\r\n", "206 Partial Content", "bytes 0-99/1000", 0, 100},
      {"/daily/small", "Range: bytes=900-5000\r\n", "206 Partial Content", "bytes 900-999/1000",
       900, 1000},
      {"/daily/small", "Range: bytes=900-\r\n", "206 Partial Content", "bytes 900-999/1000", 900,
       1000},
      {"/daily/small", "Range: bytes=-100\r\n", "206 Partial Content", "bytes 900-999/1000", 900,
       1000},
      {"/daily/small", "Range: bytes=-5000\r\n", "206 Partial Content", "bytes 0-999/1000", 0,
       1000},
      {"/daily/small", "range:  BYTES=999-999 \r\n", "206 Partial Content", "bytes 999-999/1000",
       999, 1000},
      {"/daily/small", "Range: bytes=1000-\r\n", "416 Range Not Satisfiable", "bytes */1000", 0, 0},
      {"/daily/small", "Range: bytes=1000-2000\r\n", "416 Range Not Satisfiable", "bytes */1000", 0,
       0},
      {"/daily/small", "Range: bytes=-0\r\n", "416 Range Not Satisfiable", "bytes */1000", 0, 0},
      {"/daily/empty", "Range: bytes=0-\r\n", "416 Range Not Satisfiable", "bytes */0", 0, 0},
      {"/daily/empty", "Range: bytes=-5\r\n", "416 Range Not Satisfiable", "bytes */0", 0, 0},
      // Unreadable, another unit, several ranges: the whole file.
      {"/daily/small", "Range: bytes=5-2\r\n", "200 OK", "", 0, 1000},
      {"/daily/small", "Range: bytes=x-\r\n", "200 OK", "", 0, 1000},
      {"/daily/small", "Range: bytes=-\r\n", "200 OK", "", 0, 1000},
      {"/daily/small", "Range: bytes=+5-\r\n", "200 OK", "", 0, 1000},
      {"/daily/small", "Range: items=0-5\r\n", "200 OK", "", 0, 1000},
      {"/daily/small", "Range: bytes=0-1,5-6\r\n", "200 OK", "", 0, 1000},
      // If-Range: the part only for the file the client holds part of.
      {"/daily/small", "Range: bytes=10-19\r\nIf-Range: " + kEtag + "\r\n", "206 Partial Content",
       "bytes 10-19/1000", 10, 20},
      {"/daily/small", "Range: bytes=10-19\r\nIf-Range: " + std::string(kExampleDate) + "\r\n",
       "206 Partial Content", "bytes 10-19/1000", 10, 20},
      {"/daily/small", "Range: bytes=10-19\r\nIf-Range: \"2ebc98a1-3e9\"\r\n", "200 OK", "", 0,
       1000},
      {"/daily/small", "Range: bytes=10-19\r\nIf-Range: W/" + kEtag + "\r\n", "200 OK", "", 0,
       1000},
      {"/daily/small", "Range: bytes=10-19\r\nIf-Range: " + kLater + "\r\n", "200 OK", "", 0, 1000},
      // Validators; If-None-Match decides alone when sent.
      {"/daily/small", "If-None-Match: " + kEtag + "\r\n", "304 Not Modified", "", 0, 0},
      {"/daily/small", "If-None-Match: \"a\", W/" + kEtag + "\r\n", "304 Not Modified", "", 0, 0},
      {"/daily/small", "If-None-Match: *\r\n", "304 Not Modified", "", 0, 0},
      {"/daily/small", "If-None-Match: \"a\"\r\n", "200 OK", "", 0, 1000},
      {"/daily/small", "If-None-Match: \"a\"\r\nIf-Modified-Since: " + kLater + "\r\n", "200 OK",
       "", 0, 1000},
      {"/daily/small", "If-None-Match: " + kEtag + "\r\nIf-Modified-Since: " + kOld + "\r\n",
       "304 Not Modified", "", 0, 0},
      {"/daily/small", "If-Modified-Since: " + std::string(kExampleDate) + "\r\n",
       "304 Not Modified", "", 0, 0},
      {"/daily/small", "If-Modified-Since: " + kLater + "\r\n", "304 Not Modified", "", 0, 0},
      {"/daily/small", "If-Modified-Since: " + kOld + "\r\n", "200 OK", "", 0, 1000},
      {"/daily/small", "If-Modified-Since: soon\r\n", "200 OK", "", 0, 1000},
      {"/daily/small", "If-None-Match: " + kEtag + "\r\nRange: bytes=0-9\r\n", "304 Not Modified",
       "", 0, 0},
  };
  std::string part = read_file(dir / "mirror/daily/small");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.headers);
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      Reply reply = parse_reply(http_exchange(
          port, method + " " + c.path + " HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n"));
      EXPECT_EQ(reply.status, "HTTP/1.1 " + c.status);
      EXPECT_EQ(reply.headers["Content-Range"], c.range);
      EXPECT_EQ(reply.headers["ETag"], c.path == "/daily/small" ? kEtag : "\"2ebc98a1-0\"");
      EXPECT_EQ(reply.headers["Last-Modified"], kExampleDate);
      EXPECT_EQ(reply.headers["Accept-Ranges"], "bytes");
      EXPECT_EQ(reply.headers.count("Date"), 1u);
      EXPECT_EQ(reply.headers["Server"], "vestrel");
      bool not_modified = c.status.starts_with("304");
      EXPECT_EQ(reply.headers.count("Content-Length"), not_modified ? 0u : 1u);
      if (!not_modified) {
        EXPECT_EQ(reply.headers["Content-Length"], std::to_string(c.to - c.from));
      }
      std::string body = c.path == "/daily/small" ? part.substr(c.from, c.to - c.from) : "";
      EXPECT_EQ(reply.body, method == "GET" ? body : "");
    }
  }
  // HTTP/1.0, or no version: today's answer byte for byte whatever is sent.
  for (const std::string version : {" HTTP/1.0", "", " HTTP/1.2", " http/1.1"}) {
    std::string request = "GET /daily/small" + version +
                          "\r\nRange: bytes=0-9\r\nIf-None-Match: " + kEtag +
                          "\r\nIf-Modified-Since: " + kLater + "\r\n\r\n";
    EXPECT_EQ(http_exchange(port, request), minihttp_response(part)) << version;
  }
  std::string head = http_exchange(port, "HEAD /daily/small HTTP/1.0\r\nRange: bytes=0-9\r\n\r\n");
  EXPECT_EQ(head, minihttp_response(part).substr(0, head.size()));
  EXPECT_EQ(head.size(), minihttp_response(part).size() - part.size());
  EXPECT_TRUE(daemon->running());
}

// A cut download resumed by curl and by wget: each asks for the rest
// with a range and gets exactly it.
TEST_F(Answers, CurlAndWgetResumeACutDownload) {
  std::string source = dir / "mirror/daily/base.nup";
  std::string by_curl = dir / "by-curl";
  std::string by_wget = dir / "by-wget";
  write_file(by_curl, content.substr(0, 123457));
  write_file(by_wget, content.substr(0, 98765));
  ASSERT_EQ(run("curl -sf -C - -o " + by_curl + " " + url("/daily/base.nup")), 0);
  ASSERT_EQ(run("cd " + dir.path() + " && wget -q -c -O " + by_wget + " " + url("/daily/base.nup")),
            0);
  EXPECT_TRUE(read_file(by_curl) == content);
  EXPECT_TRUE(read_file(by_wget) == content);
  // Both asked from where their copy stopped, and were answered a part.
  std::string log = daemon->log();
  EXPECT_NE(log.find("Range: bytes=123457-"), std::string::npos) << log;
  EXPECT_NE(log.find("Range: bytes=98765-"), std::string::npos) << log;
  // A copy that is whole already: curl is told there is nothing more
  // (416), which it takes as done.
  EXPECT_EQ(run("curl -s -C - -o " + by_curl + " " + url("/daily/base.nup")), 0);
  EXPECT_TRUE(read_file(by_curl) == content);
}

// curl asks the size with HEAD, then revalidates with a date (-z) and with
// the ETag; a file replaced meanwhile comes whole and new.
TEST_F(Answers, CurlAsksTheSizeAndRevalidates) {
  std::string headers = dir / "headers";
  ASSERT_EQ(run("curl -sfI -o " + headers + " " + url("/daily/base.nup")), 0);
  Reply head = parse_reply(read_file(headers));
  EXPECT_EQ(head.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.headers["Content-Length"], "300000");
  EXPECT_EQ(head.headers["Accept-Ranges"], "bytes");
  std::string etag = head.headers["ETag"];
  EXPECT_EQ(etag, "\"2ebc98a1-493e0\"");

  auto code = [&](const std::string& options) {
    std::string out = dir / "code";
    run("curl -s -o " + dir / "body" + " -w '%{http_code}' " + options + " " +
        url("/daily/base.nup") + " > " + out);
    return read_file(out);
  };
  EXPECT_EQ(code("-z '" + std::string(kExampleDate) + "'"), "304");
  EXPECT_EQ(read_file(dir / "body"), "");
  EXPECT_EQ(code("-z 'Sat, 05 Nov 1994 08:49:37 GMT'"), "200");
  EXPECT_EQ(code("-H 'If-None-Match: " + etag + "'"), "304");

  std::string replaced = content.substr(0, 1000) + "new";
  write_file(dir / "mirror/daily/base.nup.new", replaced);
  ASSERT_EQ(
      rename((dir / "mirror/daily/base.nup.new").c_str(), (dir / "mirror/daily/base.nup").c_str()),
      0);
  EXPECT_EQ(code("-H 'If-None-Match: " + etag + "'"), "200");
  EXPECT_EQ(read_file(dir / "body"), replaced);
  EXPECT_EQ(code("-z '" + std::string(kExampleDate) + "'"), "200");
}

}  // namespace
