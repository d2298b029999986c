// The platform's part of a download's resumption on Linux.
#ifndef _WIN32

#include "core/platform.h"

#include <cstdio>

bool file_truncate(int fd, uint64_t length) { return ftruncate(fd, static_cast<off_t>(length)) == 0; }

bool boot_id(char* out, size_t capacity) {
  out[0] = '\0';
  FILE* file = fopen("/proc/sys/kernel/random/boot_id", "re");
  if (file == nullptr) return false;
  bool read = fgets(out, static_cast<int>(capacity), file) != nullptr;
  fclose(file);
  // After a read error fgets leaves the buffer indeterminate, so it is emptied again: false goes
  // with an empty text.
  if (!read) {
    out[0] = '\0';
    return false;
  }
  // fgets keeps the line feed; without one, strcspn gives the text's length and nothing changes.
  out[strcspn(out, "\r\n")] = '\0';
  return out[0] != '\0';
}

#endif  // _WIN32
