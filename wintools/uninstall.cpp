// vestrel-uninstall: stops the service "vestrel" if it runs, removes its
// registration and says in one message box how it went. It always ends
// with exit code 0.
#include "service_names.h"
#include "winapi.h"

namespace {

// How long to let the service work on its stop before asking again.
constexpr DWORD kStopPollMs = 1000;

// Asks the service to stop and waits for as long as it says it is
// stopping, however long that takes. A refused request (the service does
// not run) needs no wait.
void stop_service(SC_HANDLE service) {
  SERVICE_STATUS status = {};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return;
  do {
    Sleep(kStopPollMs);
  } while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING);
}

// Deletion follows the stop whatever state it left. Both handles are
// closed before the outcome is shown: the system removes a deleted service
// only once no handle to it is open, not while the message box waits.
bool remove_service() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return false;
  }
  stop_service(service);
  bool deleted = DeleteService(service) != FALSE;
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return deleted;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  if (remove_service()) {
    MessageBoxA(nullptr, "vestrel service uninstalled", "Info", MB_OK | MB_ICONINFORMATION);
  } else {
    MessageBoxA(nullptr, "can not uninstall vestrel service.", "error", MB_OK | MB_ICONERROR);
  }
  return 0;
}
