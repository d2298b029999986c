// Bytes as a downloaded index in a scratch temppath, handed to the
// unpacker as httpget hands it over. Whatever the archive holds: nothing
// lands outside temppath, an unpacking that succeeds leaves no work
// archive behind, every extracted name is one the entry check lets
// through, plain input stays as it was, and the log stays one line a
// record without credentials.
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

void check_entry_name(const char* relative, bool, void*) {
  // Every extracted name, and each directory on its way, was a stored
  // name the entry check let through.
  if (!rar_entry_name_safe(relative)) harness_fail("extracted %s", relative);
}

bool is_rar(const uint8_t* data, size_t size) { return size >= 4 && memcmp(data, "Rar!", 4) == 0; }

// The library allocates and clears the dictionary an entry declares, up to
// 4 GiB, before it looks at the data. That is the library's own way (and
// reported); inputs that declare more than this are skipped so that every
// execution stays fast and inside the fuzzer's memory limits.
constexpr unsigned kDictionaryShiftMax = 6;  // 128 KiB << 6 = 8 MiB

constexpr uint8_t kRar5Marker[] = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x01, 0x00};
constexpr uint64_t kRar5FileHeader = 2;
constexpr uint64_t kRar5ServiceHeader = 3;

// A RAR5 variable-length number as the library reads it.
bool read_vint(const uint8_t* data, size_t size, size_t* at, uint64_t* value) {
  *value = 0;
  for (unsigned shift = 0; *at < size && shift < 64; shift += 7) {
    uint8_t byte = data[(*at)++];
    *value |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The dictionary shift of a file or service header starting at p (after
// its type), or 0 when it cannot be read.
unsigned dictionary_shift(const uint8_t* data, size_t end, size_t p) {
  uint64_t flags, skip, file_flags, compression;
  if (!read_vint(data, end, &p, &flags)) return 0;
  if ((flags & 1) && !read_vint(data, end, &p, &skip)) return 0;
  if ((flags & 2) && !read_vint(data, end, &p, &skip)) return 0;
  if (!read_vint(data, end, &p, &file_flags) || !read_vint(data, end, &p, &skip) ||
      !read_vint(data, end, &p, &skip)) {
    return 0;
  }
  if (file_flags & 2) p += 4;
  if (file_flags & 4) p += 4;
  if (!read_vint(data, end, &p, &compression)) return 0;
  return static_cast<unsigned>((compression >> 10) & 0xf);
}

// Walks the RAR5 blocks after every marker in the input, CRCs not looked
// at, as far as their sizes can be read.
bool declares_big_dictionary(const uint8_t* data, size_t size) {
  const uint8_t* marker = data;
  while ((marker = static_cast<const uint8_t*>(
              memmem(marker, size - static_cast<size_t>(marker - data), kRar5Marker,
                     sizeof kRar5Marker))) != nullptr) {
    size_t at = static_cast<size_t>(marker - data) + sizeof kRar5Marker;
    for (;;) {
      size_t p = at + 4;
      uint64_t header_size, type, flags, extra = 0, data_size = 0;
      if (!read_vint(data, size, &p, &header_size) || header_size > size) break;
      size_t header_end = p + header_size;
      size_t fields = p;
      if (!read_vint(data, size, &p, &type) || !read_vint(data, size, &p, &flags)) break;
      if ((flags & 1) && !read_vint(data, size, &p, &extra)) break;
      if ((flags & 2) && !read_vint(data, size, &p, &data_size)) break;
      size_t after_type = fields;
      read_vint(data, size, &after_type, &type);
      if ((type == kRar5FileHeader || type == kRar5ServiceHeader) &&
          dictionary_shift(data, size, after_type) > kDictionaryShiftMax) {
        return true;
      }
      if (data_size > size || header_end + data_size > size || header_end + data_size <= at) break;
      at = header_end + data_size;
    }
    ++marker;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput || declares_big_dictionary(data, size)) return 0;
  harness_start("archive_fuzz");
  if (index_path[0] == '\0') {
    format_bounded(index_path, sizeof index_path, "%s/update.ver", scratch.temp);
    format_bounded(work_path, sizeof work_path, "%s/$tempf$", scratch.temp);
  }
  harness_begin_input();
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
