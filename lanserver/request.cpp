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

bool request_is_get(const char* text) {
  return (text[0] == 'G' || text[0] == 'g') && (text[1] == 'E' || text[1] == 'e') &&
         (text[2] == 'T' || text[2] == 't') && text[3] == ' ';
}

void request_path(const char* text, char* path, size_t capacity) {
  const char* start = strnlen(text, 4) == 4 ? text + 4 : "";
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

bool client_admitted(uint32_t address, uint32_t net, uint32_t mask) {
  return (address & mask) == net;
}
