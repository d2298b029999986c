// The pure steps of a LAN request: reading it to its end, the method and
// path, cleaning and containment, the join, and what the log may show.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "core/platform.h"
#include "core/text.h"
#include "lanserver/minihttp.h"
#include "mirror/filestore.h"

namespace {

// What replaces a credential in the log.
constexpr char kMasked[] = "***";

// Appends up to length characters, keeping room for the terminator.
void append_cut(char* out, size_t capacity, size_t* used, const char* text, size_t length) {
  size_t room = capacity - 1 - *used;
  if (length > room) length = room;
  memcpy(out + *used, text, length);
  *used += length;
  out[*used] = '\0';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_scheme_char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where the value of a credential header starts on this line, or nullptr.
const char* credential_value(const char* line) {
  static const char* const kNames[] = {"Authorization", "Proxy-Authorization"};
  for (const char* name : kNames) {
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0) continue;
    const char* p = line + n;
    while (is_blank(*p)) ++p;
    if (*p != ':') continue;
    ++p;
    while (is_blank(*p)) ++p;
    return p;
  }
  return nullptr;
}

// The value of one hex digit, or -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A component that decoding made into two dots: "%2e%2e", ".%2E".
bool made_dotdot(const char* component, size_t length, bool escaped) {
  return escaped && length == 2 && component[0] == '.' && component[1] == '.';
}

// Removes drop characters at every match of pattern, from the start of the
// path again after each removal, until the pattern no longer occurs.
void remove_each(char* path, const char* pattern, size_t drop) {
  for (char* at = strstr(path, pattern); at != nullptr; at = strstr(path, pattern))
    memmove(at, at + drop, strlen(at + drop) + 1);
}

// The method's letters in either case, then the space exactly.
bool starts_with_method(const char* text, const char* method) {
  for (; *method != '\0'; ++text, ++method) {
    if (*method == ' ' ? *text != ' ' : toupper(static_cast<unsigned char>(*text)) != *method)
      return false;
  }
  return true;
}

// The request line's version, after the path: HTTP/1.1 exactly, blanks
// after it allowed.
bool says_http11(const char* text) {
  const char* line_end = text + strcspn(text, "\n");
  const char* path = static_cast<const char*>(memchr(text, ' ', line_end - text));
  if (path == nullptr) return false;
  const char* version = static_cast<const char*>(memchr(path + 1, ' ', line_end - path - 1));
  if (version == nullptr) return false;
  static constexpr char kVersion[] = "HTTP/1.1";
  ++version;
  if (line_end - version < static_cast<ptrdiff_t>(sizeof kVersion - 1) ||
      memcmp(version, kVersion, sizeof kVersion - 1) != 0)
    return false;
  for (const char* p = version + sizeof kVersion - 1; p < line_end; ++p)
    if (!is_blank(*p)) return false;
  return true;
}

// The first header line named name (in either case), its value trimmed.
HeaderValue find_header(const char* text, const char* name) {
  size_t n = strlen(name);
  for (const char* line = strchr(text, '\n'); line != nullptr; line = strchr(line, '\n')) {
    ++line;
    if (strncasecmp(line, name, n) != 0 || line[n] != ':') continue;
    const char* value = line + n + 1;
    const char* end = value + strcspn(value, "\n");
    while (value < end && is_blank(*value)) ++value;
    while (end > value && is_blank(end[-1])) --end;
    return {value, static_cast<size_t>(end - value)};
  }
  return {nullptr, 0};
}

// The header's comma-separated list holds token, in either case.
bool lists_token(HeaderValue list, const char* token) {
  size_t n = strlen(token);
  for (HeaderValue item{}; next_list_item(&list, &item);) {
    if (item.length == n && strncasecmp(item.at, token, n) == 0) return true;
  }
  return false;
}

// A body follows the head: a Content-Length other than zero, or any
// Transfer-Encoding. The server never reads one, so its bytes would be
// taken for the next request.
bool announces_body(const char* text) {
  if (find_header(text, "Transfer-Encoding").at != nullptr) return true;
  HeaderValue length = find_header(text, "Content-Length");
  return length.at != nullptr && strspn(length.at, "0") < length.length;
}

// --- HTTP dates --------------------------------------------------------------

// Reads digits (between min and max of them) at *p, before end.
bool take_number(const char** p, const char* end, int min, int max, int* value) {
  int n = 0;
  *value = 0;
  while (*p < end && n < max && **p >= '0' && **p <= '9') {
    *value = *value * 10 + (**p - '0');
    ++*p;
    ++n;
  }
  return n >= min;
}

bool take_char(const char** p, const char* end, char c) {
  if (*p >= end || **p != c) return false;
  ++*p;
  return true;
}

bool take_month(const char** p, const char* end, int* month) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (end - *p < 3) return false;
  for (int m = 0; m < 12; ++m) {
    if (memcmp(*p, kMonths + 3 * m, 3) == 0) {
      *month = m + 1;
      *p += 3;
      return true;
    }
  }
  return false;
}

bool take_clock(const char** p, const char* end, int* hour, int* minute, int* second) {
  return take_number(p, end, 2, 2, hour) && take_char(p, end, ':') &&
         take_number(p, end, 2, 2, minute) && take_char(p, end, ':') &&
         take_number(p, end, 2, 2, second) && *hour < 24 && *minute < 60 && *second < 61;
}

void skip_blanks(const char** p, const char* end) {
  while (*p < end && **p == ' ') ++*p;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int month, int day) {
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t year_of_era = year - era * 400;
  int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

void request_begin(RequestReader* request) {
  request->text[0] = '\0';
  request->length = 0;
  request->received = 0;
  request->cut = false;
}

RequestState request_take(RequestReader* request, char byte) {
  ++request->received;
  if (byte != '\r') {
    size_t i = request->length;
    request->text[i] = byte;
    if (byte == '\n' && i >= 2 && request->text[i - 1] == '\n') {
      request->text[i] = '\0';
      return i < kRequestMinimum ? RequestState::kTooShort : RequestState::kComplete;
    }
    request->length = i + 1;
    if (request->length == kRequestMax) {
      request->text[kRequestMax] = '\0';
      request->cut = true;
      return RequestState::kComplete;
    }
  }
  return request->received < kRequestRawMax ? RequestState::kReading : RequestState::kOverlong;
}

bool request_has_nul(const RequestReader* request) {
  return memchr(request->text, '\0', request->length) != nullptr;
}

bool request_is_get(const char* text) { return request_method(text) == Method::kGet; }

Method request_method(const char* text) {
  if (starts_with_method(text, "GET ")) return Method::kGet;
  if (starts_with_method(text, "HEAD ")) return Method::kHead;
  return Method::kOther;
}

void request_path(const char* text, char* path, size_t capacity) {
  size_t skip = request_method(text) == Method::kHead ? 5 : 4;
  const char* start = strnlen(text, skip) == skip ? text + skip : "";
  size_t n = strcspn(start, " \n");
  if (n > capacity - 1) n = capacity - 1;
  memcpy(path, start, n);
  path[n] = '\0';
}

bool decode_request_path(const char* path, char* out, size_t capacity) {
  if (strlen(path) >= capacity) return false;
  bool any = false;
  size_t o = 0;
  size_t component = 0;  // where the component being decoded starts in out
  bool escaped = false;  // it holds an escape
  for (const char* c = path;; ++c) {
    if (*c == '/' || *c == '\\' || *c == '\0') {
      if (made_dotdot(out + component, o - component, escaped)) return false;
      out[o++] = *c;
      if (*c == '\0') return any;
      component = o;
      escaped = false;
      continue;
    }
    char byte = *c;
    if (byte == '%') {
      int high = hex_digit(c[1]);
      int low = high < 0 ? -1 : hex_digit(c[2]);
      if (low < 0) return false;
      byte = static_cast<char>(high * 16 + low);
      if (byte == '/' || byte == '\\' || byte == '\0') return false;
      c += 2;
      any = escaped = true;
    }
    out[o++] = byte;
  }
}

void clean_request_path(char* path) {
  remove_each(path, "//", 1);
  remove_each(path, "/../", 3);
  remove_each(path, "/./", 2);
}

bool path_leaves_base(const char* cleaned) { return has_dotdot_component(cleaned); }

bool join_request_path(char* out, size_t capacity, const char* basepath, const char* cleaned) {
  if (!format_bounded(out, capacity, "%s/%s", basepath, cleaned)) return false;
  normalize_path(out);
  return true;
}

void mask_credentials(const char* text, char* out, size_t capacity) {
  size_t used = 0;
  out[0] = '\0';
  bool folding = false;  // the line before was a masked header
  for (const char* line = text; *line != '\0';) {
    const char* end = line + strcspn(line, "\n");
    const char* value = nullptr;
    if (folding && is_blank(line[0])) {
      value = line;
      while (is_blank(*value)) ++value;
    } else {
      value = credential_value(line);
    }
    folding = value != nullptr;
    if (value == nullptr || value >= end) {
      append_cut(out, capacity, &used, line, static_cast<size_t>(end - line));
    } else {
      append_cut(out, capacity, &used, line, static_cast<size_t>(value - line));
      append_cut(out, capacity, &used, kMasked, sizeof kMasked - 1);
    }
    if (*end == '\0') break;
    append_cut(out, capacity, &used, "\n", 1);
    line = end + 1;
  }
}

void mask_url_credentials(const char* text, char* out, size_t capacity) {
  size_t used = 0;
  out[0] = '\0';
  const char* copied = text;  // what lies before this is in out already
  for (const char* colon = strstr(text, ":/"); colon != nullptr; colon = strstr(colon + 1, ":/")) {
    // A scheme of two characters or more, so that a drive letter is none.
    const char* scheme = colon;
    while (scheme > copied && is_scheme_char(scheme[-1])) --scheme;
    while (scheme < colon && !isalpha(static_cast<unsigned char>(*scheme))) ++scheme;
    const char* authority = colon + 2;
    if (*authority == '/') ++authority;
    size_t length = strcspn(authority, "/\\ \t\n?#");
    const void* at = memrchr(authority, '@', length);
    if (colon - scheme < 2 || at == nullptr) continue;
    append_cut(out, capacity, &used, copied, static_cast<size_t>(authority - copied));
    append_cut(out, capacity, &used, kMasked, sizeof kMasked - 1);
    copied = static_cast<const char*>(at);
    colon = copied;
  }
  append_cut(out, capacity, &used, copied, strlen(copied));
}

void client_text_for_log(const char* text, size_t kept, char* out, size_t capacity) {
  char masked[kWorkCapacity];
  mask_url_credentials(text, masked, sizeof masked);
  size_t budget = (kept < kBaseShownMax ? kept : kBaseShownMax) + kClientTextLogMax;
  if (budget + sizeof kCutMark > capacity) budget = capacity - sizeof kCutMark;
  if (escape_controls(masked, out, budget + 1)) return;
  memcpy(out + strlen(out), kCutMark, sizeof kCutMark);
}

bool next_list_item(HeaderValue* rest, HeaderValue* item) {
  const char* p = rest->at;
  const char* end = rest->at + rest->length;
  while (p < end && (is_blank(*p) || *p == ',')) ++p;
  if (p == end) return false;
  const char* start = p;
  while (p < end && *p != ',') ++p;
  const char* item_end = p;
  while (item_end > start && is_blank(item_end[-1])) --item_end;
  *item = HeaderValue{start, static_cast<size_t>(item_end - start)};
  *rest = HeaderValue{p, static_cast<size_t>(end - p)};
  return true;
}

bool request_says_http11(const char* text) { return says_http11(text); }

RequestHead request_head(const char* text) {
  RequestHead head{};
  head.method = request_method(text);
  head.http11 = says_http11(text);
  if (!head.http11) return head;
  head.close = lists_token(find_header(text, "Connection"), "close");
  head.body = announces_body(text);
  head.range = find_header(text, "Range");
  head.if_range = find_header(text, "If-Range");
  head.if_none_match = find_header(text, "If-None-Match");
  head.if_modified_since = find_header(text, "If-Modified-Since");
  return head;
}

ByteRange parse_byte_range(HeaderValue value) {
  static constexpr char kUnit[] = "bytes=";
  constexpr size_t kUnitLength = sizeof kUnit - 1;
  ByteRange none{RangeForm::kNone, 0, 0};
  if (value.at == nullptr || value.length <= kUnitLength ||
      strncasecmp(value.at, kUnit, kUnitLength) != 0)
    return none;
  const char* range_text = value.at + kUnitLength;
  size_t length = value.length - kUnitLength;
  if (memchr(range_text, ',', length) != nullptr) return none;  // several: the whole file
  const char* dash = static_cast<const char*>(memchr(range_text, '-', length));
  if (dash == nullptr) return none;
  size_t before = static_cast<size_t>(dash - range_text);
  size_t after = length - before - 1;
  int64_t first = 0;
  int64_t last = 0;
  bool has_first = read_length(range_text, before, &first);
  bool has_last = read_length(dash + 1, after, &last);
  bool blank_first = strspn(range_text, " \t") >= before;
  bool blank_last = strspn(dash + 1, " \t") >= after;
  if (has_first && has_last && first <= last)
    return {RangeForm::kFromTo, static_cast<uint64_t>(first), static_cast<uint64_t>(last)};
  if (has_first && blank_last) return {RangeForm::kFrom, static_cast<uint64_t>(first), 0};
  if (blank_first && has_last) return {RangeForm::kSuffix, static_cast<uint64_t>(last), 0};
  return none;
}

RangeFit fit_byte_range(const ByteRange& range, uint64_t length, uint64_t* first, uint64_t* count) {
  uint64_t start = range.first;
  uint64_t last = length - 1;
  switch (range.form) {
    case RangeForm::kNone: return RangeFit::kWhole;
    case RangeForm::kFromTo:
      if (range.last < last) last = range.last;
      break;
    case RangeForm::kFrom: break;
    case RangeForm::kSuffix:
      if (range.first == 0) return RangeFit::kUnsatisfiable;
      start = range.first < length ? length - range.first : 0;
      break;
  }
  if (length == 0 || start >= length) return RangeFit::kUnsatisfiable;
  *first = start;
  *count = last - start + 1;
  return RangeFit::kPart;
}

bool read_http_date(HeaderValue value, int64_t* seconds) {
  if (value.at == nullptr) return false;
  const char* p = value.at;
  const char* end = value.at + value.length;
  while (p < end && isalpha(static_cast<unsigned char>(*p))) ++p;  // the day's name
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  bool read = false;
  if (take_char(&p, end, ',')) {
    skip_blanks(&p, end);
    const char* fields = p;
    // "06 Nov 1994 08:49:37 GMT"
    read = take_number(&p, end, 1, 2, &day) && take_char(&p, end, ' ') &&
           take_month(&p, end, &month) && take_char(&p, end, ' ') &&
           take_number(&p, end, 4, 4, &year);
    if (!read) {
      // "06-Nov-94 08:49:37 GMT"
      p = fields;
      read = take_number(&p, end, 2, 2, &day) && take_char(&p, end, '-') &&
             take_month(&p, end, &month) && take_char(&p, end, '-') &&
             take_number(&p, end, 2, 2, &year);
      year += year < 70 ? 2000 : 1900;
    }
    static constexpr char kZone[] = " GMT";
    read = read && take_char(&p, end, ' ') && take_clock(&p, end, &hour, &minute, &second) &&
           end - p == static_cast<ptrdiff_t>(sizeof kZone - 1) &&
           memcmp(p, kZone, sizeof kZone - 1) == 0;
  } else {
    // "Sun Nov  6 08:49:37 1994"
    read = take_char(&p, end, ' ') && take_month(&p, end, &month);
    skip_blanks(&p, end);
    read = read && take_number(&p, end, 1, 2, &day) && take_char(&p, end, ' ') &&
           take_clock(&p, end, &hour, &minute, &second) && take_char(&p, end, ' ') &&
           take_number(&p, end, 4, 4, &year) && p == end;
  }
  if (!read || day < 1 || day > 31) return false;
  *seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}
