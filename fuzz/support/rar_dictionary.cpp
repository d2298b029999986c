#include "fuzz/support/rar_dictionary.h"

#include <cstring>

namespace {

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
}  // namespace

bool declares_big_rar_dictionary(const uint8_t* data, size_t size) {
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

