// Channel passes against a scripted upstream built from the input.
//
// Input: two flag bytes, then the plain index of the first pass, then
// optionally "\n====\n" and the index of the second pass (else the first
// one again). Every name an index lists ("file", or "ExpireList" of an
// Expire section) is served with a body made for it and that pass, as
// long as its section's "size" says (16 bytes without one), and answered
// as its section's "answer" key says:
//   ok (or none)  200, the Content-Length, the body
//   short         the same header, half the body, the close
//   long          the body and some bytes more
//   404           a 404 without a body
//   nolength      200 and the body without a Content-Length
//   negative      "Content-Length: -5"
//   silent        the close without a word
// A "size" beyond the body bound is announced as it is and cut at the
// bound. The first flag byte picks the channel, a second pass, the log
// level, the ignore list and how the first index is answered; the second
// the request after which a stop is raised, the update_ver setting,
// whether the downloads run one at a time (connections=1, else 4) and
// whether the second index is cut off.
//
// Checked after each input, besides the harness's checks: every file under
// basepath holds exactly the body that the upstream sent whole for a name
// that places it there (the stored index one of the two indexes), and
// nothing else stands there but directories.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/stop.h"
#include "core/text.h"
#include "fuzz/support/harness.h"
#include "fuzz/support/upstream_stub.h"
#include "mirror/index.h"
#include "mirror/sync.h"

namespace {

// A body is at most this long: a larger "size" is announced and cut.
constexpr size_t kBodyMax = 16 * 1024;
constexpr size_t kBodyWithoutSize = 16;
// Bytes a "long" answer sends beyond the body.
constexpr size_t kExcess = 10;
// Sections served per pass; the rest get the stub's 404.
constexpr int kMaxServed = 256;
constexpr char kPassSeparator[] = "\n====\n";
// Inputs up to twice the old 64 KiB bound of an index: a larger one adds
// nothing but time to each run.
constexpr size_t kMaxInput = 128 * 1024;

const char* const kChannels[] = {"daily", "", "a b", "x/y"};
const char* const kIgnoreLists[] = {"", "LANG_;beta", ",", "expire"};
const char* const kUpdateVers[] = {"update.ver", "update.ver", "$tempf$", "$r.new$"};

enum class Kind { kOk, kShort, kLong, kNotFound, kNoLength, kNegative, kSilent };

struct KindName {
  const char* name;
  Kind kind;
};
const KindName kKinds[] = {{"ok", Kind::kOk},           {"short", Kind::kShort},
                           {"long", Kind::kLong},       {"404", Kind::kNotFound},
                           {"nolength", Kind::kNoLength}, {"negative", Kind::kNegative},
                           {"silent", Kind::kSilent}};

// A file the upstream sent whole: where it lies below basepath, with the
// "." components and empty ones left out, and its bytes.
struct Whole {
  std::string place;
  std::string bytes;
};
std::vector<Whole> wholes;

char section[kSectionCapacity];
char value[kNameValueCapacity];
char size_text[kSizeValueCapacity];
char index_text[kIndexCapacity];
std::string answer;
int stop_after = 0;

// "a//./b\c" and "a/b/c" name the same place.
std::string place_of(const std::string& path) {
  std::string place;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") place += (place.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return place;
}

// A target as it goes on the wire: every byte that a URL path may not hold
// raw as %XX (backslashes are sent as they are).
std::string encoded(const std::string& raw) {
  static const char kKept[] = "-._~!$&'()*+,;=/:@\\";
  std::string out;
  for (unsigned char c : raw) {
    bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letter_or_digit || (c != '\0' && strchr(kKept, c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      char escape[4];
      snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

// The request target httpget sends for a name, before its encoding:
// slashes folded, backslashes kept.
std::string target_of(const char* channel, const char* name) {
  std::string target = name[0] == '/' ? std::string("/") + name
                                      : std::string("/") + channel + "/" + name;
  std::string folded;
  for (char c : target) {
    if (c == '/' && !folded.empty() && folded.back() == '/') continue;
    folded += c;
  }
  return folded;
}

std::string body_for(const std::string& target, int pass, size_t length) {
  std::string unit = std::to_string(pass) + ":" + target + "|";
  std::string body;
  while (body.size() < length) body += unit;
  body.resize(length);
  return body;
}

Kind kind_of(const char* text) {
  for (const KindName& k : kKinds) {
    if (strcmp(text, k.name) == 0) return k.kind;
  }
  return Kind::kOk;
}

void form_answer(Kind kind, const std::string& body, const char* announced) {
  switch (kind) {
    case Kind::kOk:
      answer = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + announced + "\r\n\r\n" + body;
      break;
    case Kind::kShort:
      answer = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + announced + "\r\n\r\n" +
               body.substr(0, body.size() / 2);
      break;
    case Kind::kLong:
      answer = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + announced + "\r\n\r\n" + body +
               std::string(kExcess, 'X');
      break;
    case Kind::kNotFound:
      answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      break;
    case Kind::kNoLength:
      answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
      break;
    case Kind::kNegative:
      answer = "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n" + body;
      break;
    case Kind::kSilent:
      answer.clear();
      break;
  }
}

// Serves one name as its section asks, and notes the body when the answer
// can bring it whole.
void serve_name(const char* channel, const char* name, const char* listing, int pass) {
  std::string target = target_of(channel, name);
  long size = static_cast<long>(kBodyWithoutSize);
  if (section_value(listing, "size", size_text, sizeof size_text) == 0) size = read_decimal(size_text);
  if (size < 0) size = 0;
  bool cut = static_cast<size_t>(size) > kBodyMax;
  std::string body = body_for(target, pass, cut ? kBodyMax : static_cast<size_t>(size));
  char answer_text[kSizeValueCapacity];
  Kind kind = Kind::kOk;
  if (section_value(listing, "answer", answer_text, sizeof answer_text) == 0) kind = kind_of(answer_text);
  char announced[32];
  format_bounded(announced, sizeof announced, "%ld", size);
  form_answer(kind, body, announced);
  std::string wire = encoded(target);
  if (!upstream_stub_answer(wire.data(), wire.size(), answer.data(), answer.size())) return;
  bool whole = !cut && size > 0 && (kind == Kind::kOk || kind == Kind::kLong);
  if (whole) wholes.push_back({place_of(target), body});
}

// Fills the stub's table for one pass: the index first, so that a name
// equal to it gets the index, then every listed name.
void script_upstream(const char* channel, const std::string& index, Kind index_kind, int pass) {
  upstream_stub_clear();
  std::string target = target_of(channel, config.update_ver);
  char announced[32];
  format_bounded(announced, sizeof announced, "%zu", index.size());
  form_answer(index_kind, index, announced);
  std::string wire = encoded(target);
  upstream_stub_answer(wire.data(), wire.size(), answer.data(), answer.size());
  if (index_kind == Kind::kOk && !index.empty()) wholes.push_back({place_of(target), index});

  copy_cut(index_text, sizeof index_text, index.c_str());
  size_t position = 0;
  for (int served = 0; served < kMaxServed &&
                       next_section(index_text, &position, section, sizeof section) == 0;) {
    bool expire = strncasecmp(section, "Expire", 6) == 0;
    if (section_value(section, expire ? "ExpireList" : "file", value, sizeof value) != 0) continue;
    serve_name(channel, value, section, pass);
    ++served;
  }
}

void raise_stop(int number) {
  if (number == stop_after) stop_state.store(kStopRequested);
}

void check_entry(const char* relative, bool is_file, void*) {
  char path[kPathCapacity];
  format_bounded(path, sizeof path, "%s/%s", scratch.base, relative);
  if (!is_file) harness_fail("not a plain file in the mirror: %s", relative);
  static char content[kIndexCapacity + kBodyMax];
  long got = harness_read_file(path, content, sizeof content);
  if (got < 0) harness_fail("cannot read the mirror file %s", relative);
  std::string place = place_of(relative);
  for (const Whole& w : wholes) {
    if (w.place == place && w.bytes.size() == static_cast<size_t>(got) &&
        memcmp(w.bytes.data(), content, w.bytes.size()) == 0) {
      return;
    }
  }
  harness_fail("mirror file %s (%ld bytes) is no whole download of its name", relative, got);
}

}  // namespace

// Each input opens and frees directory streams and bodies by the dozen;
// under the default 256 MiB quarantine the process grows by that much
// before freed memory comes back into use, which looks like a leak in a
// long run. Options given in ASAN_OPTIONS win.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness_start("channel_pass");
  upstream_stub_start();
  upstream_stub_on_request(raise_stop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  uint8_t flags = data[0];
  uint8_t more = data[1];
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t separator = text.find(kPassSeparator);
  std::string indexes[2] = {text, text};
  if (separator != std::string::npos) {
    indexes[0] = text.substr(0, separator);
    indexes[1] = text.substr(separator + sizeof kPassSeparator - 1);
  }
  const char* channel = kChannels[flags & 3];
  int passes = (flags & 4) != 0 ? 2 : 1;
  Kind index_kinds[2] = {(flags >> 6) == 2 ? Kind::kShort : (flags >> 6) == 3 ? Kind::kNotFound : Kind::kOk,
                         (more & 0x80) != 0 ? Kind::kShort : Kind::kOk};

  harness_begin_input();
  harness_set_input(data, size);
  harness_config_defaults();
  format_bounded(config.startup_server, sizeof config.startup_server, "http://127.0.0.1:%d",
                 upstream_stub_port());
  config.loglevel.store((flags & 8) != 0 ? 1 : 0);
  copy_cut(config.ignorelist, sizeof config.ignorelist, kIgnoreLists[(flags >> 4) & 3]);
  copy_cut(config.update_ver, sizeof config.update_ver, kUpdateVers[(more >> 4) & 3]);
  stop_after = more & 0x0F;
  config.connections = (more & 0x40) != 0 ? 1 : kDefaultConnections;

  for (int pass = 1; pass <= passes; ++pass) {
    script_upstream(channel, indexes[pass - 1], index_kinds[pass - 1], pass);
    sync_channel(channel);
    upstream_stub_settle();
    stop_state.store(kRunning);
  }
  harness_for_each_entry(scratch.base, check_entry, nullptr);
  harness_end_input();
  // Whatever this input allocated goes with it: libFuzzer looks for leaks
  // (an expensive scan) after every input that frees less than it takes.
  std::vector<Whole>().swap(wholes);
  std::string().swap(answer);
  return 0;
}
