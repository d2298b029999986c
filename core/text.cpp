#include "core/text.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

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

int64_t read_decimal64(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  // The magnitude is kept as the negative value, whose range reaches one
  // further; it stops growing at the limit.
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    int digit = *text - '0';
    value = value < (INT64_MIN + digit) / 10 ? INT64_MIN : value * 10 - digit;
  }
  if (negative) return value;
  return value == INT64_MIN ? INT64_MAX : -value;
}

namespace {

bool is_length_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

bool read_length(const char* text, size_t size, int64_t* value) {
  size_t i = 0;
  while (i < size && is_length_blank(text[i])) ++i;
  size_t first_digit = i;
  int64_t result = 0;
  for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Checked before it multiplies, so nothing ever overflows.
    if (result > (INT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  if (i == first_digit) return false;
  while (i < size && is_length_blank(text[i])) ++i;
  if (i != size) return false;
  *value = result;
  return true;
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

bool is_path_separator(char c, bool backslashes) { return c == '/' || (backslashes && c == '\\'); }

void fold_slashes(char* text, bool backslashes, bool keep_leading_pair) {
  auto separator = [backslashes](char c) { return is_path_separator(c, backslashes); };
  size_t out = 0;
  size_t in = 0;
  if (keep_leading_pair && separator(text[0]) && separator(text[1])) {
    text[0] = text[1] = '/';
    out = in = 2;
    while (separator(text[in])) ++in;
  }
  for (; text[in] != '\0'; ++in) {
    char c = backslashes && text[in] == '\\' ? '/' : text[in];
    if (c == '/' && out > 0 && text[out - 1] == '/') continue;
    text[out++] = c;
  }
  text[out] = '\0';
}

namespace {

constexpr const char* kWindowsDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
constexpr const char* kNumberedWindowsDevices[] = {"COM", "LPT"};

// The component's name as Windows matches it against its devices: up to
// the first "." and without trailing blanks.
size_t device_stem_length(const char* component, size_t length) {
  const char* dot = static_cast<const char*>(memchr(component, '.', length));
  size_t stem = dot != nullptr ? static_cast<size_t>(dot - component) : length;
  while (stem > 0 && component[stem - 1] == ' ') --stem;
  return stem;
}

// The first n letters of text are those of upper, in any case.
bool starts_as(const char* text, const char* upper, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (toupper(static_cast<unsigned char>(text[i])) != upper[i]) return false;
  }
  return true;
}

bool is_windows_device(const char* component, size_t length) {
  size_t stem = device_stem_length(component, length);
  for (const char* device : kWindowsDevices) {
    if (stem == strlen(device) && starts_as(component, device, stem)) return true;
  }
  for (const char* device : kNumberedWindowsDevices) {
    if (stem == 4 && starts_as(component, device, 3) && component[3] >= '0' && component[3] <= '9')
      return true;
  }
  return false;
}

}  // namespace

bool names_windows_device(const char* path) {
  const char* component = path;
  for (const char* c = path;; ++c) {
    if (*c != '/' && *c != '\0') continue;
    if (is_windows_device(component, static_cast<size_t>(c - component))) return true;
    if (*c == '\0') return false;
    component = c + 1;
  }
}

bool path_within(const char* inner, const char* outer, bool ignore_case) {
  size_t n = strlen(outer);
  if (n > 0 && outer[n - 1] == '/') --n;  // "/" itself, or a drive's root
  int differs = ignore_case ? strncasecmp(inner, outer, n) : strncmp(inner, outer, n);
  return differs == 0 && (inner[n] == '\0' || inner[n] == '/');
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

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t utf8_length(const unsigned char* p) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return is_continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= low && p[1] <= high && is_continuation(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= low && p[1] <= high && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

namespace {

// Length of the valid UTF-8 sequence of a character from U+00A0 up at p
// (2 to 4 bytes), else 0: besides what utf8_length refuses, the C1
// controls U+0080 to U+009F, which terminals obey like ESC [ and ESC ].
size_t utf8_printable_length(const unsigned char* p) {
  if (p[0] < 0x80) return 0;
  if (p[0] == 0xC2 && p[1] < 0xA0) return 0;
  return utf8_length(p);
}

// The piece of the log that stands for the character at c: itself, or an
// escape of its first byte. Its width in *width, the bytes it stands for
// returned.
size_t escape_piece(const unsigned char* c, char piece[kEscapeWidth], size_t* width) {
  static const char kHex[] = "0123456789ABCDEF";
  if (*c >= 0x20 && *c < 0x7F) {
    piece[0] = static_cast<char>(*c);
    *width = 1;
    return 1;
  }
  if (*c >= 0x80) {
    size_t n = utf8_printable_length(c);
    if (n > 0) {
      memcpy(piece, c, n);
      *width = n;
      return n;
    }
  }
  piece[0] = '\\';
  *width = 2;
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
    *width = kEscapeWidth;
  }
  return 1;
}

}  // namespace

bool escape_controls(const char* text, char* out, size_t capacity) {
  if (capacity == 0) return text[0] == '\0';
  size_t used = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0;) {
    char piece[kEscapeWidth];
    size_t width = 0;
    size_t taken = escape_piece(c, piece, &width);
    if (used + width > capacity - 1) {
      out[used] = '\0';
      return false;
    }
    memcpy(out + used, piece, width);
    used += width;
    c += taken;
  }
  out[used] = '\0';
  return true;
}
