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
// The host part of the URL holds 511 characters.
constexpr size_t kHostCapacity = 512;
// The response header block holds 510 characters; a 511th stored byte
// before the empty line fails the download.
constexpr size_t kHeaderMax = 510;
constexpr size_t kHeaderCapacity = kHeaderMax + 1;
// The header is looked at in pieces of this size: one covers a whole
// header block of 510 characters with its CR bytes.
constexpr size_t kHeaderPeek = 1024;
// Body bytes collected before one write to the file; also the most that
// one receive takes.
constexpr size_t kBodyStaging = 64 * 1024;
// The first line of a refused answer is logged with up to 119 characters.
constexpr size_t kStatusLineCapacity = 120;
// Base64 of the credentials: 381 bytes give 508 characters and the
// terminator; longer credentials are refused.
constexpr size_t kBase64Capacity = 512;
// "http://", never touched by the slash folding.
constexpr char kHttpScheme[] = "http://";
constexpr size_t kHttpSchemeLength = sizeof kHttpScheme - 1;
constexpr uint32_t kDefaultHttpPort = 80;
constexpr uint32_t kDefaultProxyPort = 8080;

// Fetches {startup_server}/{channel}/{name} ({startup_server}{name} when
// name begins with "/") to temppath/{base name of name}; with unpack set,
// hands the file to unrarifneeded. 0 on success, 1 on failure (logged).
int httpget(const char* channel, const char* name, int unpack);

// Reduces every run of "/" to one, from the eighth character on.
void fold_url_slashes(char* url);

// Host, port and path of a URL beginning with "http://"; false for any
// other scheme (compared case-sensitively). path points into url.
bool split_url(const char* url, char host[kHostCapacity], uint32_t* port, const char** path);

// Cuts host at its first ":" and returns the decimal number after it, or
// default_port when there is no ":".
uint32_t split_port(char* host, uint32_t default_port);

// Standard Base64 with "=" padding; false (and out empty) when the
// encoding and its terminator would not fit in capacity.
bool base64_encode(const char* data, size_t size, char* out, size_t capacity);

// Waits until fd is readable (or the peer closed), at most timeout_s
// seconds; 0 polls once, a negative value always fails.
bool wait_readable(int fd, int32_t timeout_s);

// The same for any poll() events, POLLOUT for a connection attempt.
bool wait_ready(int fd, short events, int32_t timeout_s);

// One receive (recv flags such as MSG_PEEK) after the readiness wait: what
// the wait would find at once is taken without it. -1 when the wait fails
// (always for a negative timeout), else recv's result.
ssize_t receive_when_ready(int fd, void* buffer, size_t size, int32_t timeout_s, int flags);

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
