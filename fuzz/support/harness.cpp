/*
 * Runs each fuzz input between a snapshot and a comparison, inside directories private to the
 * process. Start-up builds the tree, starts the log in it, sets the configuration and takes a
 * first snapshot. Before an input, the work directories and the log are emptied, and the state of
 * the root and outside directories and the number of open descriptors are noted in file-level
 * variables. Afterwards the same values are taken again and compared, and the log is read back
 * from disk and checked record by record. The variables carry no lock, so these calls belong on
 * one thread.
 */
#include "fuzz/support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "mirror/httpget.h"

Scratch scratch;

namespace {

constexpr char kScratchPrefix[] = "vestrel-fuzz-";
// The root holds these and nothing else.
constexpr const char* kRootEntries[] = {"exe", "base", "temp", "outside"};
constexpr size_t kRootEntryCount = sizeof kRootEntries / sizeof kRootEntries[0];
// Descriptors nftw may hold open at once.
constexpr int kWalkFds = 16;
// "DD.MM.YYYY HH:MM:SS ": every record begins with its stamp.
constexpr size_t kStampLength = 20;

bool started = false;
char target_name[64];
char credentials_plain[kSettingCapacity];
char credentials_base64[kBase64Capacity];
std::vector<char> log_text;

struct DirState {
  struct stat status;
  size_t entries;
};
DirState root_before, outside_before;
size_t fds_before = 0;
// The forms in which the log may show the input's bytes: as they are,
// without their CR bytes (as the response header reader keeps them), and
// each of those as the log escapes it, since an escape spells letters
// ("\x1f" then "uzzuser" shows "fuzzuser").
std::vector<std::string> input_forms;

// Searches by length, not as C strings, so a NUL byte in the input does not hide what follows it.
// With no forms set the answer is false, and every credential is then looked for in the log.
bool input_holds(const char* secret, size_t n) {
  for (const std::string& form : input_forms) {
    if (memmem(form.data(), form.size(), secret, n) != nullptr) return true;
  }
  return false;
}

size_t count_entries(const char* dir) {
  DIR* d = opendir(dir);
  // SIZE_MAX tells a directory that cannot be listed from an empty one, which gives 0.
  if (d == nullptr) return SIZE_MAX;
  size_t n = 0;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

DirState dir_state(const char* dir) {
  DirState state{};
  if (lstat(dir, &state.status) != 0) harness_fail("cannot stat %s", dir);
  state.entries = count_entries(dir);
  return state;
}

// The entry count alone would miss a file made and removed again: the count returns to its old
// value, but the modification time has moved. Access time is left out of the comparison, since
// counting the entries reads the directory itself.
bool same_state(const DirState& a, const DirState& b) {
  return a.entries == b.entries && a.status.st_ino == b.status.st_ino &&
         a.status.st_nlink == b.status.st_nlink && a.status.st_mode == b.status.st_mode &&
         a.status.st_mtim.tv_sec == b.status.st_mtim.tv_sec &&
         a.status.st_mtim.tv_nsec == b.status.st_mtim.tv_nsec;
}

// Open descriptors less the one that lists them.
size_t open_fds() {
  size_t n = count_entries("/proc/self/fd");
  // Listing the directory takes a descriptor of its own, which shows up in the list: with 0, 1 and
  // 2 open the count is 4 and the result 3. A failed count is passed on unchanged.
  return n == SIZE_MAX ? n : n - 1;
}

int open_up(const char* path, const struct stat* status, int type, FTW*) {
  if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
  (void)status;
  return 0;
}

int remove_below(const char* path, const struct stat*, int type, FTW* where) {
  // Level 0 is the directory the walk started from, which callers of harness_empty_dir want kept.
  if (where->level == 0) return 0;
  if (type == FTW_DP || type == FTW_D || type == FTW_DNR) {
    rmdir(path);
  } else {
    // The walk does not follow links, so a symbolic link arrives here and is removed itself, its
    // target untouched.
    unlink(path);
  }
  return 0;
}

// Results are ignored, so a tree that does not exist is no error; make_scratch relies on this when
// it clears its root before creating it.
void remove_tree(const char* dir) {
  harness_empty_dir(dir);
  rmdir(dir);
}

void remove_scratch() { remove_tree(scratch.root); }

// Trees of earlier processes of this target that could not clean up.
void remove_stale(const char* parent) {
  char prefix[128];
  format_bounded(prefix, sizeof prefix, "%s%s-", kScratchPrefix, target_name);
  DIR* d = opendir(parent);
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, prefix, strlen(prefix)) != 0) continue;
    long pid = strtol(e->d_name + strlen(prefix), nullptr, 10);
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means it is gone;
    // a failure with EPERM means it lives under another user, so its tree stays.
    if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      char stale[kPathCapacity];
      if (format_bounded(stale, sizeof stale, "%s/%s", parent, e->d_name)) remove_tree(stale);
    }
  }
  closedir(d);
}

bool usable_dir(const char* dir) { return dir != nullptr && dir[0] != '\0' && access(dir, W_OK) == 0; }

const char* scratch_parent() {
  const char* tmpdir = getenv("TMPDIR");
  if (usable_dir(tmpdir)) return tmpdir;
  if (usable_dir("/dev/shm")) return "/dev/shm";
  return "/tmp";
}

void make_dir(const char* path) {
  if (mkdir(path, 0700) != 0) harness_fail("cannot make %s", path);
}

void make_scratch() {
  const char* parent = scratch_parent();
  remove_stale(parent);
  if (!format_bounded(scratch.root, sizeof scratch.root, "%s/%s%s-%ld", parent, kScratchPrefix,
                      target_name, static_cast<long>(getpid()))) {
    harness_fail("scratch path too long under %s", parent);
  }
  // A tree left by an earlier process with this same pid passes remove_stale, because that pid is
  // now alive: it is ours. It has to go here, or the mkdir that follows would fail.
  remove_tree(scratch.root);
  make_dir(scratch.root);
  atexit(remove_scratch);
  // Must keep the order of kRootEntries, as the two are paired by index: "exe" goes to exe_dir,
  // "base" to base, and so on.
  char* const dirs[] = {scratch.exe_dir, scratch.base, scratch.temp, scratch.outside};
  for (size_t i = 0; i < kRootEntryCount; ++i) {
    format_bounded(dirs[i], kPathCapacity, "%s/%s", scratch.root, kRootEntries[i]);
    make_dir(dirs[i]);
  }
  format_bounded(scratch.log, sizeof scratch.log, "%s/vestrel.log", scratch.exe_dir);
}

void read_log_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // A log that cannot be opened adds nothing; the rotated one need not exist.
  if (fd < 0) return;
  char piece[65536];
  ssize_t got;
  while ((got = read(fd, piece, sizeof piece)) > 0) log_text.insert(log_text.end(), piece, piece + got);
  close(fd);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_stamp(const char* record, size_t length) {
  static constexpr char kShape[] = "00.00.0000 00:00:00 ";
  if (length < kStampLength) return false;
  for (size_t i = 0; i < kStampLength; ++i) {
    // A '0' in the shape stands for any digit and other characters for themselves, so "31.12.2024
    // 23:59:59 " passes and "1.12.2024 23:59:59  " fails at its second byte. Ranges are not
    // checked: month 99 passes too.
    if (kShape[i] == '0' ? !is_digit(record[i]) : record[i] != kShape[i]) return false;
  }
  return true;
}

void check_record(const char* record, size_t length) {
  if (!has_stamp(record, length)) harness_fail("log record without its stamp: %.*s", static_cast<int>(length), record);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(record[i]);
    // Bytes from 0x80 up are let through. A CR or LF inside a record is caught here as well, since
    // both lie below 0x20.
    if (c < 0x20 || c == 0x7F) {
      // Prints only the i bytes before the offending one, so the message itself carries no control
      // byte from the record.
      harness_fail("log record holds control byte 0x%02x at %zu: %.*s", c, i,
                   static_cast<int>(i), record);
    }
  }
}

// Every record ends in CR LF and holds neither otherwise.
void check_records(const char* text, size_t length) {
  size_t start = 0;
  while (start < length) {
    const char* lf = static_cast<const char*>(memchr(text + start, '\n', length - start));
    if (lf == nullptr) harness_fail("log ends inside a record");
    size_t end = static_cast<size_t>(lf - text);
    // The test for an empty line comes first, as text[end - 1] would otherwise belong to the
    // record before, or lie ahead of the buffer.
    if (end == start || text[end - 1] != '\r') harness_fail("log record not ended by CR LF");
    // For a record at 0 with CR at 24 and LF at 25, end is 25: 24 bytes are checked, without the
    // CR LF, and the next record starts at 26.
    check_record(text + start, end - 1 - start);
    start = end + 1;
  }
}

void check_no_credential(const char* text, size_t length) {
  const char* secrets[] = {kHarnessPassword, credentials_plain, credentials_base64};
  for (const char* secret : secrets) {
    size_t n = strlen(secret);
    if (n == 0) continue;
    if (input_holds(secret, n)) continue;
    if (memmem(text, length, secret, n) != nullptr) {
      harness_fail("log shows the credential %s", secret);
    }
  }
}

void check_exe_dir() {
  DIR* d = opendir(scratch.exe_dir);
  if (d == nullptr) harness_fail("exe directory gone");
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (strncmp(e->d_name, "vestrel", 7) != 0) harness_fail("unexpected %s in the exe directory", e->d_name);
  }
  closedir(d);
}

}  // namespace

void harness_fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "harness: ");
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
  // A trap runs no atexit handlers, so the scratch tree outlives the process until a later start
  // of the same target removes it.
  __builtin_trap();
}

void harness_config_defaults() {
  config_reset();
  // The rule outlives a reset, as it does at start-up, and a refused file
  // leaves it in force: each input starts from everyone's, so that a list
  // an earlier input wrote is never shown as this one's.
  config_set_allowed_subnet({0, 0});
  copy_cut(config.basepath, sizeof config.basepath, scratch.base);
  copy_cut(config.temppath, sizeof config.temppath, scratch.temp);
  copy_cut(config.exe_dir, sizeof config.exe_dir, scratch.exe_dir);
  copy_cut(config.user, sizeof config.user, kHarnessUser);
  copy_cut(config.password, sizeof config.password, kHarnessPassword);
  copy_cut(config.startup_server, sizeof config.startup_server, "http://127.0.0.1:9");
  copy_cut(config.update_ver, sizeof config.update_ver, "update.ver");
  config.httptimeout = 1;
  // One attempt per download: a retry's wait of a second or more would
  // slow every input that fails to a crawl.
  config.retries = 0;
  config.loglevel.store(1);
}

// The order matters: the target's name is part of the scratch paths, and exe_path, the log and the
// configuration all take their paths from the finished scratch trees.
void harness_start(const char* target) {
  if (started) return;
  started = true;
  copy_cut(target_name, sizeof target_name, target);
  make_scratch();
  format_bounded(exe_path, sizeof exe_path, "%s/vestrel", scratch.exe_dir);
  format_bounded(credentials_plain, sizeof credentials_plain, "%s:%s", kHarnessUser, kHarnessPassword);
  base64_encode(credentials_plain, strlen(credentials_plain), credentials_base64,
                sizeof credentials_base64);
  log_start(scratch.exe_dir);
  harness_config_defaults();
  harness_begin_input();
}

void harness_empty_dir(const char* dir) {
  // Two walks are needed: the first gives directories mode 0700, so that the second can remove
  // what they hold. The second visits contents before their directory, so each rmdir comes after
  // the removals below it.
  nftw(dir, open_up, kWalkFds, FTW_PHYS);
  nftw(dir, remove_below, kWalkFds, FTW_PHYS | FTW_DEPTH);
}

void harness_begin_input() {
  harness_empty_dir(scratch.base);
  harness_empty_dir(scratch.temp);
  harness_empty_dir(scratch.outside);
  // Closed before the file is cut to nothing, and before descriptors are counted below, so that
  // the log's own descriptor is not part of the count.
  log_close();
  truncate(scratch.log, 0);
  char rotated[kPathCapacity];
  format_bounded(rotated, sizeof rotated, "%s.0", scratch.log);
  unlink(rotated);
  log_text.clear();
  log_text.push_back('\0');
  input_forms.clear();
  // Taken after the emptying, which itself changes the modification time of outside when there was
  // something to remove.
  root_before = dir_state(scratch.root);
  outside_before = dir_state(scratch.outside);
  fds_before = open_fds();
}

void harness_set_input(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  std::string without_cr = harness_without_cr(data, size);
  input_forms.clear();
  // The escaped forms are built first, because the moves below leave raw and without_cr without
  // their contents.
  input_forms.push_back(harness_as_logged(raw.data(), raw.size()));
  input_forms.push_back(harness_as_logged(without_cr.data(), without_cr.size()));
  input_forms.push_back(std::move(raw));
  input_forms.push_back(std::move(without_cr));
}

std::string harness_without_cr(const uint8_t* data, size_t size) {
  std::string kept;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\r') kept.push_back(static_cast<char>(data[i]));
  }
  return kept;
}

std::string harness_as_logged(const char* data, size_t size) {
  std::string shown;
  // Splits the bytes at each NUL: "a", NUL, NUL, "b" becomes a\x00\x00b. A run starts at a byte
  // that is not NUL, so its length is at least 1 and the loop moves on.
  for (size_t at = 0; at < size;) {
    // A NUL ends the text escape_controls reads, so it is escaped here.
    if (data[at] == '\0') {
      shown += "\\x00";
      ++at;
      continue;
    }
    // Each run between NULs whole: whether a byte from 0x80 up is escaped
    // depends on the bytes around it.
    size_t length = strnlen(data + at, size - at);
    std::string piece(data + at, length);
    // Room for every byte of the run to become an escape, and for the closing NUL.
    std::vector<char> escaped(kEscapeWidth * length + 1);
    escape_controls(piece.c_str(), escaped.data(), escaped.size());
    shown += escaped.data();
    at += length;
  }
  return shown;
}

const char* harness_log_text(size_t* length) {
  log_text.clear();
  char rotated[kPathCapacity];
  format_bounded(rotated, sizeof rotated, "%s.0", scratch.log);
  // The rotated file is read first, as it holds the older records.
  read_log_file(rotated);
  read_log_file(scratch.log);
  // Taken before the NUL is added, so the length counts log bytes only.
  if (length != nullptr) *length = log_text.size();
  log_text.push_back('\0');
  return log_text.data();
}

void harness_end_input() {
  // The directories this input's downloads made are synced while they
  // exist: left noted, a later input's sync would name them, gone, in its
  // own log.
  sync_placed_dirs();
  // Only changes to the root's own entries show here. Files made inside base, temp or exe_dir
  // alter those directories, not the root.
  if (!same_state(root_before, dir_state(scratch.root))) harness_fail("something changed beside the scratch trees");
  if (!same_state(outside_before, dir_state(scratch.outside))) harness_fail("something was written outside");
  check_exe_dir();
  size_t length = 0;
  const char* text = harness_log_text(&length);
  check_records(text, length);
  check_no_credential(text, length);
  // The log stays open between messages; it is not the input's.
  log_close();
  size_t fds = open_fds();
  if (fds != fds_before) harness_fail("%zu descriptors open before the input, %zu after", fds_before, fds);
}

bool harness_write_file(const char* path, const void* data, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure too; whatever was written stays in the file.
  bool whole = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  return whole;
}

long harness_read_file(const char* path, void* buffer, size_t capacity) {
  // With O_NOFOLLOW a path whose last part is a symbolic link fails to open and gives -1.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  size_t total = 0;
  char* out = static_cast<char*>(buffer);
  for (;;) {
    ssize_t got = read(fd, out + total, capacity - total);
    if (got <= 0) break;
    total += static_cast<size_t>(got);
    // A full buffer may be the whole file or just its start, so one more byte is tried. With
    // capacity 4, a file of 4 bytes returns 4, while one of 5 makes total 5 and returns -1.
    if (total == capacity) {
      char extra;
      if (read(fd, &extra, 1) > 0) total = capacity + 1;
      break;
    }
  }
  close(fd);
  return total > capacity ? -1 : static_cast<long>(total);
}

namespace {

struct Visit {
  void (*visit)(const char*, bool, void*);
  void* context;
  size_t root_length;
};
// nftw passes its callback no context, so the visitor travels through this variable. A visit
// function must therefore not start another harness_for_each_entry: the outer walk would go on
// with the inner one's values.
Visit current_visit;

int visit_entry(const char* path, const struct stat* status, int type, FTW* where) {
  if (where->level == 0 || type == FTW_D || type == FTW_DP) return 0;
  // nftw reports FIFOs, sockets and devices as FTW_F as well, hence the look at the mode.
  bool is_file = type == FTW_F && S_ISREG(status->st_mode);
  // Skips dir and the slash after it: for "/s/base", length 7, the path "/s/base/a/b" is passed on
  // from offset 8 as "a/b". This counts on dir having no trailing slash.
  current_visit.visit(path + current_visit.root_length + 1, is_file, current_visit.context);
  return 0;
}

}  // namespace

void harness_for_each_entry(const char* dir, void (*visit)(const char*, bool, void*), void* context) {
  current_visit = {visit, context, strlen(dir)};
  nftw(dir, visit_entry, kWalkFds, FTW_PHYS);
}
