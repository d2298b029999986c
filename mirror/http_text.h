// The download client's text work, apart from any connection, for the
// client, the tests and the fuzzer: the request path's encoding, Base64
// credentials, the status and length of an answer, and where a redirect
// (301, 302, 303, 307, 308) sends the client: its Location, resolved
// against the URL that was asked for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mirror/addresses.h"

// Writes text percent-encoded for the path of a URL: unreserved
// characters, sub-delims, "/", ":", "@" (and "\", which the upstream has
// always been sent as it is) stay; every other byte becomes %XX. False
// (and out cut) when the encoding would not fit in capacity.
bool encode_url_path(const char* text, char* out, size_t capacity);

// Standard Base64 with "=" padding; false (and out empty) when the
// encoding and its terminator would not fit in capacity.
bool base64_encode(const char* data, size_t size, char* out, size_t capacity);

enum class HttpStatus { kOk, kNotHttp, kNotOk };

// "HTTP/" in any case at the start, then after the first space (and any
// more spaces) the three characters "200".
HttpStatus response_status(const char* header);

// The value of the first header line named Content-Length (in any case,
// the ":" right after the name), read exactly: digits, with blanks around
// them. False when there is no such line or its value is anything else,
// a sign, a second number or a length past 64 bits included; later lines
// of the name are not looked at.
bool content_length(const char* header, int64_t* length);

// A download follows at most this many redirects; one more fails it.
constexpr int kRedirectsMax = 5;
// A Location value holds 2 KiB: signed content network URLs are long.
constexpr size_t kRedirectTargetMax = 2 * 1024;
constexpr size_t kRedirectTargetCapacity = kRedirectTargetMax + 1;
// A redirect target resolved against the URL asked for: that URL's
// scheme and host in front of a target's path.
constexpr size_t kRedirectUrlCapacity = kHttpTextCapacity + kRedirectTargetMax;

// The status code of a header block: the three digits after the first
// space that follows "HTTP/" (in any case), and any spaces; 0 when they
// are no digits.
int response_code(const char* header);

// 301, 302, 303, 307 and 308: the answers that are followed.
bool is_redirect(int code);

enum class LocationEnd {
  kFound,
  kMissing,   // no Location line, or an empty one
  kTooLong,   // over kRedirectTargetMax characters
  kUnusable,  // a blank or a control character inside: no request could carry it
};

// The value of the first header line named Location (in any case), the
// blanks around it left out.
LocationEnd location_value(const char* header, char out[kRedirectTargetCapacity]);

enum class ResolveEnd { kDone, kNotHttp, kTooLong };

// target (absolute, "//host/...", "/path", "path", "?query" or empty)
// resolved against base, an absolute "http://" or "https://" URL, its "."
// and ".." segments taken out and its fragment left off ("//host" keeps
// the base's scheme). kNotHttp when the target names a scheme other than
// http or https; kTooLong when the result would not fit in
// capacity.
ResolveEnd resolve_location(const char* base, const char* target, char* out, size_t capacity);

// The value of the first header line named name (with its ":"), without
// the blanks and the CR around it, its length in *size; nullptr when
// there is none. The status line is none of the header lines.
const char* header_field(const char* header, const char* name, size_t* size);

// True when the connection that brought header may carry the next
// request: an HTTP/1.1 answer (an HTTP/1.0 server closes after each) with
// no Connection or Proxy-Connection line naming "close".
bool keeps_connection(const char* header);

// The seconds a Retry-After line asks to wait, as a number of seconds or
// as an HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") less now
// (seconds since the epoch), a date already passed giving 0; -1 without a
// Retry-After line or with a value that is neither.
long long retry_after_seconds(const char* header, long long now);

// The schemes the client speaks and the ports they imply; "https://" is
// "http://" one longer.
constexpr char kHttpScheme[] = "http://";
constexpr size_t kHttpSchemeLength = sizeof kHttpScheme - 1;
constexpr char kHttpsScheme[] = "https://";
constexpr size_t kHttpsSchemeLength = sizeof kHttpsScheme - 1;
constexpr uint32_t kDefaultHttpPort = 80;
constexpr uint32_t kDefaultHttpsPort = 443;

// Cuts text at the ":" before its port and returns the decimal number
// after it, or default_port when there is none. An IPv6 literal keeps its
// brackets and every ":" within them: the port's ":" follows the "]".
uint32_t split_port(char* text, uint32_t default_port);

// Host, port and path of a URL beginning with "http://" or "https://"
// (*tls); false for any other scheme (compared case-sensitively), or a
// host too long for out_host (only a redirect target's can be). path
// points into text.
bool split_url(const char* text, char out_host[kHttpTextCapacity], uint32_t* port,
               const char** path, bool* tls);
