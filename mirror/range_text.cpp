#include "mirror/range_text.h"

#include <cstring>
#include <strings.h>

#include "core/text.h"
#include "mirror/http_text.h"

namespace {

// A value that a request line can carry back as it came.
bool copy_value(const char* value, size_t size, char out[kValidatorCapacity]) {
  if (value == nullptr || size == 0 || size > kValidatorMax) return false;
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < ' ' || c == 0x7f) return false;
  }
  memcpy(out, value, size);
  out[size] = '\0';
  return true;
}

// Decimal digits at *c, at least one, up to a value that fits in 63 bits.
bool read_number(const char** c, int64_t* out) {
  const char* p = *c;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value > (INT64_MAX - (*p - '0')) / 10) return false;
    value = value * 10 + (*p - '0');
  }
  if (p == *c) return false;
  *c = p;
  *out = value;
  return true;
}

}  // namespace

bool answer_validator(const char* header, char out[kValidatorCapacity]) {
  out[0] = '\0';
  size_t size = 0;
  const char* etag = header_field(header, "ETag:", &size);
  // A weak tag says two versions may be alike, not byte for byte the same.
  bool strong = etag != nullptr && size >= 2 && etag[0] == '"';
  if (strong && copy_value(etag, size, out)) return true;
  const char* date = header_field(header, "Last-Modified:", &size);
  if (copy_value(date, size, out)) return true;
  out[0] = '\0';
  return false;
}

bool format_range_lines(char* out, size_t capacity, int64_t from, const char* validator) {
  return format_bounded(out, capacity, "Range: bytes=%lld-\r\nIf-Range: %s\r\n",
                        static_cast<long long>(from), validator);
}

bool content_range(const char* header, int64_t* first, int64_t* last, int64_t* total) {
  size_t size = 0;
  const char* value = header_field(header, "Content-Range:", &size);
  if (value == nullptr || size < 6 || strncasecmp(value, "bytes ", 6) != 0) return false;
  const char* c = value + 6;
  const char* end = value + size;
  while (c < end && *c == ' ') ++c;
  if (!read_number(&c, first) || *c++ != '-' || !read_number(&c, last) || *c++ != '/' ||
      !read_number(&c, total) || c != end) {
    return false;
  }
  return *first <= *last && *last < *total;
}
