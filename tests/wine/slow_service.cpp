// A service that plays vestrel.exe for the Wine tests of the service tools:
// it runs until it is told to stop, then reports STOP_PENDING for a while
// before it reports STOPPED, so the uninstaller's wait meets a real Service
// Control Manager. How long it keeps stopping is its first start argument
// in seconds ("sc start vestrel 5"), 3 when none is given. Each step goes
// to "slow_service.log" beside the executable.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kName[] = "vestrel";
constexpr DWORD kDefaultStopSeconds = 3;
constexpr DWORD kStopStepMs = 250;

SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_requested = nullptr;
DWORD checkpoint = 0;
char log_path[MAX_PATH] = {};

void note(const char* text) {
  FILE* log = fopen(log_path, "a");
  if (log == nullptr) return;
  fprintf(log, "%lu %s\n", static_cast<unsigned long>(GetTickCount()), text);
  fclose(log);
}

void report(DWORD state) {
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwCheckPoint = state == SERVICE_STOP_PENDING ? ++checkpoint : 0;
  status.dwWaitHint = state == SERVICE_STOP_PENDING ? 2 * kStopStepMs : 0;
  SetServiceStatus(status_handle, &status);
}

// Runs on the dispatcher's thread: it only says that the stop has begun and
// wakes the service's own thread.
DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
  if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
  note("stop control");
  report(SERVICE_STOP_PENDING);
  SetEvent(stop_requested);
  return NO_ERROR;
}

void WINAPI service_main(DWORD argc, LPSTR* argv) {
  DWORD stop_seconds = argc > 1 ? strtoul(argv[1], nullptr, 10) : kDefaultStopSeconds;
  status_handle = RegisterServiceCtrlHandlerExA(kName, on_control, nullptr);
  if (status_handle == nullptr) return;
  stop_requested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  report(SERVICE_RUNNING);
  note("running");
  WaitForSingleObject(stop_requested, INFINITE);
  for (DWORD waited = 0; waited < stop_seconds * 1000; waited += kStopStepMs) {
    Sleep(kStopStepMs);
    report(SERVICE_STOP_PENDING);
  }
  note("stopped");
  report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  DWORD length = GetModuleFileNameA(nullptr, log_path, sizeof log_path);
  char* last_backslash = strrchr(log_path, '\\');
  if (length == 0 || length >= sizeof log_path || last_backslash == nullptr) return 1;
  snprintf(last_backslash, sizeof log_path - (last_backslash - log_path), "\\slow_service.log");
  char name[sizeof kName];
  memcpy(name, kName, sizeof kName);
  SERVICE_TABLE_ENTRYA table[] = {{name, service_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
