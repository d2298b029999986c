// A stand-in for the part of the Windows API that vestrel-install and
// vestrel-uninstall use, so that they build and run on Linux unchanged.
// The Service Control Manager it simulates is set up and read back by the
// tests through a state file; windows_standin.cpp describes it. Types and
// constants carry the values the Windows API documents.
#pragma once

#include <cstdint>

#define WINAPI

using DWORD = uint32_t;  // 32 bits on Windows whatever the data model
using BOOL = int;
using UINT = unsigned int;
using LPSTR = char*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;

using HINSTANCE = struct StandinInstance*;
using HMODULE = HINSTANCE;
using HWND = struct StandinWindow*;
using SC_HANDLE = struct StandinHandle*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Access rights.
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service registration.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Controls and states.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

// Message box buttons and icons.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

DWORD GetModuleFileNameA(HMODULE module, LPSTR filename, DWORD size);
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD desired_access);
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR service_name, LPCSTR display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                         LPDWORD tag_id, LPCSTR dependencies, LPCSTR account, LPCSTR password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR service_name, DWORD desired_access);
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
void Sleep(DWORD milliseconds);

// The tool's entry point; the stand-in's main calls it.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show);
