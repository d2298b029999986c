// Which answer a request for an open file gets, and its header.
#include "lanserver/answer.h"

#include <cstdarg>
#include <cstring>

#include "core/text.h"

namespace {

// The header a request that is not HTTP/1.1 gets, as it always was.
constexpr char kHttp10Header[] =
    "HTTP/1.0 200 OK\r\nServer: vestrel\r\nContent-Length: %llu\r\nConnection: close\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";

// What Content-Range says, if anything.
enum class RangeLine : unsigned char { kNone, kPart, kLengthOnly };

// Each HTTP/1.1 answer's status line and the header lines it carries
// beyond those all of them carry (Server, Date, Last-Modified, ETag,
// Accept-Ranges, Connection).
struct StatusRow {
  Status status;
  const char* line;
  RangeLine range;
  bool length;  // Content-Length and Content-Type
};
constexpr StatusRow kStatusRows[] = {
    {Status::kOk, "200 OK", RangeLine::kNone, true},
    {Status::kPartial, "206 Partial Content", RangeLine::kPart, true},
    {Status::kNotModified, "304 Not Modified", RangeLine::kNone, false},
    {Status::kUnsatisfiable, "416 Range Not Satisfiable", RangeLine::kLengthOnly, true},
};

// The answers without a file: the status line, and the text that is the
// body, which says the same for a person reading it.
struct RefusalRow {
  Status status;
  const char* line;
  const char* extra;  // a header line of its own, or ""
};
constexpr RefusalRow kRefusalRows[] = {
    {Status::kNotFound, "404 Not Found", ""},
    {Status::kBadRequest, "400 Bad Request", ""},
    {Status::kNotAllowed, "405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
};

const RefusalRow& refusal_row(Status status) {
  for (const RefusalRow& row : kRefusalRows) {
    if (row.status == status) return row;
  }
  return kRefusalRows[0];
}

const StatusRow& status_row(Status status) {
  for (const StatusRow& row : kStatusRows) {
    if (row.status == status) return row;
  }
  return kStatusRows[0];
}

bool same_text(HeaderValue value, const char* text) {
  return value.length == strlen(text) && memcmp(value.at, text, value.length) == 0;
}

// If-None-Match: "*", or a list of tags one of which is the file's, a weak
// one ("W/") counting as well (a GET compares them weakly).
bool none_match_holds(HeaderValue list, const char* etag) {
  for (HeaderValue entry{}; next_list_item(&list, &entry);) {
    if (entry.length >= 2 && memcmp(entry.at, "W/", 2) == 0) {
      entry.at += 2;
      entry.length -= 2;
    }
    if (same_text(entry, "*") || same_text(entry, etag)) return true;
  }
  return false;
}

bool not_modified(const RequestHead& head, const FileFacts& file, const char* etag) {
  if (head.if_none_match.at != nullptr) return none_match_holds(head.if_none_match, etag);
  int64_t since = 0;
  return read_http_date(head.if_modified_since, &since) && file.modified <= since;
}

// If-Range: the range is sent only for the file the client holds part of,
// named by its strong ETag or its exact date; otherwise the whole file.
bool if_range_holds(HeaderValue value, const FileFacts& file, const char* etag) {
  if (value.at == nullptr) return true;
  bool names_tag = value.length > 0 &&
                   (value.at[0] == '"' || (value.length >= 2 && memcmp(value.at, "W/", 2) == 0));
  if (names_tag) return same_text(value, etag);
  int64_t date = 0;
  return read_http_date(value, &date) && date == file.modified;
}

// Appends a formatted piece; false once the header no longer fits.
bool append(char* out, size_t capacity, size_t* used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
bool append(char* out, size_t capacity, size_t* used, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool fit = vformat_bounded(out + *used, capacity - *used, format, args);
  va_end(args);
  *used += strlen(out + *used);
  return fit;
}

// Writes prefix, then value in exactly width decimal digits; past them.
char* put_digits(char* p, const char* prefix, int value, int width) {
  size_t n = strlen(prefix);
  memcpy(p, prefix, n);
  p += n;
  for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
  return p + width;
}

// The Date of answers formed within one second, formed once: the clock
// and the digits cost more than the copy.
struct DateCache {
  int64_t second = -1;
  char text[kHttpDateCapacity];
};

const char* date_text(int64_t now) {
  thread_local DateCache cache;
  if (cache.second != now) {
    format_http_date(now, cache.text);
    cache.second = now;
  }
  return cache.text;
}

int64_t floor_divide(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

Answer plan_answer(const RequestHead& head, const FileFacts& file) {
  Answer answer{Status::kOk, head.http11, head.method != Method::kHead, 0, file.length};
  if (!head.http11) return answer;
  // Formed only for a request that names a tag.
  char etag[kEtagCapacity] = "";
  if (head.if_none_match.at != nullptr || head.if_range.at != nullptr) format_etag(file, etag);
  if (not_modified(head, file, etag)) {
    answer.status = Status::kNotModified;
    answer.body = false;
    answer.count = 0;
    return answer;
  }
  ByteRange range = parse_byte_range(head.range);
  if (!if_range_holds(head.if_range, file, etag)) range.form = RangeForm::kNone;
  switch (fit_byte_range(range, file.length, &answer.first, &answer.count)) {
    case RangeFit::kWhole:
      break;
    case RangeFit::kPart:
      answer.status = Status::kPartial;
      break;
    case RangeFit::kUnsatisfiable:
      answer.status = Status::kUnsatisfiable;
      answer.body = false;
      answer.first = 0;
      answer.count = 0;
      break;
  }
  return answer;
}

void format_http_date(int64_t seconds, char* out) {
  static const char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int64_t days = floor_divide(seconds, 86400);
  int64_t in_day = seconds - days * 86400;
  // The civil date of a day count, proleptic Gregorian calendar.
  int64_t z = days + 719468;
  int64_t era = floor_divide(z, 146097);
  int64_t day_of_era = z - era * 146097;
  int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t mp = (5 * day_of_year + 2) / 153;
  int day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  long long year = static_cast<long long>(year_of_era + era * 400 + (month <= 2));
  int weekday = static_cast<int>(days - floor_divide(days, 7) * 7);
  if (year < 0 || year > 9999) {
    format_bounded(out, kHttpDateCapacity, "%.3s, %02d %.3s %04lld %02d:%02d:%02d GMT",
                   kDays + 3 * weekday, day, kMonths + 3 * (month - 1), year,
                   static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                   static_cast<int>(in_day % 60));
    return;
  }
  // Written digit by digit: every HTTP/1.1 answer forms two dates.
  char* p = out;
  memcpy(p, kDays + 3 * weekday, 3);
  p = put_digits(p + 3, ", ", day, 2);
  *p++ = ' ';
  memcpy(p, kMonths + 3 * (month - 1), 3);
  p = put_digits(p + 3, " ", static_cast<int>(year), 4);
  p = put_digits(p, " ", static_cast<int>(in_day / 3600), 2);
  p = put_digits(p, ":", static_cast<int>(in_day / 60 % 60), 2);
  p = put_digits(p, ":", static_cast<int>(in_day % 60), 2);
  memcpy(p, " GMT", 5);
}

void format_etag(const FileFacts& file, char* out) {
  format_bounded(out, kEtagCapacity, "\"%llx-%llx\"",
                 static_cast<unsigned long long>(file.modified),
                 static_cast<unsigned long long>(file.length));
}

size_t format_answer_header(char* out, size_t capacity, const Answer& answer, const FileFacts& file,
                            int64_t now) {
  if (answers_without_file(answer.status)) return format_refusal(out, capacity, answer, now);
  if (!answer.http11) {
    // 64 bits on both systems: Windows' unsigned long would announce a
    // file of 4 GiB and more modulo 4 GiB, then stream all of it.
    format_bounded(out, capacity, kHttp10Header, static_cast<unsigned long long>(answer.count));
    return strlen(out);
  }
  const StatusRow& row = status_row(answer.status);
  const char* date = date_text(now);
  char modified[kHttpDateCapacity];
  char etag[kEtagCapacity];
  format_http_date(file.modified, modified);
  format_etag(file, etag);
  size_t used = 0;
  out[0] = '\0';
  append(out, capacity, &used,
         "HTTP/1.1 %s\r\nServer: vestrel\r\nDate: %s\r\nLast-Modified: %s\r\nETag: %s\r\n"
         "Accept-Ranges: bytes\r\n",
         row.line, date, modified, etag);
  if (row.range == RangeLine::kPart) {
    append(out, capacity, &used, "Content-Range: bytes %llu-%llu/%llu\r\n",
           static_cast<unsigned long long>(answer.first),
           static_cast<unsigned long long>(answer.first + answer.count - 1),
           static_cast<unsigned long long>(file.length));
  } else if (row.range == RangeLine::kLengthOnly) {
    append(out, capacity, &used, "Content-Range: bytes */%llu\r\n",
           static_cast<unsigned long long>(file.length));
  }
  // HTTP/1.1 connections stay open unless said otherwise.
  const char* connection = answer.keep_alive ? "" : "Connection: close\r\n";
  if (row.length) {
    append(out, capacity, &used,
           "Content-Length: %llu\r\n%s"
           "Content-Type: application/octet-stream\r\n\r\n",
           static_cast<unsigned long long>(answer.count), connection);
  } else {
    append(out, capacity, &used, "%s\r\n", connection);
  }
  return used;
}

bool answers_without_file(Status status) {
  return status == Status::kNotFound || status == Status::kBadRequest ||
         status == Status::kNotAllowed;
}

Answer refusal_answer(Status status, Method method) {
  return {status, true, method != Method::kHead, 0, strlen(refusal_row(status).line) + 1, false};
}

uint64_t file_bytes(const Answer& answer) {
  return answer.body && !answers_without_file(answer.status) ? answer.count : 0;
}

size_t format_refusal(char* out, size_t capacity, const Answer& answer, int64_t now) {
  const RefusalRow& row = refusal_row(answer.status);
  size_t used = 0;
  out[0] = '\0';
  append(out, capacity, &used,
         "HTTP/1.1 %s\r\nServer: vestrel\r\nDate: %s\r\n%sContent-Length: %llu\r\n%s"
         "Content-Type: text/plain\r\n\r\n",
         row.line, date_text(now), row.extra, static_cast<unsigned long long>(answer.count),
         answer.keep_alive ? "" : "Connection: close\r\n");
  if (answer.body) append(out, capacity, &used, "%s\n", row.line);
  return used;
}
