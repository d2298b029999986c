#include "mirror/resume.h"

#include <cstring>
#include <sys/stat.h>

#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "mirror/http_text.h"
#include "mirror/retry.h"

namespace {

// A body this long has its record written when its answer comes, so that
// a kill of the daemon during it leaves a partial that the next run
// resumes; a shorter one's is written only when the body is cut: fetching
// it again costs less than a record for every file.
constexpr int64_t kRecordOnAnswerFrom = 1 << 20;

constexpr int kPartialAnswerCode = 206;

// Empties the file and forgets its record: the download starts over.
void start_over(Resume* resume, int fd) {
  if (fd >= 0) {
    file_truncate(fd, 0);
    file_seek(fd, 0);
  }
  if (resume->saved) partial_forget(resume->record.relative);
  resume->saved = false;
  resume->kept = false;
  resume->from = 0;
  resume->range_lines[0] = '\0';
}

// What stands for the boot where the system cannot name it: a partial
// written under it counts as written under another boot, always.
constexpr char kUnknownBoot[] = "unknown";

void now_boot(PartialRecord* record) {
  if (!boot_id(record->boot, sizeof record->boot)) copy_cut(record->boot, sizeof record->boot, kUnknownBoot);
}

// A 200: the record is made anew from this answer.
void take_whole(Resume* resume, const char* header, int fd) {
  if (resume->from > 0) {
    log_message(1, "httpget(%s): the whole file came instead of its rest.", resume->record.url);
    file_truncate(fd, 0);
    file_seek(fd, 0);
  }
  resume->from = 0;
  resume->range_lines[0] = '\0';
  PartialRecord* record = &resume->record;
  int64_t length = 0;
  resume->kept = answer_validator(header, record->validator) && content_length(header, &length) && length > 0;
  if (!resume->kept) {
    if (resume->saved) partial_forget(record->relative);
    resume->saved = false;
    return;
  }
  record->total = length;
  record->synced = 0;
  now_boot(record);
  if (length >= kRecordOnAnswerFrom) resume->saved = partial_save(*record) || resume->saved;
}

// A 206 fits when it brings exactly the rest of the same whole length.
bool rest_fits(const Resume& resume, const char* header, int64_t* rest) {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
  int64_t length = 0;
  if (!content_range(header, &first, &last, &total)) return false;
  *rest = resume.record.total - resume.from;
  return first == resume.from && total == resume.record.total && last == total - 1 &&
         content_length(header, &length) && length == *rest;
}

}  // namespace

void resume_prepare(Resume* resume, const char* relative, const char* url, const char* channel,
                    const char* name, int64_t expected) {
  resume->kept = false;
  resume->saved = false;
  resume->from = 0;
  resume->range_lines[0] = '\0';
  PartialRecord* record = &resume->record;
  if (partial_load(relative, record)) {
    resume->saved = true;
    resume->kept = strcmp(record->url, url) == 0 && strcmp(record->channel, channel) == 0 &&
                   strcmp(record->name, name) == 0 && (expected < 0 || expected == record->total);
    if (!resume->kept) start_over(resume, -1);
  }
  // The record a fresh answer starts is for this download.
  copy_cut(record->relative, sizeof record->relative, relative);
  copy_cut(record->url, sizeof record->url, url);
  copy_cut(record->channel, sizeof record->channel, channel);
  copy_cut(record->name, sizeof record->name, name);
}

void resume_position(Resume* resume, int fd) {
  PartialRecord* record = &resume->record;
  int64_t length = file_length(fd);
  char boot[sizeof record->boot];
  copy_cut(boot, sizeof boot, record->boot);
  now_boot(record);
  bool rebooted = strcmp(boot, record->boot) != 0 || strcmp(record->boot, kUnknownBoot) == 0;
  if (rebooted && length > record->synced) {
    // What was not synced under the last boot may read as zeros now.
    log_message(1, "httpget(%s): the machine has restarted since the partial was written: cut back "
                "from %lld to %lld bytes.", record->url, static_cast<long long>(length),
                static_cast<long long>(record->synced));
    length = file_truncate(fd, static_cast<uint64_t>(record->synced)) ? record->synced : 0;
  }
  if (length < record->synced) record->synced = length;
  if (length <= 0 || length >= record->total ||
      !format_range_lines(resume->range_lines, sizeof resume->range_lines, length, record->validator)) {
    start_over(resume, fd);
    return;
  }
  resume->from = length;
  file_seek(fd, static_cast<uint64_t>(length));
}

RangeAnswer resume_answer(Resume* resume, const char* header, int fd, int64_t* rest) {
  int code = response_code(header);
  if (response_status(header) == HttpStatus::kOk) {
    take_whole(resume, header, fd);
    return RangeAnswer::kWhole;
  }
  if (resume->from == 0 || is_passing_status(code)) return RangeAnswer::kRefused;
  if (code == kPartialAnswerCode && rest_fits(*resume, header, rest)) {
    log_message(0, "%s: resumed at %lld.", resume->record.url, static_cast<long long>(resume->from));
    return RangeAnswer::kRest;
  }
  char status[80];
  copy_line(header, status, sizeof status);
  log_message(0, "httpget(%s): the partial download does not fit the answer (%s): fetching it whole.",
              resume->record.url, status);
  start_over(resume, fd);
  return RangeAnswer::kMismatch;
}

bool resume_keeps(Resume* resume, const char* temp_path) {
  if (!resume->kept) return false;
  struct stat st;
  int64_t length = lstat(temp_path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  if (length > 0 && length < resume->record.total && partial_save(resume->record)) {
    resume->saved = true;
    return true;
  }
  start_over(resume, -1);
  return false;
}

void resume_done(Resume* resume) {
  if (resume->saved) partial_forget(resume->record.relative);
  resume->saved = false;
  resume->kept = false;
}
