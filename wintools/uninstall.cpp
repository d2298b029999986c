// vestrel-uninstall: stops the service "vestrel" if it runs, removes its
// registration and says in one message box how it went. It always ends
// with exit code 0.
#include "service_names.h"
#include "winapi.h"

namespace {

// How long to let the service work on its stop before asking again, and
// how often to ask: a service stuck in stopping gets three minutes, then
// it is deleted all the same and the system removes it once it stops.
constexpr DWORD kStopPollMs = 1000;
constexpr int kStopPollLimit = 180;

enum class Outcome { kUninstalled, kDeletedWhileStopping, kFailed };

// Asks the service to stop and waits while it says it is stopping. A
// refused request (the service does not run) needs no wait. False when it
// still says so at the last poll.
bool stop_service(SC_HANDLE service) {
  SERVICE_STATUS status = {};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return true;
  for (int poll = 0; poll < kStopPollLimit; ++poll) {
    Sleep(kStopPollMs);
    if (!QueryServiceStatus(service, &status) || status.dwCurrentState != SERVICE_STOP_PENDING) {
      return true;
    }
  }
  return false;
}

// Deletion follows the stop whatever state it left. Both handles are
// closed before the outcome is shown: the system removes a deleted service
// only once no handle to it is open, not while the message box waits.
Outcome remove_service() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return Outcome::kFailed;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return Outcome::kFailed;
  }
  bool stopped = stop_service(service);
  bool deleted = DeleteService(service) != FALSE;
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!deleted) return Outcome::kFailed;
  return stopped ? Outcome::kUninstalled : Outcome::kDeletedWhileStopping;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  switch (remove_service()) {
    case Outcome::kUninstalled:
      MessageBoxA(nullptr, "vestrel service uninstalled", "Info", MB_OK | MB_ICONINFORMATION);
      break;
    case Outcome::kDeletedWhileStopping:
      MessageBoxA(nullptr, "vestrel service did not stop in time; it is removed once it stops",
                  "Warning", MB_OK | MB_ICONWARNING);
      break;
    case Outcome::kFailed:
      MessageBoxA(nullptr, "can not uninstall vestrel service.", "error", MB_OK | MB_ICONERROR);
      break;
  }
  return 0;
}
