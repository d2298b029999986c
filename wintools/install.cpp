// vestrel-install: registers vestrel.exe from this program's own directory
// as the automatically started service "vestrel", then says in one message
// box how it went. It starts nothing and always ends with exit code 0.
#include <cstdio>
#include <cstring>

#include "service_names.h"
#include "winapi.h"

namespace {

// The installer's own path is asked for with a 511-character limit; a path
// that needs more comes back cut, reported as the full limit.
constexpr DWORD kModulePathLimit = 511;
// One path of at most 511 characters and its terminator: the installer's
// path, rewritten in place to the service executable's, and the quoted
// service path that is registered.
constexpr size_t kPathCapacity = 512;
constexpr size_t kQuotedPathLimit = kPathCapacity - 1;
// The success text: the fixed words and a path of at most 511 characters.
constexpr size_t kMessageCapacity = 1024;

constexpr char kInstalledFormat[] = "vestrel service installed as\n%s";
static_assert(sizeof kInstalledFormat + kPathCapacity <= kMessageCapacity,
              "the success text always fits");

// Rewrites the installer's path into the service executable's, from the
// last backslash on, and quotes it into quoted. Refuses, touching neither,
// when there is no backslash or the quoted path would not fit: a cut path
// would register some other file.
bool compose_service_path(char* path, char* quoted) {
  char* last_backslash = strrchr(path, '\\');
  if (last_backslash == nullptr) return false;
  size_t directory_length = static_cast<size_t>(last_backslash - path);
  size_t quoted_length = 1 + directory_length + strlen(kServiceFileName) + 1;
  if (quoted_length > kQuotedPathLimit) return false;
  memcpy(last_backslash, kServiceFileName, sizeof kServiceFileName);
  snprintf(quoted, kPathCapacity, "\"%s\"", path);
  return true;
}

// The registration in one call; whether a service handle comes back is all
// that counts.
bool register_service(const char* quoted_path) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = CreateServiceA(manager, kServiceName, kServiceDisplayName,
                                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, quoted_path,
                                     nullptr, nullptr, kServiceDependencies, nullptr, nullptr);
  bool created = service != nullptr;
  if (created) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return created;
}

void report_error(const char* text) { MessageBoxA(nullptr, text, "error", MB_OK | MB_ICONERROR); }

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // The buffer's last byte stays a terminator whatever the system writes.
  char path[kPathCapacity] = {};
  char quoted[kPathCapacity] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, kModulePathLimit);
  if (length >= kModulePathLimit || !compose_service_path(path, quoted)) {
    report_error("internal error.");
    return 0;
  }
  if (!register_service(quoted)) {
    report_error("vestrel is not installed.");
    return 0;
  }
  char message[kMessageCapacity];
  snprintf(message, sizeof message, kInstalledFormat, path);
  MessageBoxA(nullptr, message, "Info", MB_OK | MB_ICONINFORMATION);
  return 0;
}
