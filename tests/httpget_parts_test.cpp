// The download client's parts on their own: Base64 for credentials, the
// status and Content-Length read from a header block, and the encoding
// of a listed name for the request's path.
#include <gtest/gtest.h>

#include <string>

#include "mirror/httpget.h"
#include "support/support.h"

using namespace testing_support;

TEST(HttpGetParts, Base64PadsTheLastGroup) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const Case& c : cases) {
    char out[kBase64Capacity];
    ASSERT_TRUE(base64_encode(c.in.data(), c.in.size(), out, sizeof out)) << c.in;
    EXPECT_EQ(std::string(out), c.out) << c.in;
  }
  char small[9];  // "Zm9vYmFy" and its terminator
  EXPECT_TRUE(base64_encode("foobar", 6, small, sizeof small));
  EXPECT_FALSE(base64_encode("foobar!", 7, small, sizeof small));
  EXPECT_STREQ(small, "");
  std::string longest(381, 'c');
  char out[kBase64Capacity];
  EXPECT_TRUE(base64_encode(longest.data(), longest.size(), out, sizeof out));
  EXPECT_FALSE(base64_encode(longest.data(), longest.size() + 1, out, sizeof out));
}

TEST(HttpGetParts, StatusOfAHeaderBlock) {
  struct Case {
    const char* header;
    HttpStatus status;
  } cases[] = {
      {"HTTP/1.1 200 OK\nContent-Length: 12\n", HttpStatus::kOk},
      {"HtTp/1.0    200\nContent-Length:7\n", HttpStatus::kOk},
      {"HTTP/1.1 2000 odd\n", HttpStatus::kOk},
      {"HTTP/1.1 404 Not Found\n", HttpStatus::kNotOk},
      {"HTTP/1.1\nX: 200\n", HttpStatus::kOk},  // the scan for the space crosses lines
      {"HTTP/\n", HttpStatus::kNotOk},
      {"HTTP 200 OK\n", HttpStatus::kNotHttp},
      {"", HttpStatus::kNotHttp},
  };
  for (const Case& c : cases) EXPECT_EQ(response_status(c.header), c.status) << c.header;
}

// The length decides what is fetched and kept: it is read exactly or not
// at all, from the first line named Content-Length in any case.
TEST(HttpGetParts, ContentLengthIsReadExactlyOrRefused) {
  struct Case {
    const char* header;
    int64_t length;  // -1: refused
  } cases[] = {
      {"HTTP/1.1 200 OK\nContent-Length: 12\n", 12},
      {"HTTP/1.1 200 OK\ncontent-length:7\n", 7},
      {"HTTP/1.1 200 OK\nCONTENT-LENGTH: \t 9 \t\nX: y\n", 9},
      {"HTTP/1.1 200 OK\nContent-Length: 0\n", 0},  // read; the download refuses it
      {"HTTP/1.1 200 OK\nContent-Length: 300000000\n", 300000000},
      {"HTTP/1.1 200 OK\nContent-Length: 4294967296\n", 4294967296},
      {"HTTP/1.1 200 OK\nContent-Length: 9223372036854775807\n", INT64_MAX},
      {"HTTP/1.1 200 OK\nContent-Length-X: 5\nContent-Length: 6\n", 6},
      {"HTTP/1.1 200 OK\nContent-Length: 6\nContent-Length: 7\n", 6},  // the first wins
      {"HTTP/1.1 200 OK\nContent-Length: 9223372036854775808\n", -1},
      {"HTTP/1.1 200 OK\nContent-Length: 99999999999999999999999\n", -1},
      {"HTTP/1.1 200 OK\nContent-Length: -1\n", -1},
      {"HTTP/1.1 200 OK\nContent-Length: +9\n", -1},
      {"HTTP/1.1 200 OK\nContent-Length: 9x\n", -1},
      {"HTTP/1.1 200 OK\nContent-Length: 1 2\n", -1},
      {"HTTP/1.1 200 OK\nContent-Length: 12,12\n", -1},
      {"HTTP/1.1 200 OK\nContent-Length:\n", -1},
      {"HTTP/1.1 200 OK\nContent-Length : 5\n", -1},
      {"HTTP/1.1 200 OK\nX-Old-Content-Length: 5\n", -1},
      {"Content-Length: 5\n", -1},  // the status line is no header line
      {"HTTP/1.1 200 OK\nContent-Length: bad\nContent-Length: 5\n", -1},
  };
  for (const Case& c : cases) {
    int64_t length = -1;
    bool read = content_length(c.header, &length);
    EXPECT_EQ(read, c.length >= 0) << c.header;
    if (read) {
      EXPECT_EQ(length, c.length) << c.header;
    }
  }
}

TEST(HttpGetParts, UrlPathEncodingKeepsWhatUrlsMayHoldRaw) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"update.ver", "update.ver"},
      {"a b.bin", "a%20b.bin"},
      {"p%41.bin", "p%2541.bin"},
      {"q.bin?x", "q.bin%3Fx"},
      {"r#1.bin", "r%231.bin"},
      {"sub/dir:x@y/~_-.!$&'()*+,;=.bin", "sub/dir:x@y/~_-.!$&'()*+,;=.bin"},
      {"a\\b.bin", "a\\b.bin"},
      {"\"<>^`{|}[]", "%22%3C%3E%5E%60%7B%7C%7D%5B%5D"},
      {"caf\xc3\xa9\x01\x7f", "caf%C3%A9%01%7F"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[kHttpTextCapacity];
    ASSERT_TRUE(encode_url_path(c.in.c_str(), out, sizeof out)) << c.in;
    EXPECT_EQ(std::string(out), c.out) << c.in;
  }
  char small[7];  // "a%20b" and its terminator, with one to spare
  EXPECT_TRUE(encode_url_path("a b", small, sizeof small));
  EXPECT_FALSE(encode_url_path("a b c", small, 6));
  EXPECT_FALSE(encode_url_path("ab  ", small, sizeof small)) << "an escape is never cut";
}
