// Bytes as a downloaded index in a scratch temppath, handed to the
// unpacker as httpget hands it over. Whatever the archive holds: nothing
// lands outside temppath, an unpacking that succeeds leaves no work
// archive behind, nothing but the index itself is ever extracted, plain
// input stays as it was, and the log stays one line a record without
// credentials.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "core/text.h"
#include "fuzz/support/harness.h"
#include "mirror/unpack.h"

namespace {

// Larger inputs add nothing the format's parser cannot see in smaller ones.
constexpr size_t kMaxInput = 1 << 20;

char index_path[kPathCapacity];
char work_path[kPathCapacity];
std::vector<char> kept(kMaxInput + 1);

bool exists(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0;
}

void check_entry_name(const char* relative, bool is_file, void*) {
  // The index is the one file an archive may leave; the work archive stays
  // after a failure.
  bool allowed = strcmp(relative, "update.ver") == 0 || strcmp(relative, "$tempf$") == 0;
  if (!is_file || !allowed) harness_fail("extracted %s", relative);
}

bool is_rar(const uint8_t* data, size_t size) { return size >= 4 && memcmp(data, "Rar!", 4) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  harness_start("archive_fuzz");
  if (index_path[0] == '\0') {
    format_bounded(index_path, sizeof index_path, "%s/update.ver", scratch.temp);
    format_bounded(work_path, sizeof work_path, "%s/$tempf$", scratch.temp);
  }
  harness_begin_input();
  // An entry name is logged as stored; it may spell the planted secret.
  harness_set_input(data, size);
  if (!harness_write_file(index_path, data, size)) harness_fail("cannot write the input");

  int result = unrarifneeded(index_path);

  if (!is_rar(data, size)) {
    long got = harness_read_file(index_path, kept.data(), kept.size());
    bool untouched = got == static_cast<long>(size) && memcmp(kept.data(), data, size) == 0;
    if (size >= 4) harness_check(result == 0 && untouched, "a plain index was not left as it was");
    harness_check(!exists(work_path), "a plain index made a work archive");
  } else if (result == 0) {
    harness_check(!exists(work_path), "the work archive stayed after a good unpacking");
  }
  harness_for_each_entry(scratch.temp, check_entry_name, nullptr);
  harness_end_input();
  return 0;
}
