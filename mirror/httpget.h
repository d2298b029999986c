// httpget: the daemon's only HTTP client. One HTTP/1.1 GET per connection
// to the upstream server (directly or through the proxy), the body stored
// at temppath/{base name}. Only "200" with a Content-Length is accepted.
//
// The pure parts are declared here too, for the tests and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The URL, credentials, Authorization line and request hold 510 characters.
constexpr size_t kHttpTextMax = 510;
constexpr size_t kHttpTextCapacity = kHttpTextMax + 1;
// The response header block holds 510 characters; a 511th stored byte
// before the empty line fails the download.
constexpr size_t kHeaderMax = 510;
constexpr size_t kHeaderCapacity = kHeaderMax + 1;
// Base64 of the credentials: 381 bytes give 508 characters and the
// terminator; longer credentials are refused.
constexpr size_t kBase64Capacity = 512;

// Fetches {startup_server}/{channel}/{name} ({startup_server}{name} when
// name begins with "/") to temppath/{base name of name}; with unpack set,
// hands the file to unrarifneeded. 0 on success, 1 on failure (logged).
int httpget(const char* channel, const char* name, int unpack);

// The same over a connection to the peer that is already made (sock,
// closed on return), for the fuzzer that plays the upstream through a
// socket pair.
int httpget_connected(int sock, const char* channel, const char* name, int unpack);

// Standard Base64 with "=" padding; false (and out empty) when the
// encoding and its terminator would not fit in capacity.
bool base64_encode(const char* data, size_t size, char* out, size_t capacity);

// Reads the response header, CR bytes left out, up to and without the
// empty line; no body byte is taken from the socket. False on a closed
// connection, a failed wait or receive, or a block over 510 characters.
bool read_response_header(int fd, int32_t timeout_s, char header[kHeaderCapacity]);

enum class HttpStatus { kOk, kNotHttp, kNotOk };

// "HTTP/" in any case at the start, then after the first space (and any
// more spaces) the three characters "200".
HttpStatus response_status(const char* header);

// The number after the first "Content-Length" when a ":" follows it
// directly; 0 when there is none, or no digits, or the value is 0. A
// negative value is returned as its unsigned 32-bit form.
uint32_t content_length(const char* header);
