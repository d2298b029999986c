#include "mirror/http_text.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "core/text.h"

namespace {

// "%XX" for one byte.
constexpr size_t kPercentWidth = 3;
constexpr char kHttp[] = "http:";
constexpr size_t kHttpLength = sizeof kHttp - 1;
constexpr char kHttps[] = "https:";
constexpr size_t kHttpsLength = sizeof kHttps - 1;

// Bytes of "http:" or "https:" at the front of an absolute URL.
size_t base_scheme_length(const char* url) {
  return strncasecmp(url, kHttps, kHttpsLength) == 0 ? kHttpsLength : kHttpLength;
}

// Bytes of "http[s]://host[:port]" at the front of an absolute URL.
size_t authority_length(const char* url) {
  const char* host = url + base_scheme_length(url) + 2;
  return static_cast<size_t>(host - url) + strcspn(host, "/?#");
}

// "scheme:" in front of target: letters first, then letters, digits,
// "+", "-" and "." up to a ":" that comes before any "/", "?" or "#".
size_t scheme_length(const char* target) {
  if (isalpha(static_cast<unsigned char>(target[0])) == 0) return 0;
  size_t n = 1;
  while (isalnum(static_cast<unsigned char>(target[n])) != 0 || strchr("+-.", target[n]) != nullptr) {
    if (target[n] == '\0') return 0;
    ++n;
  }
  return target[n] == ':' ? n + 1 : 0;
}

// Appends size bytes of text to out (of capacity, *used taken so far).
bool append(char* out, size_t capacity, size_t* used, const char* text, size_t size) {
  if (*used + size >= capacity) return false;
  memcpy(out + *used, text, size);
  *used += size;
  out[*used] = '\0';
  return true;
}

// Drops the last segment of out[from, *used), the "/" before it included.
void drop_last_segment(char* out, size_t from, size_t* used) {
  while (*used > from && out[*used - 1] != '/') --*used;
  if (*used > from) --*used;
  out[*used] = '\0';
}

// Appends path (size bytes, from its first "/") to out with its "." and
// ".." segments taken out, as a browser does.
bool append_path(char* out, size_t capacity, size_t* used, const char* path, size_t size) {
  size_t from = *used;
  const char* end = path + size;
  while (path < end) {
    const char* next = static_cast<const char*>(memchr(path + 1, '/', static_cast<size_t>(end - path - 1)));
    if (next == nullptr) next = end;
    size_t length = static_cast<size_t>(next - path);
    bool last = next == end;
    if (length == 2 && path[1] == '.') {  // "/."
      if (last && !append(out, capacity, used, "/", 1)) return false;
    } else if (length == 3 && path[1] == '.' && path[2] == '.') {  // "/.."
      drop_last_segment(out, from, used);
      if (last && !append(out, capacity, used, "/", 1)) return false;
    } else if (!append(out, capacity, used, path, length)) {
      return false;
    }
    path = next;
  }
  return true;
}

// Appends "path?query" (size bytes) to out, the path cleaned.
bool append_path_and_query(char* out, size_t capacity, size_t* used, const char* text, size_t size) {
  const char* query = static_cast<const char*>(memchr(text, '?', size));
  size_t path_size = query != nullptr ? static_cast<size_t>(query - text) : size;
  // A request always names a path: "http://host?q" asks for "/?q".
  if (path_size == 0 && !append(out, capacity, used, "/", 1)) return false;
  return append_path(out, capacity, used, text, path_size) &&
         append(out, capacity, used, text + path_size, size - path_size);
}

}  // namespace

bool base64_encode(const char* data, size_t size, char* out, size_t capacity) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t needed = (size + 2) / 3 * 4 + 1;
  if (capacity == 0) return false;
  out[0] = '\0';
  if (needed > capacity) return false;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  size_t o = 0;
  for (size_t i = 0; i < size; i += 3) {
    size_t left = size - i;
    uint32_t group = uint32_t{in[i]} << 16;
    if (left > 1) group |= uint32_t{in[i + 1]} << 8;
    if (left > 2) group |= in[i + 2];
    out[o++] = kAlphabet[(group >> 18) & 63];
    out[o++] = kAlphabet[(group >> 12) & 63];
    out[o++] = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out[o++] = left > 2 ? kAlphabet[group & 63] : '=';
  }
  out[o] = '\0';
  return true;
}

HttpStatus response_status(const char* text) {
  if (strncasecmp(text, "HTTP/", 5) != 0) return HttpStatus::kNotHttp;
  const char* c = text + 5;
  while (*c != '\0' && *c != ' ') ++c;
  while (*c == ' ') ++c;
  return strncmp(c, "200", 3) == 0 ? HttpStatus::kOk : HttpStatus::kNotOk;
}

bool content_length(const char* text, int64_t* length) {
  static constexpr char kName[] = "Content-Length:";
  constexpr size_t kNameLength = sizeof kName - 1;
  // Header lines begin after an LF; the status line is none of them.
  for (const char* line = strchr(text, '\n'); line != nullptr; line = strchr(line, '\n')) {
    ++line;
    if (strncasecmp(line, kName, kNameLength) != 0) continue;
    const char* value = line + kNameLength;
    return read_length(value, strcspn(value, "\n"), length);
  }
  return false;
}

bool encode_url_path(const char* text, char* out, size_t capacity) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unreserved, sub-delims, and the "/", ":" and "@" that a path segment
  // may hold; "\\" is the upstream's own directory mark, sent as it is.
  static constexpr char kKept[] = "-._~!$&'()*+,;=/:@\\";
  if (capacity == 0) return false;
  size_t o = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
    bool kept = *c < 0x80 && (isalnum(*c) != 0 || strchr(kKept, *c) != nullptr);
    size_t width = kept ? 1 : kPercentWidth;
    if (o + width >= capacity) {
      out[o] = '\0';
      return false;
    }
    if (kept) {
      out[o++] = static_cast<char>(*c);
    } else {
      out[o++] = '%';
      out[o++] = kHex[*c >> 4];
      out[o++] = kHex[*c & 0x0F];
    }
  }
  out[o] = '\0';
  return true;
}

int response_code(const char* text) {
  if (strncasecmp(text, "HTTP/", 5) != 0) return 0;
  const char* c = text + 5;
  while (*c != '\0' && *c != ' ') ++c;
  while (*c == ' ') ++c;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (isdigit(static_cast<unsigned char>(c[i])) == 0) return 0;
    code = code * 10 + (c[i] - '0');
  }
  return code;
}

bool is_redirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

LocationEnd location_value(const char* header, char out[kRedirectTargetCapacity]) {
  static constexpr char kName[] = "Location:";
  constexpr size_t kNameLength = sizeof kName - 1;
  out[0] = '\0';
  for (const char* line = strchr(header, '\n'); line != nullptr; line = strchr(line, '\n')) {
    ++line;
    if (strncasecmp(line, kName, kNameLength) != 0) continue;
    const char* value = line + kNameLength;
    size_t size = strcspn(value, "\n");
    while (size > 0 && (*value == ' ' || *value == '\t')) ++value, --size;
    while (size > 0 && (value[size - 1] == ' ' || value[size - 1] == '\t')) --size;
    if (size == 0) return LocationEnd::kMissing;
    if (size > kRedirectTargetMax) return LocationEnd::kTooLong;
    for (size_t i = 0; i < size; ++i) {
      unsigned char c = static_cast<unsigned char>(value[i]);
      if (c <= ' ' || c == 0x7f) return LocationEnd::kUnusable;
    }
    memcpy(out, value, size);
    out[size] = '\0';
    return LocationEnd::kFound;
  }
  return LocationEnd::kMissing;
}

ResolveEnd resolve_location(const char* base, const char* target, char* out, size_t capacity) {
  size_t size = strcspn(target, "#");  // the fragment is the client's own
  size_t scheme = scheme_length(target);
  size_t used = 0;
  out[0] = '\0';
  bool fits = true;
  if (scheme > 0 || (target[0] == '/' && target[1] == '/')) {
    bool http = scheme == kHttpLength && strncasecmp(target, kHttp, kHttpLength) == 0;
    bool https = scheme == kHttpsLength && strncasecmp(target, kHttps, kHttpsLength) == 0;
    if (scheme > 0 && !http && !https) return ResolveEnd::kNotHttp;
    // "//host" keeps the base's scheme; a named one is written in lower case.
    if (scheme == 0) https = base_scheme_length(base) == kHttpsLength;
    const char* rest = target + scheme;  // "//host[:port][/path][?query]"
    if (rest[0] != '/' || rest[1] != '/') return ResolveEnd::kNotHttp;
    size_t rest_size = size - scheme;
    size_t host = 2 + strcspn(rest + 2, "/?#");
    if (host > rest_size) host = rest_size;
    fits = (https ? append(out, capacity, &used, kHttps, kHttpsLength)
                  : append(out, capacity, &used, kHttp, kHttpLength)) &&
           append(out, capacity, &used, rest, host) &&
           append_path_and_query(out, capacity, &used, rest + host, rest_size - host);
  } else {
    size_t authority = authority_length(base);
    const char* base_path = base + authority;
    size_t base_path_size = strcspn(base_path, "?#");
    fits = append(out, capacity, &used, base, authority);
    if (fits && size == 0) {
      fits = append(out, capacity, &used, base_path, strcspn(base_path, "#"));
    } else if (fits && target[0] == '/') {
      fits = append_path_and_query(out, capacity, &used, target, size);
    } else if (fits && target[0] == '?') {
      fits = append_path(out, capacity, &used, base_path, base_path_size) &&
             append(out, capacity, &used, target, size);
    } else if (fits) {
      // The base's directory, then the target: merged first, cleaned after.
      const char* slash = static_cast<const char*>(memrchr(base_path, '/', base_path_size));
      size_t directory = slash != nullptr ? static_cast<size_t>(slash - base_path) + 1 : 0;
      char merged[kRedirectUrlCapacity];
      size_t merged_size = 0;
      bool merged_fits = (directory > 0 ? append(merged, sizeof merged, &merged_size, base_path, directory)
                                        : append(merged, sizeof merged, &merged_size, "/", 1)) &&
                         append(merged, sizeof merged, &merged_size, target, size);
      fits = merged_fits && append_path_and_query(out, capacity, &used, merged, merged_size);
    }
  }
  if (!fits) {
    out[0] = '\0';
    return ResolveEnd::kTooLong;
  }
  return ResolveEnd::kDone;
}

namespace {

// The value of the header line named name (with its ":"), blanks in
// front left out, after the line from; nullptr when there is none.
const char* field_after(const char* from, const char* name, const char** line_end) {
  size_t name_length = strlen(name);
  for (const char* line = strchr(from, '\n'); line != nullptr; line = strchr(line, '\n')) {
    ++line;
    if (strncasecmp(line, name, name_length) != 0) continue;
    const char* value = line + name_length;
    while (*value == ' ' || *value == '\t') ++value;
    *line_end = value + strcspn(value, "\n");
    return value;
  }
  return nullptr;
}

// True when a comma-separated list of tokens in [value, end) holds token.
bool lists_token(const char* value, const char* end, const char* token) {
  size_t length = strlen(token);
  while (value < end) {
    while (value < end && (*value == ' ' || *value == '\t' || *value == ',')) ++value;
    const char* item = value;
    while (value < end && *value != ',' && *value != ' ' && *value != '\t') ++value;
    if (static_cast<size_t>(value - item) == length && strncasecmp(item, token, length) == 0) {
      return true;
    }
  }
  return false;
}

// Any line named name whose list holds "close".
bool says_close(const char* header, const char* name) {
  const char* end = nullptr;
  for (const char* value = field_after(header, name, &end); value != nullptr;
       value = field_after(end, name, &end)) {
    if (lists_token(value, end, "close")) return true;
  }
  return false;
}

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar.
long long days_from_civil(long long year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  long long era = (year >= 0 ? year : year - 399) / 400;
  unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

// Reads exactly width digits at *c.
bool read_digits(const char** c, int width, unsigned* out) {
  *out = 0;
  for (int i = 0; i < width; ++i) {
    if (isdigit(static_cast<unsigned char>((*c)[i])) == 0) return false;
    *out = *out * 10 + static_cast<unsigned>((*c)[i] - '0');
  }
  *c += width;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as seconds since the epoch.
bool read_http_date(const char* c, long long* seconds) {
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* comma = strchr(c, ',');
  if (comma == nullptr || comma - c != 3 || comma[1] != ' ') return false;
  c = comma + 2;
  unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(&c, 2, &day) || *c++ != ' ') return false;
  unsigned month = 0;
  while (month < 12 && strncmp(c, kMonths + 3 * month, 3) != 0) ++month;
  if (month == 12 || c[3] != ' ') return false;
  c += 4;
  if (!read_digits(&c, 4, &year) || *c++ != ' ' || !read_digits(&c, 2, &hour) || *c++ != ':' ||
      !read_digits(&c, 2, &minute) || *c++ != ':' || !read_digits(&c, 2, &second)) {
    return false;
  }
  if (strncmp(c, " GMT", 4) != 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  *seconds = days_from_civil(year, month + 1, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace

bool keeps_connection(const char* header) {
  if (strncasecmp(header, "HTTP/1.1 ", 9) != 0) return false;
  return !says_close(header, "Connection:") && !says_close(header, "Proxy-Connection:");
}

long long retry_after_seconds(const char* header, long long now) {
  const char* end = nullptr;
  const char* value = field_after(header, "Retry-After:", &end);
  if (value == nullptr) return -1;
  while (end > value && (end[-1] == ' ' || end[-1] == '\t')) --end;
  int64_t seconds = 0;
  if (isdigit(static_cast<unsigned char>(*value)) != 0) {
    return read_length(value, static_cast<size_t>(end - value), &seconds) ? seconds : -1;
  }
  long long when = 0;
  if (!read_http_date(value, &when)) return -1;
  return when > now ? when - now : 0;
}

uint32_t split_port(char* text, uint32_t default_port) {
  char* close = text[0] == '[' ? strchr(text, ']') : nullptr;
  char* colon = strchr(close != nullptr ? close : text, ':');
  if (colon == nullptr) return default_port;
  *colon = '\0';
  return static_cast<uint32_t>(read_decimal(colon + 1));
}

bool split_url(const char* text, char out_host[kHttpTextCapacity], uint32_t* port,
               const char** path, bool* tls) {
  *tls = strncmp(text, kHttpsScheme, kHttpsSchemeLength) == 0;
  if (!*tls && strncmp(text, kHttpScheme, kHttpSchemeLength) != 0) return false;
  const char* start = text + (*tls ? kHttpsSchemeLength : kHttpSchemeLength);
  const char* slash = strchr(start, '/');
  size_t length = slash != nullptr ? static_cast<size_t>(slash - start) : strlen(start);
  if (length >= kHttpTextCapacity) return false;
  memcpy(out_host, start, length);
  out_host[length] = '\0';
  *path = slash != nullptr ? slash : start + strlen(start);
  *port = split_port(out_host, *tls ? kDefaultHttpsPort : kDefaultHttpPort);
  return true;
}

const char* header_field(const char* header, const char* name, size_t* size) {
  const char* end = nullptr;
  const char* value = field_after(header, name, &end);
  if (value == nullptr) return nullptr;
  size_t n = static_cast<size_t>(end - value);
  while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t' || value[n - 1] == '\r')) --n;
  *size = n;
  return value;
}
