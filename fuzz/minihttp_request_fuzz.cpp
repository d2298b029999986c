// Arbitrary bytes through every step of a LAN session that needs no
// socket: the request reader, the log masking, the method and path, the
// cleaning, the containment test and the join. Aborts when a step breaks
// what it promises, above all when a path that passes reaches above base.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RequestReader request;
  request_begin(&request);
  RequestState state = RequestState::kReading;
  for (size_t i = 0; i < size && state == RequestState::kReading; ++i)
    state = request_take(&request, static_cast<char>(data[i]));
  if (state != RequestState::kComplete) return 0;
  check(request.length <= kRequestMax && request.text[request.length] == '\0');

  char shown[kRequestCapacity];
  mask_credentials(request.text, shown, sizeof shown);
  check_masked(shown);
  if (!request_is_get(request.text) || request_has_nul(&request)) return 0;

  char path[kRequestCapacity];
  request_path(request.text, path, sizeof path);
  check(strpbrk(path, " \n") == nullptr);
  clean_request_path(path);
  check(strstr(path, "//") == nullptr && strstr(path, "/../") == nullptr &&
        strstr(path, "/./") == nullptr);
  char joined[kWorkCapacity];
  check(join_request_path(joined, sizeof joined, kBase, path));
  if (!path_leaves_base(path)) check(stays_below_base(joined));
  return 0;
}
