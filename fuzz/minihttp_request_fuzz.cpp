// Arbitrary bytes through every step of a LAN session that needs no
// socket: the request reader and its bounds, the log masking and
// escaping, the method and path, the cleaning, the containment test and
// the join. Aborts when a step breaks what it promises, above all when a
// path that passes reaches above base or a log text spans lines.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/text.h"
#include "lanserver/minihttp.h"

namespace {

constexpr char kBase[] = "/srv/mirror";

void check(bool holds) {
  if (!holds) abort();
}

// Every segment of the joined path after base, ".." climbing one level:
// never above base.
bool stays_below_base(const char* joined) {
  size_t base = strlen(kBase);
  if (strncmp(joined, kBase, base) != 0 || joined[base] != '/') return false;
  int depth = 0;
  for (const char* segment = joined + base + 1; *segment != '\0';) {
    size_t n = strcspn(segment, "/");
    if (n == 2 && segment[0] == '.' && segment[1] == '.') {
      if (--depth < 0) return false;
    } else if (n > 0 && !(n == 1 && segment[0] == '.')) {
      ++depth;
    }
    segment += n;
    if (*segment == '/') ++segment;
  }
  return true;
}

// A credential header line of the masked text shows "***" (or a cut part
// of it), or nothing.
void check_masked(const char* shown) {
  bool folding = false;
  for (const char* line = shown; *line != '\0';) {
    size_t n = strcspn(line, "\n");
    const char* value = nullptr;
    if (folding && (line[0] == ' ' || line[0] == '\t')) {
      value = line;
    } else {
      for (const char* name : {"Authorization", "Proxy-Authorization"}) {
        size_t k = strlen(name);
        if (strncasecmp(line, name, k) != 0) continue;
        const char* p = line + k;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == ':') value = p + 1;
      }
    }
    folding = value != nullptr;
    if (value != nullptr) {
      while (*value == ' ' || *value == '\t') ++value;
      size_t shown_length = static_cast<size_t>(line + n - value);
      check(shown_length <= 3 && strncmp(value, "***", shown_length) == 0);
    }
    line += n;
    if (*line == '\n') ++line;
  }
}

// No URL in the text shows a user or password: whatever stands between
// "scheme:/" (or "://") and the last "@" of the authority is "***".
void check_urls_masked(const char* shown) {
  for (const char* colon = strstr(shown, ":/"); colon != nullptr; colon = strstr(colon + 1, ":/")) {
    const char* authority = colon + 2;
    if (*authority == '/') ++authority;
    size_t n = strcspn(authority, "/\\ \t\n?#");
    const char* at = static_cast<const char*>(memrchr(authority, '@', n));
    if (at == nullptr) continue;
    // A scheme of one character (a drive letter) is left alone.
    const char* scheme = colon;
    while (scheme > shown && (isalnum(static_cast<unsigned char>(scheme[-1])) ||
                              strchr("+-.", scheme[-1]) != nullptr))
      --scheme;
    while (scheme < colon && !isalpha(static_cast<unsigned char>(*scheme))) ++scheme;
    if (colon - scheme < 2) continue;
    const char* userinfo = static_cast<const char*>(memrchr(authority, '@', at - authority));
    const char* start = userinfo != nullptr ? userinfo + 1 : authority;
    check(at - start == 3 && strncmp(start, "***", 3) == 0);
  }
}

// What log_client_text writes: masked, escaped, one line, within its
// share of the line, with nothing left that the log would escape.
void check_shown(const char* text, size_t kept = 0) {
  char masked[kWorkCapacity];
  mask_url_credentials(text, masked, sizeof masked);
  check(strlen(masked) < sizeof masked);
  if (strlen(masked) + 1 < sizeof masked) check_urls_masked(masked);
  char shown[kClientTextLogCapacity];
  client_text_for_log(text, kept, shown, sizeof shown);
  check(strlen(shown) <= kept + kClientTextLogMax + strlen(kCutMark));
  char again[kClientTextLogCapacity];
  check(escape_controls(shown, again, sizeof again) && strcmp(again, shown) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RequestReader request;
  request_begin(&request);
  RequestState state = RequestState::kReading;
  size_t taken = 0;
  while (taken < size && state == RequestState::kReading)
    state = request_take(&request, static_cast<char>(data[taken++]));
  check(request.received == taken && taken <= kRequestRawMax);
  check(state != RequestState::kOverlong || taken == kRequestRawMax);
  if (state != RequestState::kComplete) return 0;
  check(request.length <= kRequestMax && request.text[request.length] == '\0');

  char shown[kRequestCapacity];
  mask_credentials(request.text, shown, sizeof shown);
  check_masked(shown);
  check_shown(shown);
  if (!request_is_get(request.text) || request_has_nul(&request)) return 0;

  char path[kRequestCapacity];
  request_path(request.text, path, sizeof path);
  check(strpbrk(path, " \n") == nullptr);
  check_shown(path);
  clean_request_path(path);
  check(strstr(path, "//") == nullptr && strstr(path, "/../") == nullptr &&
        strstr(path, "/./") == nullptr);
  char joined[kWorkCapacity];
  check(join_request_path(joined, sizeof joined, kBase, path));
  check_shown(joined, strlen(kBase) + 1);
  if (!path_leaves_base(path)) check(stays_below_base(joined));
  return 0;
}
