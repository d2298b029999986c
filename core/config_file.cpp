#include "core/config_file.h"

#include <cstring>

#include "core/platform.h"

namespace {

constexpr size_t kReadChunk = 4096;
// What Notepad writes in front of a file it saves as UTF-8.
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr size_t kUtf8BomLength = sizeof kUtf8Bom - 1;

// The line being collected; kept whole up to kConfigLineMax characters.
struct LineState {
  char text[kConfigLineMax + 1];
  size_t length = 0;
  bool too_long = false;
  unsigned number = 1;
};

void end_line(LineState* line, ConfigLineHandler handle) {
  line->text[line->length] = '\0';
  handle(line->text, line->number++, line->too_long);
  line->length = 0;
  line->too_long = false;
}

void take_byte(LineState* line, char c, ConfigLineHandler handle) {
  if (c == '\n') {
    end_line(line, handle);
    return;
  }
  if (c == '\r') return;
  if (line->length < kConfigLineMax) {
    line->text[line->length++] = c;
  } else {
    line->too_long = true;
  }
}

}  // namespace

ConfigOpen config_file_open(const char* path, int* fd) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  *fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (*fd < 0) return ConfigOpen::kCannotOpen;
  struct stat st {};
  ConfigOpen result = ConfigOpen::kOpened;
  if (fstat(*fd, &st) != 0) {
    result = ConfigOpen::kCannotOpen;
  } else if (!S_ISREG(st.st_mode)) {
    result = ConfigOpen::kNotRegular;
  } else if (static_cast<long long>(st.st_size) > kConfigFileMax) {
    result = ConfigOpen::kTooLarge;
  }
  if (result != ConfigOpen::kOpened) {
    int error = errno;
    close(*fd);
    *fd = -1;
    errno = error;
  }
  return result;
}

ConfigRead config_read_lines(int fd, ConfigLineHandler handle) {
  static LineState line;  // 4 KiB, kept off the stack of every load
  line = LineState{};
  char chunk[kReadChunk];
  bool first = true;
  long long total = 0;
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ConfigRead::kReadError;
    if (got == 0) break;
    total += got;
    if (total > kConfigFileMax) return ConfigRead::kTooLarge;
    size_t i = 0;
    // A regular file's first read brings its first bytes whole.
    if (first && static_cast<size_t>(got) >= kUtf8BomLength &&
        memcmp(chunk, kUtf8Bom, kUtf8BomLength) == 0) {
      i = kUtf8BomLength;
    }
    first = false;
    for (; i < static_cast<size_t>(got); ++i) take_byte(&line, chunk[i], handle);
  }
  if (line.length > 0 || line.too_long) end_line(&line, handle);
  return ConfigRead::kWhole;
}
