// The stand-in's Service Control Manager lives in a state file named by the
// environment variable VESTREL_SCM_STATE: the test writes it, main() loads
// it, runs WinMain and writes the new state back. Every call is appended as
// it happens to the journal, "<state file>.journal", begun anew each run.
//
// State file: one record a line, fields separated by tabs.
//   module   <path>        what GetModuleFileNameA reports (none: it fails)
//   admin    yes | no      without rights the manager opens for reading only
//   fail     <function>    every call of that function fails
//   service  <name> <display name> <type> <start type> <error control>
//            <binary path> <dependencies> <account> <state>
//            <stop-pending queries> <deletion>
// <state> is stopped, running or stop_pending; a stopping service reports
// stop_pending to that many status queries, then stopped. <deletion> is
// "marked" for a deleted service that is still there, else "no".
//
// As the real manager does: a service created without an account runs as
// LocalSystem; a stop request fills in the service's status even when it
// is refused (the service is not running, or already stopping); a deleted
// service stays, marked, until it is stopped and no handle to it is open,
// and meanwhile it can be opened but neither created again nor deleted.
//
// Journal: the function's name, its arguments and "-> <result>"; NULL for
// a null pointer, handles as manager#N or service#N, access masks and
// service types in hex. ControlService and QueryServiceStatus add the state
// they reported; the last line is "exit <code> <handles left open>".
//
// In both files bytes below 0x20 and "%" are written %XX, so a field holds
// no tab or line break and a dependency list shows its NULs ("Tcpip%00%00").
#include "windows_standin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// What an SC_HANDLE points at.
struct StandinHandle {
  int number;
  bool is_manager;
  DWORD access;
  std::string service;  // the service a service handle was opened for
  bool open;
};

namespace {

// Rights as the Windows API documents them. The manager's read rights are
// the ones a caller without administrator rights is granted.
constexpr DWORD kManagerConnect = 0x0001;
constexpr DWORD kManagerCreateService = 0x0002;
constexpr DWORD kManagerReadRights = 0x0001 | 0x0004 | 0x0010 | 0x00020000;
constexpr DWORD kServiceQueryStatus = 0x0004;
constexpr DWORD kServiceStop = 0x0020;
constexpr DWORD kDelete = 0x00010000;

struct Service {
  std::string name;
  std::string display_name;
  DWORD type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  std::string binary_path;
  std::string dependencies;  // the raw list, NULs included
  std::string account;
  DWORD state = SERVICE_STOPPED;
  long stop_pending_queries = 0;
  bool marked_for_deletion = false;
};

struct Scm {
  std::string state_path;
  bool has_module = false;
  std::string module_path;
  bool admin = false;
  std::vector<std::string> failing;
  std::vector<Service> services;
  std::deque<StandinHandle> handles;  // a deque keeps the records in place
};

Scm scm;

std::string escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '%') {
      char code[4];
      snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(unescape(line.substr(start, tab - start)));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::string hex(DWORD value) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string text_arg(const char* text) { return text == nullptr ? "NULL" : escape(text); }

// A list of names, each ending with a NUL, closed by an empty name.
std::string read_name_list(const char* list) {
  std::string raw;
  for (const char* name = list; *name != '\0'; name += strlen(name) + 1) {
    raw += name;
    raw += '\0';
  }
  return raw + '\0';
}

std::string list_arg(const char* list) {
  return list == nullptr ? "NULL" : escape(read_name_list(list));
}

std::string handle_arg(SC_HANDLE handle) {
  if (handle == nullptr) return "NULL";
  for (const StandinHandle& record : scm.handles) {
    if (&record == handle) {
      return (record.is_manager ? "manager#" : "service#") + std::to_string(record.number);
    }
  }
  return "invalid";
}

std::string bool_result(BOOL result) { return result ? "-> TRUE" : "-> FALSE"; }

const char* state_name(DWORD state) {
  if (state == SERVICE_RUNNING) return "running";
  if (state == SERVICE_STOP_PENDING) return "stop_pending";
  return "stopped";
}

std::string journal_path() { return scm.state_path + ".journal"; }

void journal(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
  FILE* out = fopen(journal_path().c_str(), "a");
  if (out == nullptr) return;
  fprintf(out, "%s\n", line.c_str());
  fclose(out);
}

bool told_to_fail(const char* function) {
  for (const std::string& name : scm.failing) {
    if (name == function) return true;
  }
  return false;
}

Service* find_service(const std::string& name) {
  for (Service& service : scm.services) {
    if (service.name == name) return &service;
  }
  return nullptr;
}

// The record behind a handle the tool passes, when it is one of ours, still
// open, of the right kind and granted the right.
StandinHandle* usable_handle(SC_HANDLE handle, bool manager, DWORD right) {
  for (StandinHandle& record : scm.handles) {
    if (&record != handle) continue;
    if (!record.open || record.is_manager != manager) return nullptr;
    return (record.access & right) == right ? &record : nullptr;
  }
  return nullptr;
}

// The service behind a usable service handle.
Service* handle_service(SC_HANDLE handle, DWORD right) {
  StandinHandle* record = usable_handle(handle, false, right);
  return record == nullptr ? nullptr : find_service(record->service);
}

bool has_open_handle(const std::string& service) {
  for (const StandinHandle& record : scm.handles) {
    if (record.open && !record.is_manager && record.service == service) return true;
  }
  return false;
}

// A deleted service goes once it is stopped and no handle to it is open.
void remove_released_services() {
  for (auto it = scm.services.begin(); it != scm.services.end();) {
    bool released =
        it->marked_for_deletion && it->state == SERVICE_STOPPED && !has_open_handle(it->name);
    it = released ? scm.services.erase(it) : it + 1;
  }
}

SC_HANDLE new_handle(bool is_manager, DWORD access, const std::string& service) {
  int number = static_cast<int>(scm.handles.size()) + 1;
  scm.handles.push_back(StandinHandle{number, is_manager, access, service, true});
  return &scm.handles.back();
}

bool parse_service(const std::vector<std::string>& f, Service* service) {
  if (f.size() != 12) return false;
  service->name = f[1];
  service->display_name = f[2];
  service->type = static_cast<DWORD>(strtoul(f[3].c_str(), nullptr, 0));
  service->start_type = static_cast<DWORD>(strtoul(f[4].c_str(), nullptr, 0));
  service->error_control = static_cast<DWORD>(strtoul(f[5].c_str(), nullptr, 0));
  service->binary_path = f[6];
  service->dependencies = f[7];
  service->account = f[8];
  service->state = f[9] == "running"        ? SERVICE_RUNNING
                   : f[9] == "stop_pending" ? SERVICE_STOP_PENDING
                                            : SERVICE_STOPPED;
  service->stop_pending_queries = strtol(f[10].c_str(), nullptr, 10);
  service->marked_for_deletion = f[11] == "marked";
  return true;
}

bool parse_record(const std::vector<std::string>& f) {
  if (f[0] == "module" && f.size() == 2) {
    scm.has_module = true;
    scm.module_path = f[1];
  } else if (f[0] == "admin" && f.size() == 2) {
    scm.admin = f[1] == "yes";
  } else if (f[0] == "fail" && f.size() == 2) {
    scm.failing.push_back(f[1]);
  } else if (f[0] == "service") {
    Service service;
    if (!parse_service(f, &service)) return false;
    scm.services.push_back(service);
  } else {
    return f.size() == 1 && f[0].empty();  // a blank line
  }
  return true;
}

bool load_state() {
  const char* path = getenv("VESTREL_SCM_STATE");
  if (path == nullptr || *path == '\0') {
    fprintf(stderr, "windows stand-in: VESTREL_SCM_STATE names no state file\n");
    return false;
  }
  scm.state_path = path;
  FILE* in = fopen(path, "r");
  if (in == nullptr) {
    fprintf(stderr, "windows stand-in: cannot read %s\n", path);
    return false;
  }
  char buffer[4096];
  bool good = true;
  while (good && fgets(buffer, sizeof buffer, in) != nullptr) {
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    good = parse_record(split_tabs(line));
    if (!good) fprintf(stderr, "windows stand-in: bad state line: %s\n", line.c_str());
  }
  fclose(in);
  return good;
}

void save_state() {
  FILE* out = fopen(scm.state_path.c_str(), "w");
  if (out == nullptr) return;
  if (scm.has_module) fprintf(out, "module\t%s\n", escape(scm.module_path).c_str());
  fprintf(out, "admin\t%s\n", scm.admin ? "yes" : "no");
  for (const std::string& name : scm.failing) fprintf(out, "fail\t%s\n", name.c_str());
  for (const Service& s : scm.services) {
    fprintf(out, "service\t%s\t%s\t%s\t%u\t%u\t%s\t%s\t%s\t%s\t%ld\t%s\n",
            escape(s.name).c_str(), escape(s.display_name).c_str(), hex(s.type).c_str(),
            s.start_type, s.error_control, escape(s.binary_path).c_str(),
            escape(s.dependencies).c_str(), escape(s.account).c_str(), state_name(s.state),
            s.stop_pending_queries, s.marked_for_deletion ? "marked" : "no");
  }
  fclose(out);
}

int open_handle_count() {
  int count = 0;
  for (const StandinHandle& record : scm.handles) count += record.open ? 1 : 0;
  return count;
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE module, LPSTR filename, DWORD size) {
  DWORD result = 0;
  if (module == nullptr && scm.has_module && size > 0) {
    // A path that does not fit comes back cut and terminated, and the
    // result is the full size.
    size_t length = scm.module_path.size();
    size_t copied = length < size ? length : size - 1;
    scm.module_path.copy(filename, copied);
    filename[copied] = '\0';
    result = length < size ? static_cast<DWORD>(length) : size;
  }
  journal({"GetModuleFileNameA", module == nullptr ? "NULL" : "module", std::to_string(size),
           "-> " + std::to_string(result)});
  return result;
}

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD desired_access) {
  bool granted = scm.admin || (desired_access & ~kManagerReadRights) == 0;
  bool local = machine == nullptr && database == nullptr;
  SC_HANDLE handle = nullptr;
  if (granted && local && !told_to_fail("OpenSCManagerA")) {
    handle = new_handle(true, desired_access, "");
  }
  journal({"OpenSCManagerA", text_arg(machine), text_arg(database), hex(desired_access),
           "-> " + handle_arg(handle)});
  return handle;
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR service_name, LPCSTR display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                         LPDWORD tag_id, LPCSTR dependencies, LPCSTR account, LPCSTR password) {
  SC_HANDLE handle = nullptr;
  bool usable = usable_handle(manager, true, kManagerCreateService) != nullptr;
  if (usable && service_name != nullptr && binary_path != nullptr &&
      find_service(service_name) == nullptr && !told_to_fail("CreateServiceA")) {
    Service service;
    service.name = service_name;
    service.display_name = display_name == nullptr ? service_name : display_name;
    service.type = service_type;
    service.start_type = start_type;
    service.error_control = error_control;
    service.binary_path = binary_path;
    service.dependencies = dependencies == nullptr ? "" : read_name_list(dependencies);
    service.account = account == nullptr ? "LocalSystem" : account;
    scm.services.push_back(service);
    handle = new_handle(false, desired_access, service_name);
  }
  journal({"CreateServiceA", handle_arg(manager), text_arg(service_name), text_arg(display_name),
           hex(desired_access), hex(service_type), std::to_string(start_type),
           std::to_string(error_control), text_arg(binary_path), text_arg(load_order_group),
           tag_id == nullptr ? "NULL" : "tag", list_arg(dependencies), text_arg(account),
           text_arg(password), "-> " + handle_arg(handle)});
  return handle;
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR service_name, DWORD desired_access) {
  SC_HANDLE handle = nullptr;
  bool usable = usable_handle(manager, true, kManagerConnect) != nullptr;
  if (usable && service_name != nullptr && find_service(service_name) != nullptr &&
      !told_to_fail("OpenServiceA")) {
    handle = new_handle(false, desired_access, service_name);
  }
  journal({"OpenServiceA", handle_arg(manager), text_arg(service_name), hex(desired_access),
           "-> " + handle_arg(handle)});
  return handle;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  Service* target = handle_service(service, kServiceStop);
  bool delivered = target != nullptr && control == SERVICE_CONTROL_STOP && status != nullptr &&
                   !told_to_fail("ControlService");
  // Only a running service takes a stop request; whether it takes it or
  // not, the caller gets the status the service reports.
  BOOL result = delivered && target->state == SERVICE_RUNNING;
  if (result) {
    target->state = target->stop_pending_queries > 0 ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
  }
  std::vector<std::string> fields = {"ControlService", handle_arg(service), std::to_string(control),
                                     bool_result(result)};
  if (delivered) {
    *status = SERVICE_STATUS{target->type, target->state, 0, 0, 0, 0, 0};
    fields.push_back(state_name(target->state));
  }
  journal(fields);
  return result;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  Service* target = handle_service(service, kServiceQueryStatus);
  BOOL result = target != nullptr && status != nullptr && !told_to_fail("QueryServiceStatus");
  std::vector<std::string> fields = {"QueryServiceStatus", handle_arg(service), bool_result(result)};
  if (result) {
    *status = SERVICE_STATUS{target->type, target->state, 0, 0, 0, 0, 0};
    fields.push_back(state_name(target->state));
    if (target->state == SERVICE_STOP_PENDING && --target->stop_pending_queries <= 0) {
      target->state = SERVICE_STOPPED;
    }
  }
  journal(fields);
  return result;
}

BOOL DeleteService(SC_HANDLE service) {
  Service* target = handle_service(service, kDelete);
  BOOL result = target != nullptr && !target->marked_for_deletion && !told_to_fail("DeleteService");
  if (result) target->marked_for_deletion = true;
  journal({"DeleteService", handle_arg(service), bool_result(result)});
  return result;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  BOOL result = FALSE;
  for (StandinHandle& record : scm.handles) {
    if (&record == handle && record.open) {
      record.open = false;
      result = TRUE;
    }
  }
  journal({"CloseServiceHandle", handle_arg(handle), bool_result(result)});
  remove_released_services();
  return result;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  constexpr int kOkPressed = 1;  // IDOK
  journal({"MessageBoxA", owner == nullptr ? "NULL" : "window", text_arg(text), text_arg(caption),
           hex(type), "-> " + std::to_string(kOkPressed)});
  return kOkPressed;
}

// Recorded, not slept: the tests wait for nothing.
void Sleep(DWORD milliseconds) { journal({"Sleep", std::to_string(milliseconds)}); }

int main() {
  if (!load_state()) return 2;
  remove_released_services();
  FILE* fresh = fopen(journal_path().c_str(), "w");
  if (fresh != nullptr) fclose(fresh);
  char command_line[] = "";
  constexpr int kShowNormal = 1;  // SW_SHOWNORMAL
  int code = WinMain(nullptr, nullptr, command_line, kShowNormal);
  journal({"exit", std::to_string(code), "open handles " + std::to_string(open_handle_count())});
  save_state();
  return code;
}
