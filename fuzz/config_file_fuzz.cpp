// A whole vestrel.conf, read by config_load from an executable directory
// whose path is near the longest the daemon takes, then everything that
// reads the values later: the dump, the channel list walk, the ignore
// list walk, the mirror and temporary paths, and a download of each
// channel's index over a socket pair whose upstream says nothing (URL,
// credentials and request formed and logged, nothing fetched).
//
// Input: one byte choosing the directory's length (kExeDirMax - 12 up to
// kExeDirMax + 11), then the file. The planted user and password come
// first in the file (after a byte order mark the input begins with), so
// that the input may keep or replace them.
//
// Whatever the file holds: every text field stays terminated in its
// buffer, every list entry within its own, every request within 510
// characters, the log one line a record without credentials.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/config_dump.h"
#include "core/log.h"
#include "core/text.h"
#include "fuzz/support/harness.h"
#include "mirror/filestore.h"
#include "mirror/httpget.h"

namespace {

constexpr size_t kLengths = 24;
constexpr size_t kShortest = kExeDirMax - 12;
// Directory names hold at most 255 bytes.
constexpr size_t kComponentMax = 200;
// A file larger than this adds only more of the same lines.
constexpr size_t kMaxInput = 64 * 1024;
// Channels downloaded per input; the rest of the list is only walked.
constexpr int kChannelsFetched = 4;

char dirs[kLengths][kSettingCapacity];
std::string file;

// Makes dir and its missing parents.
void make_path(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    mkdir(dir.substr(0, slash).c_str(), 0700);
  }
  mkdir(dir.c_str(), 0700);
}

// Directories of every length from kShortest on, below the exe directory
// (their names begin with "vestrel", as the harness expects there).
void make_dirs_once() {
  std::string common = std::string(scratch.exe_dir) + "/vestrel-long";
  while (common.size() + 1 + kComponentMax < kShortest - 16) common += "/" + std::string(kComponentMax, 'd');
  for (size_t i = 0; i < kLengths; ++i) {
    size_t want = kShortest + i;
    std::string dir = common + "/" + std::string(want - common.size() - 1, 'e');
    if (dir.size() != want || dir.size() >= kSettingCapacity) harness_fail("bad directory length");
    make_path(dir);
    copy_cut(dirs[i], sizeof dirs[i], dir.c_str());
  }
}

void check_terminated(const char* field, size_t capacity, const char* name) {
  if (strnlen(field, capacity) >= capacity) harness_fail("%s runs past its buffer", name);
}

void check_fields() {
  check_terminated(config.basepath, sizeof config.basepath, "basepath");
  check_terminated(config.temppath, sizeof config.temppath, "temppath");
  check_terminated(config.user, sizeof config.user, "user");
  check_terminated(config.password, sizeof config.password, "password");
  check_terminated(config.updates, sizeof config.updates, "updates");
  check_terminated(config.update_ver, sizeof config.update_ver, "update_ver");
  check_terminated(config.startup_server, sizeof config.startup_server, "startup_server");
  check_terminated(config.ignorelist, sizeof config.ignorelist, "ignorelist");
  check_terminated(config.proxy, sizeof config.proxy, "proxy");
  check_terminated(config.user_agent, sizeof config.user_agent, "user_agent");
  check_terminated(config.exe_dir, sizeof config.exe_dir, "exe_dir");
}

void walk_ignore_list() {
  if (config.ignorelist[0] == '\0') return;
  char entry[kSettingCapacity];
  size_t position = 0;
  size_t length = strlen(config.ignorelist);
  for (bool more = true; more;) {
    size_t before = position;
    more = list_take_entry(config.ignorelist, &position, entry, sizeof entry, ListOverflow::kSplit);
    harness_check(position > before || !more, "the ignore list walk stands still");
    harness_check(position <= length, "the ignore list walk ran past the list");
  }
}

// What the upstream received: bounded, and the request's own end.
void check_request(int upstream) {
  char received[2 * kHttpTextCapacity];
  ssize_t got = recv(upstream, received, sizeof received, MSG_DONTWAIT);
  if (got <= 0) return;
  harness_check(static_cast<size_t>(got) <= kHttpTextMax, "a request over 510 characters was sent");
}

// The download of one channel's index with an upstream that answers
// nothing: the URL, the temporary path, the credentials and the request.
void fetch_index(const char* channel) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) harness_fail("no socket pair");
  shutdown(pair[1], SHUT_WR);
  harness_check(httpget_connected(pair[0], channel, config.update_ver, 0) != 0,
                "a download from a silent upstream succeeded");
  check_request(pair[1]);
  close(pair[1]);
  char path[kPathCapacity];
  if (mirror_path(path, "fuzz", channel, config.update_ver)) {
    harness_check(strlen(path) <= kComposedPathMax, "a mirror path past its bound");
  }
}

// The channel list walked as the scheduler walks it.
void walk_channels() {
  if (config.updates[0] == '\0') return;
  char channel[kChannelNameMax + 1];
  size_t position = 0;
  int fetched = 0;
  for (bool more = true; more;) {
    more = list_take_entry(config.updates, &position, channel, sizeof channel,
                           ListOverflow::kDropNextChar);
    harness_check(strlen(channel) <= kChannelNameMax, "a channel name past its bound");
    if (fetched++ < kChannelsFetched) fetch_index(channel);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  harness_start("config_file_fuzz");
  if (dirs[0][0] == '\0') make_dirs_once();
  harness_begin_input();
  harness_set_input(data, size);

  const char* dir = dirs[data[0] % kLengths];
  format_bounded(exe_path, sizeof exe_path, "%s/vestrel", dir);
  // An unreadable allowedsubnet stays in force, and is reported, across
  // loads; a readable one first keeps each input to itself.
  // A byte order mark that begins the input begins the file, where the
  // reader takes it for one.
  size_t bom = size >= 4 && memcmp(data + 1, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  file.assign(reinterpret_cast<const char*>(data + 1), bom);
  file += "allowedsubnet=0.0.0.0/0.0.0.0\nuser=" + std::string(kHarnessUser) + "\npassword=" +
          kHarnessPassword + "\n";
  file.append(reinterpret_cast<const char*>(data + 1 + bom), size - 1 - bom);
  std::string conf = std::string(dir) + "/vestrel.conf";
  if (!harness_write_file(conf.c_str(), file.data(), file.size())) harness_fail("cannot write the file");

  config_reset();
  config.loglevel.store(1);
  config_load();
  check_fields();
  config_dump();
  walk_ignore_list();
  // Downloads only ever go to the scratch trees: a temppath from the file
  // would write wherever it points.
  copy_cut(config.temppath, sizeof config.temppath, scratch.temp);
  copy_cut(config.basepath, sizeof config.basepath, scratch.base);
  config.httptimeout = 0;
  walk_channels();

  unlink(conf.c_str());
  harness_config_defaults();
  harness_end_input();
  return 0;
}
