// The platform's part of a download's resumption on Windows.
#ifdef _WIN32

#include "core/platform.h"

#include <windows.h>

#include "core/text.h"

namespace {

// The boot time is rounded to this: the clock and the tick count are read
// one after the other, and the clock moves in steps.
constexpr long long kBootTimeStepS = 60;

}  // namespace

bool file_truncate(int fd, uint64_t length) {
  errno = _chsize_s(fd, static_cast<long long>(length));
  return errno == 0;
}

bool boot_id(char* out, size_t capacity) {
  long long now_s = static_cast<long long>(time(nullptr));
  long long since_boot_s = static_cast<long long>(GetTickCount64() / 1000);
  long long boot_s = (now_s - since_boot_s + kBootTimeStepS / 2) / kBootTimeStepS * kBootTimeStepS;
  if (format_bounded(out, capacity, "boot-%lld", boot_s)) return true;
  out[0] = '\0';
  return false;
}

#endif  // _WIN32
