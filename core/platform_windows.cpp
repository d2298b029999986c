// The platform layer on Windows: the Windows API for renaming, deleting
// and the mirror's safe open, the service control manager and the console
// for the stop request, and the child processes. Its sockets are in
// platform_windows_sockets.cpp.
#ifdef _WIN32

#include "core/platform.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <windows.h>

#include "core/stop.h"
#include "core/text.h"

#undef MoveFileEx
#undef DeleteFile

namespace {

// The service the Service Control Manager runs this program as: the name
// the installer registers.
constexpr char kServiceName[] = "vestrel";
// While the daemon winds down, the service reports progress this often,
// each report promising the next within kStopWaitHintMs.
constexpr DWORD kStopCheckpointMs = 1000;
constexpr DWORD kStopWaitHintMs = 5000;
// The executable's path as the system gives it; one longer than the
// daemon's 511 characters is refused by the daemon itself.
constexpr DWORD kModulePathCapacity = 1024;
// The C runtime's descriptors (msvcrt.dll has 2048): each served file
// takes one.
constexpr unsigned long kRuntimeDescriptors = 2048;
// Paths composed below a directory to remove, or below the mirror.
constexpr size_t kLongPathCapacity = 4096;

char module_path[kModulePathCapacity];

DaemonMain daemon_main;
int daemon_argc;
char** daemon_argv;
int daemon_result;
bool as_service = false;

SERVICE_STATUS_HANDLE status_handle;
std::mutex status_lock;
DWORD checkpoint = 0;      // guarded by status_lock
bool stopped_told = false;  // guarded by status_lock: nothing follows STOPPED
std::atomic<bool> stop_begun{false};

// --- error codes as errno ----------------------------------------------------

int errno_of_file_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

bool is_directory(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// --- the service and the console -------------------------------------------

void tell_status(DWORD state) {
  std::lock_guard<std::mutex> hold(status_lock);
  if (stopped_told) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = NO_ERROR;
  if (state == SERVICE_STOP_PENDING) {
    status.dwCheckPoint = ++checkpoint;
    status.dwWaitHint = kStopWaitHintMs;
  }
  SetServiceStatus(status_handle, &status);
  if (state == SERVICE_STOPPED) stopped_told = true;
}

// The stop request on a thread of its own: the control handler runs on
// the dispatcher's thread, which must answer the manager at once.
DWORD WINAPI request_stop(void*) {
  stop_handler();
  return 0;
}

// Rising checkpoints while the pass and the LAN server wind down, so the
// manager (and the uninstaller polling it) sees progress, not a hang.
DWORD WINAPI tell_stop_progress(void*) {
  while (stop_state.load() != kMainFinished) {
    Sleep(kStopCheckpointMs);
    if (stop_state.load() != kMainFinished) tell_status(SERVICE_STOP_PENDING);
  }
  return 0;
}

void start_thread(LPTHREAD_START_ROUTINE body) {
  HANDLE thread = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}

DWORD WINAPI service_control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (!stop_begun.exchange(true)) {
        tell_status(SERVICE_STOP_PENDING);
        start_thread(request_stop);
        start_thread(tell_stop_progress);
      }
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPSTR*) {
  status_handle = RegisterServiceCtrlHandlerExA(kServiceName, service_control, nullptr);
  if (status_handle == nullptr) return;
  tell_status(SERVICE_RUNNING);
  daemon_result = daemon_main(daemon_argc, daemon_argv);
  tell_status(SERVICE_STOPPED);
}

// Ctrl-C, Ctrl-Break, closing the console, logging off or shutting down:
// the stop request, as SIGINT and SIGTERM on Linux. The system runs this
// on a thread of its own, which may wait for main.
BOOL WINAPI console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_handler();
      return TRUE;
    default:
      return FALSE;
  }
}

// --- files -------------------------------------------------------------------

// Removes what lies below path[0, length) and then the directory itself;
// path has room for kLongPathCapacity characters. A reparse point (a link
// or a junction) is removed itself; what it points to is left alone.
void remove_below(char* path, size_t length) {
  if (!format_bounded(path + length, kLongPathCapacity - length, "/*")) return;
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA(path, &entry);
  path[length] = '\0';
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const char* name = entry.cFileName;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      if (!format_bounded(path + length, kLongPathCapacity - length, "/%s", name)) continue;
      DWORD attributes = entry.dwFileAttributes;
      bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        remove_below(path, strlen(path));
      } else if (directory) {
        RemoveDirectoryA(path);
      } else {
        DeleteFileA(path);
      }
      path[length] = '\0';
    } while (FindNextFileA(search, &entry));
    FindClose(search);
  }
  RemoveDirectoryA(path);
}

// The path the system resolves a handle to, with every link and junction
// followed: "\\?\C:\..." as a rule.
bool final_path(HANDLE handle, char* out, DWORD capacity) {
  DWORD n = GetFinalPathNameByHandleA(handle, out, capacity, FILE_NAME_NORMALIZED);
  return n > 0 && n < capacity;
}

// The opened file lies beneath dir as the system resolves both: whatever
// the checks before the open missed (a component swapped for a junction
// in the meantime), the file is refused here.
bool lies_beneath(HANDLE file, const char* dir) {
  HANDLE base = CreateFileA(dir, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (base == INVALID_HANDLE_VALUE) return false;
  char base_path[kLongPathCapacity];
  char file_path[kLongPathCapacity];
  bool resolved = final_path(base, base_path, sizeof base_path) &&
                  final_path(file, file_path, sizeof file_path);
  CloseHandle(base);
  if (!resolved) return false;
  size_t n = strlen(base_path);
  if (n > 0 && base_path[n - 1] == '\\') --n;  // a drive's root
  return _strnicmp(file_path, base_path, n) == 0 && file_path[n] == '\\';
}

// FILETIME counts 100 ns steps from 1601-01-01; Unix time seconds from 1970.
constexpr int64_t kFiletimeStepsPerSecond = 10000000;
constexpr int64_t kFiletimeSecondsTo1970 = 11644473600;

bool is_regular_disk_file(HANDLE file, uint64_t* length, int64_t* modified) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) return false;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return false;
  *length = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  uint64_t steps = (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                   info.ftLastWriteTime.dwLowDateTime;
  *modified = static_cast<int64_t>(steps / kFiletimeStepsPerSecond) - kFiletimeSecondsTo1970;
  return true;
}

// Every directory between dir and the file is a plain directory, no
// reparse point.
bool plain_directories_on_the_way(char* path, size_t from) {
  for (size_t i = from; path[i] != '\0'; ++i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    DWORD attributes = GetFileAttributesA(path);
    path[i] = '/';
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return false;
  }
  return true;
}

// FileRenameInfoEx of FILE_INFO_BY_HANDLE_CLASS (Windows 10 1607 and
// later), which the headers declare only for programs that need that
// version.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
// A FILE_RENAME_INFO with a target path of kLongPathCapacity characters.
constexpr size_t kRenameInfoCapacity =
    offsetof(FILE_RENAME_INFO, FileName) + kLongPathCapacity * sizeof(WCHAR);

// Renames from over to in one step, with POSIX semantics: the readers of
// the old file keep it, new openers find the new one. Windows 10 1709 and
// later on NTFS; elsewhere (and under Wine 8) the call is refused.
bool rename_over_readers(const char* from, const char* to) {
  WCHAR wide[kLongPathCapacity];
  WCHAR full[kLongPathCapacity];
  if (MultiByteToWideChar(CP_ACP, 0, to, -1, wide, kLongPathCapacity) == 0) return false;
  DWORD chars = GetFullPathNameW(wide, kLongPathCapacity, full, nullptr);
  if (chars == 0 || chars >= kLongPathCapacity) return false;
  alignas(FILE_RENAME_INFO) unsigned char buffer[kRenameInfoCapacity] = {};
  FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
  DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  memcpy(buffer, &flags, sizeof flags);  // the Flags member, over ReplaceIfExists
  info->RootDirectory = nullptr;
  info->FileNameLength = chars * sizeof(WCHAR);
  memcpy(info->FileName, full, (chars + 1) * sizeof(WCHAR));
  HANDLE file = CreateFileA(from, DELETE | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD size = static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) + (chars + 1) * sizeof(WCHAR));
  BOOL renamed = SetFileInformationByHandle(file, kFileRenameInfoEx, info, size);
  CloseHandle(file);
  return renamed != FALSE;
}

// Names for old files moved aside, unique within the process.
std::atomic<unsigned long> aside_count{0};

// Moves the old file aside under a name of its own, puts the new one in
// its place and deletes the old one: the deletion completes when its last
// reader closes it, which keeps reading it whole meanwhile. For the
// moment between the two renames, the name is missing. False, with
// everything as it was, when a step fails (a reader without delete
// sharing, as a rule).
bool rename_past_readers(const char* from, const char* to) {
  char aside[kLongPathCapacity];
  if (!format_bounded(aside, sizeof aside, "%s.vestrel-old-%lu-%lu", to, GetCurrentProcessId(),
                      aside_count.fetch_add(1)))
    return false;
  if (!MoveFileExA(to, aside, 0)) return false;
  if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) {
    DWORD error = GetLastError();
    MoveFileExA(aside, to, 0);
    SetLastError(error);
    return false;
  }
  // Should it fail, the old file stays under its telling name.
  DeleteFileA(aside);
  return true;
}

}  // namespace

// --- the program -----------------------------------------------------------------

// What run_apart needs before platform_main: a child process runs its job
// from there.
namespace {

// The switch that starts the program as a child process running a job:
// "vestrel.exe --apart <job> <mapping>".
constexpr char kApartSwitch[] = "--apart";
constexpr int kApartJobsMax = 4;
constexpr int kSharedRegionsMax = 4;
constexpr size_t kMappingNameCapacity = 64;
constexpr size_t kApartCommandCapacity = kModulePathCapacity + 2 * kMappingNameCapacity;

ApartJob apart_jobs[kApartJobsMax];
int apart_jobs_count;

// Each region from shared_memory() is a named file mapping, which the
// child opens by its name.
struct SharedRegion {
  void* view;
  char name[kMappingNameCapacity];
};
SharedRegion shared_regions[kSharedRegionsMax];
int shared_regions_count;

int apart_job_index(ApartJob job) {
  for (int i = 0; i < apart_jobs_count; ++i) {
    if (apart_jobs[i] == job) return i;
  }
  return -1;
}

const SharedRegion* shared_region_of(const void* view) {
  for (int i = 0; i < shared_regions_count; ++i) {
    if (shared_regions[i].view == view) return &shared_regions[i];
  }
  return nullptr;
}

// An exception that ended the child, as the signal it would be on Linux.
int signal_of_exception(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return SIGSEGV;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return SIGILL;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
      return SIGFPE;
    default:
      return SIGABRT;
  }
}

// The child's side: maps the region by its name and runs the job.
int run_apart_child(const char* job_text, const char* mapping) {
  // A crash ends the child at once: no error box, no debugger, nobody to
  // click it away on a server.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  int job = atoi(job_text);
  if (job < 0 || job >= apart_jobs_count) return kJobNotStarted & 0xFF;
  HANDLE region = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, mapping);
  if (region == nullptr) return kJobNotStarted & 0xFF;
  void* view = MapViewOfFile(region, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view == nullptr) return kJobNotStarted & 0xFF;
  return apart_jobs[job](view);
}

// A stop request ends the wait for a job apart within this.
constexpr long kStopCheckMs = 100;

// Waits for the child in slices, so that a stop request is seen while it
// runs: kJobOverran or kJobStopped once it has been ended, else 0.
int wait_for_end(HANDLE process, long limit_ms) {
  for (long waited = 0;; waited += kStopCheckMs) {
    if (stop_requested()) return kJobStopped;
    if (waited >= limit_ms) return kJobOverran;
    long slice = limit_ms - waited < kStopCheckMs ? limit_ms - waited : kStopCheckMs;
    DWORD result = WaitForSingleObject(process, static_cast<DWORD>(slice));
    if (result == WAIT_OBJECT_0) return 0;
    if (result != WAIT_TIMEOUT) return kJobOverran;
  }
}

int wait_for_child(HANDLE process, long limit_ms, int* ended_by) {
  int cut_short = wait_for_end(process, limit_ms);
  if (cut_short != 0) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    return cut_short;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return kJobDied;
  if (code <= 0xFF) return static_cast<int>(code);
  *ended_by = signal_of_exception(code);
  return kJobDied;
}

}  // namespace

int platform_main(int argc, char** argv, DaemonMain daemon) {
  if (argc == 4 && strcmp(argv[1], kApartSwitch) == 0) return run_apart_child(argv[2], argv[3]);
  WSADATA winsock;
  // Should it fail, every socket call fails and says so in the log.
  WSAStartup(MAKEWORD(2, 2), &winsock);
  // The manager starts the program by the path it was registered with,
  // and a console by whatever was typed: the system's own path is the one
  // whose directory holds the configuration. The options that follow stay.
  DWORD n = GetModuleFileNameA(nullptr, module_path, sizeof module_path);
  if (n > 0 && argc > 0) argv[0] = module_path;
  daemon_main = daemon;
  daemon_argc = argc;
  daemon_argv = argv;
  char name[sizeof kServiceName];
  memcpy(name, kServiceName, sizeof name);
  SERVICE_TABLE_ENTRYA services[] = {{name, service_main}, {nullptr, nullptr}};
  as_service = true;
  if (StartServiceCtrlDispatcherA(services)) return daemon_result;
  // Not started by the manager (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT):
  // a console program in the foreground.
  as_service = false;
  return daemon(argc, argv);
}

void stop_signals_block() {}

bool stop_install() {
  // A service's stop comes through its control handler.
  if (as_service) return true;
  if (!SetConsoleCtrlHandler(console_control, TRUE)) {
    fprintf(stderr, "vestrel: cannot install the console control handler (error %lu)\n",
            GetLastError());
    return false;
  }
  return true;
}

// Windows raises no signal for a send to a peer that has gone.
void block_broken_pipe() {}

// --- files -------------------------------------------------------------------

bool file_rename_replacing(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
  DWORD error = GetLastError();
  // Refused, as a rule, because a reader holds the old file: the LAN
  // server opens with delete sharing, so the old file can be moved out of
  // the way while the reader keeps it whole, as on Linux.
  if (error == ERROR_ACCESS_DENIED && !is_directory(to)) {
    if (rename_over_readers(from, to) || rename_past_readers(from, to)) return true;
  }
  errno = errno_of_file_error(error);
  // Refused for a directory in the way, which stays; otherwise, as a rule,
  // because a reader holds the old file open, which passes.
  if (error == ERROR_ACCESS_DENIED) errno = is_directory(to) ? EISDIR : EBUSY;
  return false;
}

bool file_delete(const char* path) {
  if (DeleteFileA(path)) return true;
  errno = errno_of_file_error(GetLastError());
  return false;
}

bool file_sync(int fd) {
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  if (FlushFileBuffers(file)) return true;
  errno = errno_of_file_error(GetLastError());
  return false;
}

// Windows has no call that starts the writing without waiting for it;
// FlushFileBuffers does both, later.
void file_start_writeback(int) {}

bool file_identity(const char* path, FileIdentity* out) {
  HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool found = GetFileInformationByHandle(file, &info) != 0 &&
               (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  CloseHandle(file);
  if (!found) return false;
  out->id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out->length = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out->written = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                 info.ftLastWriteTime.dwLowDateTime;
  return true;
}

// A volume is flushed only through its own handle, which takes more
// rights than the daemon should hold; the caller syncs each file.
bool file_system_sync(int) {
  errno = ENOSYS;
  return false;
}

// Nothing to do: NTFS writes a rename or a new entry to its journal as
// part of the operation, and FlushFileBuffers takes a file or a volume,
// not the entries of one directory.
bool dir_sync(const char*) { return true; }

// Links are not resolved: the daemon's trees are plain directories there.
bool path_resolve(const char* path, char* out, size_t capacity) {
  if (_fullpath(out, path, capacity) == nullptr) return false;
  for (char* c = out; *c != '\0'; ++c) {
    if (*c == '\\') *c = '/';
  }
  return true;
}

// A volume mounted in a folder of another counts as its own, as it is
// for MoveFileEx; the names are compared without regard to case.
bool same_file_system(const char* a, const char* b, bool* same) {
  char volume_a[MAX_PATH + 1];
  char volume_b[MAX_PATH + 1];
  if (!GetVolumePathNameA(a, volume_a, sizeof volume_a) ||
      !GetVolumePathNameA(b, volume_b, sizeof volume_b)) {
    errno = errno_of_file_error(GetLastError());
    return false;
  }
  *same = _stricmp(volume_a, volume_b) == 0;
  return true;
}

// Windows gives a new directory its parent's permissions.
int dir_make(const char* path, unsigned) {
  if (CreateDirectoryA(path, nullptr)) return 0;
  errno = errno_of_file_error(GetLastError());
  return -1;
}

void dir_remove_tree(const char* path) {
  char work[kLongPathCapacity];
  if (!format_bounded(work, sizeof work, "%s", path)) return;
  DWORD attributes = GetFileAttributesA(work);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    RemoveDirectoryA(work);
    return;
  }
  remove_below(work, strlen(work));
}

// Beyond the request's own checks: no ":" (a drive, or a file's
// alternate data stream) and no "\"; no device name (COM1, nul.txt),
// refused before the open, which would reach the device; no reparse point
// on the way or at the end; only a file on disk; and the file the system
// opened must resolve beneath dir. Opened so that the update pass may
// still rename a new file over it.
int file_open_beneath(const char* dir, const char* name, size_t* length, int64_t* modified) {
  if (strpbrk(name, ":\\") != nullptr || names_windows_device(name)) return -1;
  char path[kLongPathCapacity];
  if (!format_bounded(path, sizeof path, "%s/%s", dir, name)) return -1;
  if (!plain_directories_on_the_way(path, strlen(dir) + 1)) return -1;
  HANDLE file = CreateFileA(path, GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  uint64_t size = 0;
  int64_t written = 0;
  if (!is_regular_disk_file(file, &size, &written) || !lies_beneath(file, dir)) {
    CloseHandle(file);
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return -1;
  }
  *length = static_cast<size_t>(size);
  if (modified != nullptr) *modified = written;
  return fd;
}

bool file_seek(int fd, uint64_t offset) {
  return _lseeki64(fd, static_cast<int64_t>(offset), SEEK_SET) >= 0;
}

// No sendfile: the caller reads and sends.
ssize_t file_send_piece(int, int, size_t) {
  errno = ENOSYS;
  return -1;
}

// The locked byte lies at 2 GiB, where no lock file's text reaches: a
// locked range cannot be read by others, and the holder's text must be.
constexpr DWORD kLockedByteOffset = 0x80000000u;

bool file_lock_try(int fd) {
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  OVERLAPPED at{};
  at.Offset = kLockedByteOffset;
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return true;
  }
  DWORD error = GetLastError();
  errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK : EIO;
  return false;
}

bool is_terminal(int fd) { return _isatty(fd) != 0; }

void terminal_enable_redraw(int fd) {
  HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  // An older console refuses the mode, and shows the sequences as text.
  if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
    SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

bool program_location(char* out, size_t capacity) {
  DWORD n = GetModuleFileNameA(nullptr, out, static_cast<DWORD>(capacity));
  return n > 0 && n < capacity;
}

bool handle_limit(unsigned long* limit) {
  *limit = kRuntimeDescriptors;
  return true;
}

// --- processes ---------------------------------------------------------------


bool apart_job_register(ApartJob job) {
  if (apart_jobs_count < kApartJobsMax) apart_jobs[apart_jobs_count++] = job;
  return true;
}

int run_apart(ApartJob job, void* shared, long limit_ms, int* ended_by) {
  *ended_by = 0;
  if (stop_requested()) return kJobStopped;
  int index = apart_job_index(job);
  const SharedRegion* region = shared_region_of(shared);
  char program[kModulePathCapacity];
  if (index < 0 || region == nullptr ||
      GetModuleFileNameA(nullptr, program, sizeof program) == 0) {
    errno = EINVAL;
    return kJobNotStarted;
  }
  char command[kApartCommandCapacity];
  format_bounded(command, sizeof command, "\"%s\" %s %d %s", program, kApartSwitch, index,
                 region->name);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // No handle is inherited (FALSE): the child holds no LAN client's socket.
  if (!CreateProcessA(program, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &child)) {
    errno = ENOMEM;
    return kJobNotStarted;
  }
  CloseHandle(child.hThread);
  int ended = wait_for_child(child.hProcess, limit_ms, ended_by);
  CloseHandle(child.hProcess);
  return ended;
}

void* shared_memory(size_t size) {
  if (shared_regions_count >= kSharedRegionsMax) return nullptr;
  SharedRegion* region = &shared_regions[shared_regions_count];
  format_bounded(region->name, sizeof region->name, "Local\\vestrel-%lu-%d",
                 static_cast<unsigned long>(GetCurrentProcessId()), shared_regions_count);
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(size), region->name);
  if (mapping == nullptr) return nullptr;
  // The handle stays open for good, so the region lives as long as the
  // daemon; a fresh mapping is zeroed.
  region->view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (region->view == nullptr) return nullptr;
  ++shared_regions_count;
  return region->view;
}

#endif  // _WIN32
