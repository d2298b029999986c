#include "core/text.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

bool is_list_separator(char c) { return c == ',' || c == ';'; }

}  // namespace

bool format_bounded(char* out, size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool whole = vformat_bounded(out, capacity, format, args);
  va_end(args);
  return whole;
}

bool vformat_bounded(char* out, size_t capacity, const char* format, va_list args) {
  int length = vsnprintf(out, capacity, format, args);
  if (length < 0) {
    if (capacity > 0) out[0] = '\0';
    return false;
  }
  return static_cast<size_t>(length) < capacity;
}

void copy_cut(char* out, size_t capacity, const char* source) {
  if (capacity == 0) return;
  size_t n = strnlen(source, capacity - 1);
  memcpy(out, source, n);
  out[n] = '\0';
}

int32_t read_decimal(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  return read_signed_decimal(text);
}

int32_t read_signed_decimal(const char* text) {
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  // The magnitude stops growing just past the 32-bit range, so nothing
  // overflows however many digits follow.
  constexpr int64_t kMagnitudeCap = int64_t{INT32_MAX} + 1;
  int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > kMagnitudeCap) magnitude = kMagnitudeCap;
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(value);
}

bool list_take_entry(const char* list, size_t* position, char* entry, size_t capacity,
                     ListOverflow overflow) {
  size_t p = *position;
  size_t n = 0;
  while (list[p] != '\0' && !is_list_separator(list[p]) && n + 1 < capacity) entry[n++] = list[p++];
  entry[n] = '\0';
  if (is_list_separator(list[p])) {
    ++p;
  } else if (list[p] != '\0' && overflow == ListOverflow::kDropNextChar) {
    ++p;
  }
  *position = p;
  return list[p] != '\0';
}

void fold_slashes(char* text, bool backslashes) {
  size_t out = 0;
  for (size_t in = 0; text[in] != '\0'; ++in) {
    char c = backslashes && text[in] == '\\' ? '/' : text[in];
    if (c == '/' && out > 0 && text[out - 1] == '/') continue;
    text[out++] = c;
  }
  text[out] = '\0';
}

bool has_dotdot_component(const char* path) {
  const char* segment = path;
  for (const char* c = path;; ++c) {
    if (*c == '/' || *c == '\\' || *c == '\0') {
      if (c - segment == 2 && segment[0] == '.' && segment[1] == '.') return true;
      if (*c == '\0') return false;
      segment = c + 1;
    }
  }
}

bool escape_controls(const char* text, char* out, size_t capacity) {
  if (capacity == 0) return text[0] == '\0';
  static const char kHex[] = "0123456789ABCDEF";
  size_t used = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
    char piece[kEscapeWidth] = {static_cast<char>(*c)};
    size_t width = 1;
    if (*c < 0x20 || *c == 0x7F) {
      piece[0] = '\\';
      width = 2;
      if (*c == '\n') {
        piece[1] = 'n';
      } else if (*c == '\r') {
        piece[1] = 'r';
      } else if (*c == '\t') {
        piece[1] = 't';
      } else {
        piece[1] = 'x';
        piece[2] = kHex[*c >> 4];
        piece[3] = kHex[*c & 0xF];
        width = kEscapeWidth;
      }
    }
    if (used + width > capacity - 1) {
      out[used] = '\0';
      return false;
    }
    memcpy(out + used, piece, width);
    used += width;
  }
  out[used] = '\0';
  return true;
}
