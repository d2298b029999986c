// Feeds arbitrary bytes to the configuration reader as a vestrel.conf and
// checks that every text field stays terminated within its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/config.h"
#include "core/text.h"

namespace {

void check_terminated(const char* field, size_t capacity) {
  if (strnlen(field, capacity) >= capacity) abort();
}

// Each input becomes {dir}/vestrel.conf, read by config_load as the daemon
// in that directory would read it. The directory is in memory where there
// is one: on a disk, rewriting the file for every input costs a flush.
char memory_dir[] = "/dev/shm/vestrel-config-fuzz-XXXXXX";
char disk_dir[] = "/tmp/vestrel-config-fuzz-XXXXXX";
const char* made_dir = nullptr;
char path[kPathCapacity];

void remove_dir() {
  unlink(path);
  rmdir(made_dir);
}

const char* conf_path() {
  if (path[0] == '\0') {
    made_dir = mkdtemp(memory_dir);
    if (made_dir == nullptr) made_dir = mkdtemp(disk_dir);
    if (made_dir == nullptr) abort();
    atexit(remove_dir);
    format_bounded(exe_path, sizeof exe_path, "%s/vestrel", made_dir);
    format_bounded(path, sizeof path, "%s/vestrel.conf", made_dir);
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = open(conf_path(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  bool whole = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (!whole) return 0;
  config_reset();
  config_load();
  check_terminated(config.basepath, sizeof config.basepath);
  check_terminated(config.temppath, sizeof config.temppath);
  check_terminated(config.user_agent, sizeof config.user_agent);
  check_terminated(config.ignorelist, sizeof config.ignorelist);
  check_terminated(config.updates, sizeof config.updates);
  check_terminated(config.logpath, sizeof config.logpath);
  check_terminated(config.statepath, sizeof config.statepath);
  // Used slots always come first.
  bool empty_seen = false;
  for (const UpdateTime& slot : config.update_times) {
    bool empty = slot.hour == kEmptySlot || slot.minute == kEmptySlot;
    if (!empty && empty_seen) abort();
    empty_seen = empty_seen || empty;
    if (!empty && (slot.hour > 99 || slot.minute > 99)) abort();
  }
  return 0;
}
