#include "mirror/unpack.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "mirror/index.h"
#include "mirror/unrar_api.h"

namespace {

// Paths of the unpacker hold 4,098 characters: temppath (511), "/" and a
// stored entry name (1,023) always fit.
constexpr size_t kUnpackPathCapacity = 4099;
// The library allocates and clears the history an entry declares, up to
// 4 GiB, before it reads a byte of data, also for an entry it only passes
// over in a solid archive. An index holds less than 16 MiB, and the
// archiver declares no more than its files need (32 MiB at most for an
// index), so this bound only ever meets a hostile archive.
constexpr unsigned kRarDictionaryMaxKiB = 64 * 1024;
// The library places the archive comment here; it is not used.
constexpr size_t kRarCommentCapacity = 4096;
// Fixed work name of the archive in the temporary directory, shared by
// every channel: two unpackings must never run at once. Only the index is
// unpacked, before the pass's first file download, so a listed file of
// this name is never in temppath meanwhile (workfiles.h).
constexpr char kRarWorkName[] = "$tempf$";

// "Rar!", the start of the format's marker block.
constexpr char kRarSignature[] = {'R', 'a', 'r', '!'};
constexpr size_t kSignatureSize = sizeof kRarSignature;

// No set-id or sticky bit, no write permission beyond the owner.
constexpr mode_t kExtractedModeMask = 0755;

enum class Signature { kRar, kOther, kUnreadable };

// temppath, "/" and the work name or a stored entry name always fit, so
// neither path is ever cut.
static_assert(kUnpackPathCapacity >= kSettingCapacity + sizeof kRarWorkName);
static_assert(kUnpackPathCapacity >= kSettingCapacity + kRarNameCapacity);

// The archive library has crashed on a hostile archive, so it only ever
// runs in a child process; a crash or a hang there fails the unpacking and
// nothing else. A legitimate index unpacks in milliseconds.
constexpr long kUnpackLimitMs = 60 * 1000;

// How the job apart ended, for the daemon to log. The failures keep clear
// of the small exit codes a runtime may end a process with.
enum UnpackStep : int {
  kUnpacked = 0,
  kOpenFailed = 100,
  kUnsafeName,
  kHugeDictionary,
  kExtractFailed,
  kNoEntry,
  kHeaderFailed,
  kSkipFailed,
  kIndexTooLarge,
};

// What the daemon and the job apart hand each other in memory both see:
// the paths the job works on, and what it did, for the daemon to log,
// since the job must not touch the daemon's log.
struct UnpackReport {
  char archive[kUnpackPathCapacity];
  char destination[kSettingCapacity];
  char index_name[kRarNameCapacity];  // the one entry extracted
  unsigned extractions;               // RARProcessFile calls begun
  unsigned long dictionary_kib;
  unsigned long long declared_size;  // of the index entry
  int library_code;                  // of the library call that failed
  int write_error;                   // errno after a failed extraction
  char entry_name[kRarNameCapacity];
};

// Working records of one call; the unpacker runs on the main thread only.
char work_path[kUnpackPathCapacity];
char entry_path[kUnpackPathCapacity];
char destination_dir[kSettingCapacity];
char comment[kRarCommentCapacity];
RAROpenArchiveDataEx open_data;
RARHeaderDataEx entry;
UnpackReport* report;

int unpack_failed() {
  log_message(0, "unrarifneeded() failed.");
  return 1;
}

Signature read_signature(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Signature::kUnreadable;
  char head[kSignatureSize];
  ssize_t got = read(fd, head, sizeof head);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof head)) return Signature::kUnreadable;
  return memcmp(head, kRarSignature, sizeof head) == 0 ? Signature::kRar : Signature::kOther;
}

HANDLE open_work_archive() {
  memset(&open_data, 0, sizeof open_data);
  open_data.ArcName = work_path;
  open_data.OpenMode = RAR_OM_EXTRACT;
  open_data.CmtBuf = comment;
  open_data.CmtBufSize = sizeof comment;
  return RAROpenArchiveEx(&open_data);
}

// The library gives an extracted file the mode stored in the archive. The
// upstream must not choose that: a set-id or world-writable index would
// reach the mirror as such.
void drop_archive_mode(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) chmod(path, st.st_mode & kExtractedModeMask);
}

// The index is the plain file stored under the index's own name; an entry
// "sub/update.ver" is another file, as it always was.
bool is_index_entry(const RARHeaderDataEx& header) {
  return strcmp(header.FileName, report->index_name) == 0 &&
         (header.Flags & RHDF_DIRECTORY) == 0 && header.RedirType == 0;
}

unsigned long long declared_size(const RARHeaderDataEx& header) {
  return (static_cast<unsigned long long>(header.UnpSizeHigh) << 32) | header.UnpSize;
}

// Refused before a byte is written when it declares more than an index
// may hold; the library writes no more than an entry declares.
UnpackStep extract_index_entry(HANDLE archive) {
  if (!rar_entry_name_safe(entry.FileName)) return kUnsafeName;
  report->declared_size = declared_size(entry);
  if (report->declared_size > kIndexCapacity - 2) return kIndexTooLarge;
  format_bounded(entry_path, sizeof entry_path, "%s/%s", destination_dir, entry.FileName);
  report->extractions++;
  errno = 0;
  int code = RARProcessFile(archive, RAR_EXTRACT, destination_dir, entry_path);
  if (code != ERAR_SUCCESS) {
    report->library_code = code;
    report->write_error = errno;
    return kExtractFailed;
  }
  drop_archive_mode(entry_path);
  return kUnpacked;
}

// Extracts the index entry and nothing else: every other entry is passed
// over unwritten, so an archive cannot fill temppath with files nobody
// reads. kUnpacked also when the archive holds no index; the pass says so.
UnpackStep extract_entries(HANDLE archive) {
  memset(&entry, 0, sizeof entry);
  bool any_entry = false;
  for (;;) {
    int code = RARReadHeaderEx(archive, &entry);
    if (code == ERAR_END_ARCHIVE) return any_entry ? kUnpacked : kNoEntry;
    if (code != ERAR_SUCCESS) {
      report->library_code = code;
      return kHeaderFailed;
    }
    any_entry = true;
    copy_cut(report->entry_name, sizeof report->entry_name, entry.FileName);
    if (entry.DictSize > kRarDictionaryMaxKiB) {
      report->dictionary_kib = entry.DictSize;
      return kHugeDictionary;
    }
    if (is_index_entry(entry)) return extract_index_entry(archive);
    code = RARProcessFile(archive, RAR_SKIP, nullptr, nullptr);
    if (code != ERAR_SUCCESS) {
      report->library_code = code;
      return kSkipFailed;
    }
  }
}

// The job apart: every call into the archive library, and nothing else.
// A child process on Windows is the program started anew, so the job takes
// its paths from the shared record.
int extract_work_archive(void* shared) {
  report = static_cast<UnpackReport*>(shared);
  copy_cut(work_path, sizeof work_path, report->archive);
  copy_cut(destination_dir, sizeof destination_dir, report->destination);
  HANDLE archive = open_work_archive();
  if (archive == nullptr || open_data.OpenResult != 0) {
    report->library_code = static_cast<int>(open_data.OpenResult);
    if (archive != nullptr) RARCloseArchive(archive);
    return kOpenFailed;
  }
  UnpackStep step = extract_entries(archive);
  RARCloseArchive(archive);
  return step;
}

// Registered before main, so that the program started anew as a child
// process finds the job.
[[maybe_unused]] const bool extract_registered = apart_job_register(extract_work_archive);

const char* library_error_text(int code) {
  switch (code) {
    case ERAR_NO_MEMORY:
      return "not enough memory";
    case ERAR_BAD_DATA:
      return "damaged data";
    case ERAR_BAD_ARCHIVE:
      return "not a RAR archive";
    case ERAR_UNKNOWN_FORMAT:
      return "unknown archive format";
    case ERAR_EOPEN:
      return "cannot open the archive";
    case ERAR_ECREATE:
      return "cannot create the file";
    case ERAR_ECLOSE:
      return "cannot close the file";
    case ERAR_EREAD:
      return "cannot read the archive";
    case ERAR_EWRITE:
      return "cannot write the file";
    case ERAR_SMALL_BUF:
      return "buffer too small";
    case ERAR_MISSING_PASSWORD:
      return "a password is needed";
    case ERAR_EREFERENCE:
      return "a referenced file is missing";
    case ERAR_BAD_PASSWORD:
      return "wrong password";
    case ERAR_LARGE_DICT:
      return "dictionary too large";
    default:
      return "unknown error";
  }
}

bool is_write_failure(int code) {
  return code == ERAR_ECREATE || code == ERAR_EWRITE || code == ERAR_ECLOSE;
}

// The library's reason for a failed extraction, and the system's for a
// file that could not be written.
void log_extract_failure() {
  int code = report->library_code;
  if (is_write_failure(code) && report->write_error != 0) {
    log_message(0, "unpacker: extracting %s failed: %s (code %d): %s.", report->entry_name,
                library_error_text(code), code, strerrordesc_np(report->write_error));
  } else {
    log_message(0, "unpacker: extracting %s failed: %s (code %d).", report->entry_name,
                library_error_text(code), code);
  }
}

// Logs what the job apart did and how it ended, in the order it did it;
// true when the index, if the archive holds one, was extracted.
bool log_extraction(int ended, int ended_by) {
  if (ended == kJobNotStarted) {
    log_message(0, "unpacker: cannot start the unpacking of %s: %s", work_path,
                strerrordesc_np(errno));
    return false;
  }
  for (unsigned i = 0; i < report->extractions; ++i) log_message(1, "calling RARProcessFile()");
  switch (ended) {
    case kUnpacked:
      return true;
    case kOpenFailed:
      log_message(0, "RAROpenArchiveEx(%s) failed.", work_path);
      if (report->library_code != 0) {
        log_message(0, "unpacker: %s: %s (code %d).", work_path,
                    library_error_text(report->library_code), report->library_code);
      }
      return false;
    case kNoEntry:
      log_message(0, "unpacker: %s holds no entry.", work_path);
      return false;
    case kHeaderFailed:
      log_message(0, "unpacker: reading an entry of %s failed: %s (code %d).", work_path,
                  library_error_text(report->library_code), report->library_code);
      return false;
    case kSkipFailed:
      log_message(0, "unpacker: passing over %s failed: %s (code %d).", report->entry_name,
                  library_error_text(report->library_code), report->library_code);
      return false;
    case kIndexTooLarge:
      log_message(0, "unpacker: %s declares %llu bytes, more than %lu.", report->entry_name,
                  report->declared_size, static_cast<unsigned long>(kIndexCapacity - 2));
      return false;
    case kUnsafeName:
      log_message(0, "unpacker: the entry name %s would leave %s.", report->entry_name,
                  destination_dir);
      return false;
    case kExtractFailed:
      log_extract_failure();
      return false;
    case kHugeDictionary:
      log_message(0, "unpacker: %s asks for a %lu KiB dictionary, more than %lu KiB.",
                  report->entry_name, report->dictionary_kib,
                  static_cast<unsigned long>(kRarDictionaryMaxKiB));
      return false;
    case kJobDied:
      log_message(0, "unpacker: the archive library ended by signal %d on %s.", ended_by,
                  work_path);
      return false;
    case kJobStopped:
      log_message(0, "unpacker: stopped while unpacking %s.", work_path);
      return false;
    case kJobOverran:
      log_message(0, "unpacker: %s took more than %ld s to unpack; stopped.", work_path,
                  kUnpackLimitMs / 1000);
      return false;
    default:
      log_message(0, "unpacker: the unpacking of %s ended with code %d.", work_path, ended);
      return false;
  }
}

}  // namespace

bool rar_entry_name_safe(const char* name) {
  // An absolute name, a drive letter or an empty name would not name a
  // file below temppath; neither would a ".." component.
  if (name[0] == '\0' || name[0] == '/' || name[0] == '\\' || name[1] == ':') return false;
  return !has_dotdot_component(name);
}

int unrarifneeded(const char* path) {
  Signature signature = read_signature(path);
  if (signature == Signature::kUnreadable) return unpack_failed();
  if (signature == Signature::kOther) return 0;

  copy_cut(destination_dir, sizeof destination_dir, config.temppath);
  format_bounded(work_path, sizeof work_path, "%s/%s", destination_dir, kRarWorkName);
  // An earlier archive may have left a directory or a link at the work
  // name; it must not make every later unpacking fail.
  if (clear_way(work_path, strlen(destination_dir) + 1)) {
    log_message(0, "unpacker: cleared the way to %s.", work_path);
  }
  DeleteFile(work_path);
  log_message(1, "moving %s to %s", path, work_path);
  if (!MoveFileEx(path, work_path)) {
    log_message(0, "unpacker:MoveFileEx(%s,%s) failed (%s).", path, work_path, strerrordesc_np(errno));
    return unpack_failed();
  }

  if (report == nullptr) report = static_cast<UnpackReport*>(shared_memory(sizeof *report));
  if (report == nullptr) return unpack_failed();
  memset(report, 0, sizeof *report);
  copy_cut(report->archive, sizeof report->archive, work_path);
  copy_cut(report->destination, sizeof report->destination, destination_dir);
  copy_cut(report->index_name, sizeof report->index_name, base_name(path));
  log_message(1, "calling RAROpenArchiveEx()");
  int ended_by = 0;
  int ended = run_apart(extract_work_archive, report, kUnpackLimitMs, &ended_by);
  if (!log_extraction(ended, ended_by)) return unpack_failed();

  if (!DeleteFile(work_path)) {
    log_message(0, "unpacker: DeleteFile(%s) failed (%s).", work_path, strerrordesc_np(errno));
    return unpack_failed();
  }
  return 0;
}
