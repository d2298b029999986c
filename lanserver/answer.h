// The answer to a request for an open file: which status it gets, which
// bytes go out, and its header. The 200, 206, 304 and 416 answers are one
// table; both session designs send what plan_answer decides, through the
// same send path for a whole file or a part of it. Pure, so that tests and
// the fuzzer reach it without sockets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lanserver/minihttp.h"

// What the answer says about the file.
struct FileFacts {
  uint64_t length;
  int64_t modified;  // seconds since 1970, UTC
};

// The last three answer an HTTP/1.1 request that gets no file; a request
// that is not HTTP/1.1 gets no answer then.
enum class Status : unsigned char {
  kOk,
  kPartial,
  kNotModified,
  kUnsatisfiable,
  kNotFound,       // a missing or refused path
  kBadRequest,     // a request that cannot be read; the connection closes
  kNotAllowed,     // another method than GET and HEAD
};

struct Answer {
  Status status;
  bool http11;     // an HTTP/1.1 answer, with the validators and ranges
  bool body;       // the file's bytes follow the header (not for HEAD, 304, 416)
  uint64_t first;  // the first byte of the file that is sent
  uint64_t count;  // bytes announced by Content-Length, sent when body is set
  bool keep_alive = false;  // the connection waits for the next request
};

// The status is one of those that answer a request without a file.
bool answers_without_file(Status status);

// The answer an HTTP/1.1 request gets that names no file it may have:
// body says that its short text follows the header (any method but
// HEAD), count is the text's length.
Answer refusal_answer(Status status, Method method);
// Bytes of the file that follow the header: none for a refusal.
uint64_t file_bytes(const Answer& answer);
// The refusal's header and text; its length. now is the time for Date.
size_t format_refusal(char* out, size_t capacity, const Answer& answer, int64_t now);

// Validators first: If-None-Match, when sent, decides alone; else
// If-Modified-Since, read as a date, gives 304 when the file is not newer.
// Then one range, when If-Range (if sent) names the current ETag or date.
// A request that is not HTTP/1.1 gets today's 200 whatever it sends.
Answer plan_answer(const RequestHead& head, const FileFacts& file);

// "Sun, 06 Nov 1994 08:49:37 GMT" and its terminator.
constexpr size_t kHttpDateCapacity = 30;
void format_http_date(int64_t seconds, char* out);

// The strong validator: the modification time and the length in hex, in
// quotes ("5f0c6a2b-1388"): it changes whenever the file is replaced.
// Quotes, two 16-digit numbers, a dash and the terminator.
constexpr size_t kEtagCapacity = 36;
void format_etag(const FileFacts& file, char* out);

// The header of the answer into out, now being the time for Date; its
// length. A request that is not HTTP/1.1 gets today's header byte for byte.
size_t format_answer_header(char* out, size_t capacity, const Answer& answer, const FileFacts& file,
                            int64_t now);
