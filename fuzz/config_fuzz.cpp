// Feeds arbitrary bytes to the configuration reader as a vestrel.conf and
// checks that every text field stays terminated within its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "core/config.h"

namespace {

void check_terminated(const char* field, size_t capacity) {
  if (strnlen(field, capacity) >= capacity) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("vestrel.conf", 0);
  if (fd < 0) return 0;
  config_reset();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  lseek(fd, 0, SEEK_SET);
  config_read_lines(fd);
  check_terminated(config.basepath, sizeof config.basepath);
  check_terminated(config.temppath, sizeof config.temppath);
  check_terminated(config.user_agent, sizeof config.user_agent);
  check_terminated(config.ignorelist, sizeof config.ignorelist);
  check_terminated(config.updates, sizeof config.updates);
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
