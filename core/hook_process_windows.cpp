#ifdef _WIN32
#include "core/hook_process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <windows.h>

#include "core/text.h"

namespace {

// CreateProcess takes one command line and one environment block.
constexpr size_t kCommandLineCapacity = 32768;
constexpr size_t kEnvironmentCapacity = 16384;
char command_line[kCommandLineCapacity];
char environment_block[kEnvironmentCapacity];

bool ends_with(const char* text, const char* tail) {
  size_t n = strlen(text), m = strlen(tail);
  return n >= m && _stricmp(text + n - m, tail) == 0;
}

// One argument as the C runtime's parser reads it back: quoted when it
// holds a blank or a quote, a quote and the backslashes before it doubled.
bool append_argument(size_t* used, const char* argument) {
  bool quote = argument[0] == '\0' || strpbrk(argument, " \t\"") != nullptr;
  auto put = [&](char c) {
    if (*used + 2 >= kCommandLineCapacity) return false;
    command_line[(*used)++] = c;
    return true;
  };
  if (*used > 0 && !put(' ')) return false;
  if (quote && !put('"')) return false;
  size_t backslashes = 0;
  for (const char* p = argument; *p != '\0'; ++p) {
    if (*p == '\\') {
      ++backslashes;
    } else {
      if (*p == '"') {
        for (size_t i = 0; i <= backslashes; ++i) {
          if (!put('\\')) return false;
        }
      }
      backslashes = 0;
    }
    if (!put(*p)) return false;
  }
  if (quote) {
    for (size_t i = 0; i < backslashes; ++i) {
      if (!put('\\')) return false;
    }
    if (!put('"')) return false;
  }
  command_line[*used] = '\0';
  return true;
}

// A batch file runs through the command interpreter, as Windows itself
// starts one: "cmd.exe /d /c" and the whole command line in quotes.
bool compose_command_line(char* const argv[], const char** application) {
  size_t used = 0;
  command_line[0] = '\0';
  *application = nullptr;
  for (size_t i = 0; argv[i] != nullptr; ++i) {
    if (!append_argument(&used, argv[i])) return false;
  }
  if (!ends_with(argv[0], ".cmd") && !ends_with(argv[0], ".bat")) return true;
  static char interpreter[MAX_PATH];
  static char plain[kCommandLineCapacity];
  DWORD n = GetEnvironmentVariableA("ComSpec", interpreter, sizeof interpreter);
  if (n == 0 || n >= sizeof interpreter) copy_cut(interpreter, sizeof interpreter, "cmd.exe");
  *application = interpreter;
  memcpy(plain, command_line, used + 1);
  return format_bounded(command_line, kCommandLineCapacity, "cmd.exe /d /c \"%s\"", plain);
}

bool compose_environment(char* const envp[]) {
  size_t used = 0;
  for (size_t i = 0; envp[i] != nullptr; ++i) {
    size_t n = strlen(envp[i]) + 1;
    if (used + n + 1 > kEnvironmentCapacity) return false;
    memcpy(environment_block + used, envp[i], n);
    used += n;
  }
  environment_block[used] = '\0';
  if (used == 0) environment_block[1] = '\0';
  return true;
}

}  // namespace

bool hook_process_start(char* const argv[], char* const envp[], HookProcess* process) {
  const char* application = nullptr;
  if (!compose_command_line(argv, &application) || !compose_environment(envp)) {
    errno = E2BIG;
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    errno = EMFILE;
    return false;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION started{};
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  BOOL ok = CreateProcessA(application, command_line, nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED, environment_block, nullptr,
                           &startup, &started);
  DWORD error = GetLastError();
  CloseHandle(write_end);
  if (null_input != INVALID_HANDLE_VALUE) CloseHandle(null_input);
  if (!ok) {
    CloseHandle(read_end);
    if (job != nullptr) CloseHandle(job);
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return false;
  }
  if (job != nullptr) AssignProcessToJobObject(job, started.hProcess);
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  process->pid = reinterpret_cast<intptr_t>(started.hProcess);
  process->output = reinterpret_cast<intptr_t>(read_end);
  process->group = reinterpret_cast<intptr_t>(job);
  return true;
}

long hook_process_read(HookProcess* process, char* buffer, size_t capacity) {
  if (process->output == -1) return -1;
  HANDLE pipe = reinterpret_cast<HANDLE>(process->output);
  DWORD waiting = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return -1;
  if (waiting == 0) return 0;
  DWORD got = 0;
  DWORD want = waiting < capacity ? waiting : static_cast<DWORD>(capacity);
  if (!ReadFile(pipe, buffer, want, &got, nullptr)) return -1;
  return static_cast<long>(got);
}

bool hook_process_ended(HookProcess* process, int* status) {
  if (process->pid == -1) return true;
  HANDLE handle = reinterpret_cast<HANDLE>(process->pid);
  if (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) return false;
  DWORD code = 0;
  GetExitCodeProcess(handle, &code);
  *status = static_cast<int>(code & 0xFF) == static_cast<int>(code) ? static_cast<int>(code)
                                                                      : kHookSignalled;
  CloseHandle(handle);
  process->pid = -1;
  if (process->group != -1) CloseHandle(reinterpret_cast<HANDLE>(process->group));
  process->group = -1;
  return true;
}

// Windows has no polite request to a console program without a console:
// both forms end the job, the hook and every process it started.
void hook_process_end(HookProcess* process, bool hard) {
  (void)hard;
  if (process->group != -1) TerminateJobObject(reinterpret_cast<HANDLE>(process->group), 1);
  if (process->pid != -1) TerminateProcess(reinterpret_cast<HANDLE>(process->pid), 1);
}

void hook_process_close_output(HookProcess* process) {
  if (process->output != -1) CloseHandle(reinterpret_cast<HANDLE>(process->output));
  process->output = -1;
}
#endif
