// vestrel-install and vestrel-uninstall run as real programs against the
// Windows API stand-in: each test writes the Service Control Manager's
// state, runs a tool, and reads back the call journal and the new state.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/support.h"

namespace {

using testing_support::read_file;
using testing_support::split_lines;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kInstallDir = "C:\\Program Files\\Vestrel";
const std::string kInstaller = kInstallDir + "\\vestrel-install.exe";
const std::string kServicePath = kInstallDir + "\\vestrel.exe";

// Joins journal or state fields the stand-in's way.
std::string tabs(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
  return line;
}

std::string service_record(const std::string& state, int stop_pending_queries,
                           const std::string& deletion = "no") {
  return tabs({"service", "vestrel", "Vestrel Server", "0x10", "2", "1",
               "\"" + kServicePath + "\"", "Tcpip%00%00", "LocalSystem", state,
               std::to_string(stop_pending_queries), deletion}) +
         "\n";
}

struct ToolRun {
  int exit_code = -1;
  std::vector<std::string> journal;
  std::string state;  // the state file after the run

  std::vector<std::string> call_names() const {
    std::vector<std::string> names;
    for (const std::string& line : journal) names.push_back(line.substr(0, line.find('\t')));
    return names;
  }
  bool called(const std::string& function) const {
    for (const std::string& name : call_names()) {
      if (name == function) return true;
    }
    return false;
  }
  // The fields of the first call of function, empty when it was not made.
  std::vector<std::string> call(const std::string& function) const {
    for (const std::string& line : journal) {
      std::vector<std::string> fields = split_lines(line + "\t", "\t");
      if (fields[0] == function) return fields;
    }
    return {};
  }
};

// Runs tool against the state text; a tool still running after 10 s is
// killed and counts as a failed run.
ToolRun run_tool(const char* tool, const TempDir& dir, const std::string& state) {
  std::string state_path = dir / "scm.state";
  write_file(state_path, state);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VESTREL_SCM_STATE", state_path.c_str(), 1);
    execl(tool, tool, static_cast<char*>(nullptr));
    _exit(127);
  }
  ToolRun run;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << tool << " did not end";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.journal = split_lines(read_file(state_path + ".journal"), "\n");
  run.state = read_file(state_path);
  return run;
}

// Every run ends with exit code 0, shows exactly one message box and
// leaves no handle open.
void expect_one_message(const ToolRun& run, const std::string& text, const std::string& caption,
                        const std::string& icon) {
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_FALSE(run.journal.empty());
  EXPECT_EQ(run.journal.back(), "exit\t0\topen handles 0");
  int boxes = 0;
  for (const std::string& name : run.call_names()) boxes += name == "MessageBoxA" ? 1 : 0;
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(run.call("MessageBoxA"), (std::vector<std::string>{"MessageBoxA", "NULL", text,
                                                                caption, icon, "-> 1"}));
}

const char* const kNotInstalled = "vestrel is not installed.";
const char* const kNotUninstalled = "can not uninstall vestrel service.";
const char* const kUninstalled = "vestrel service uninstalled";
const char* const kStillStopping =
    "vestrel service did not stop in time; it is removed once it stops";
// The uninstaller's bound on its stop wait, in 1 s polls.
constexpr int kStopPollLimit = 180;

// The call names of an uninstall that stops the service with the given
// number of waits and then deletes it.
std::vector<std::string> stop_and_delete_calls(int waits) {
  std::vector<std::string> names = {"OpenSCManagerA", "OpenServiceA", "ControlService"};
  for (int i = 0; i < waits; ++i) {
    names.push_back("Sleep");
    names.push_back("QueryServiceStatus");
  }
  for (const char* name : {"DeleteService", "CloseServiceHandle", "CloseServiceHandle",
                           "MessageBoxA", "exit"}) {
    names.push_back(name);
  }
  return names;
}

TEST(Install, RegistersTheQuotedServicePathInOneCall) {
  TempDir dir;
  ToolRun run = run_tool(VESTREL_INSTALL, dir, "module\t" + kInstaller + "\nadmin\tyes\n");
  std::string quoted = "\"" + kServicePath + "\"";
  std::vector<std::string> expected = {
      tabs({"GetModuleFileNameA", "NULL", "511", "-> 44"}),
      tabs({"OpenSCManagerA", "NULL", "NULL", "0xf003f", "-> manager#1"}),
      tabs({"CreateServiceA", "manager#1", "vestrel", "Vestrel Server", "0xf01ff", "0x10", "2", "1",
            quoted, "NULL", "NULL", "Tcpip%00%00", "NULL", "NULL", "-> service#2"}),
      tabs({"CloseServiceHandle", "service#2", "-> TRUE"}),
      tabs({"CloseServiceHandle", "manager#1", "-> TRUE"}),
      tabs({"MessageBoxA", "NULL", "vestrel service installed as%0A" + kServicePath, "Info", "0x40",
            "-> 1"}),
      "exit\t0\topen handles 0",
  };
  EXPECT_EQ(run.journal, expected);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.state.find(service_record("stopped", 0)), std::string::npos) << run.state;
}

TEST(Install, SecondRunLeavesTheRegistrationAlone) {
  TempDir dir;
  std::string state = "module\t" + kInstaller + "\nadmin\tyes\n";
  ToolRun first = run_tool(VESTREL_INSTALL, dir, state);
  // The same service under another path shows whether it was rewritten.
  std::string other = kInstallDir + "\\old\\vestrel.exe";
  std::string registered = first.state;
  registered.replace(registered.find(kServicePath), kServicePath.size(), other);
  ToolRun second = run_tool(VESTREL_INSTALL, dir, registered);
  expect_one_message(second, kNotInstalled, "error", "0x10");
  EXPECT_EQ(second.call("CreateServiceA").back(), "-> NULL");
  EXPECT_EQ(second.state, registered);
}

TEST(Install, RefusalsOfTheManagerLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string state;
  };
  const std::string module = "module\t" + kInstaller + "\n";
  const Case cases[] = {
      {"no administrator rights", module + "admin\tno\n"},
      {"manager not opened", module + "admin\tyes\nfail\tOpenSCManagerA\n"},
      {"creation refused", module + "admin\tyes\nfail\tCreateServiceA\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToolRun run = run_tool(VESTREL_INSTALL, dir, c.state);
    expect_one_message(run, kNotInstalled, "error", "0x10");
    EXPECT_EQ(run.state.find("service\t"), std::string::npos) << run.state;
  }
}

TEST(Install, ServicePathFromTheInstallersOwnPath) {
  // Directories for a quoted service path of exactly 511 characters and of
  // one more: two quotes and "\vestrel.exe" (12) around the directory.
  const std::string fits = "C:\\Program Files\\" + std::string(497 - 17, 'd');
  const std::string too_long = fits + "d";
  ASSERT_EQ(fits.size() + 14, 511u);
  // Installer paths of 510 characters, the most the 511-character request
  // returns whole, and of 511, which comes back cut.
  const std::string dir_510 = "C:\\Program Files\\" + std::string(510 - 17 - 20, 'e');
  const std::string path_510 = dir_510 + "\\vestrel-install.exe";
  ASSERT_EQ(path_510.size(), 510u);

  struct Case {
    const char* name;
    std::string module_record;
    std::string service_path;  // empty: "internal error."
  };
  const Case cases[] = {
      {"path with spaces", "module\t" + kInstaller + "\n", kServicePath},
      {"no backslash", "module\tvestrel-install.exe\n", ""},
      {"no path at all", "", ""},
      {"backslash only in front", "module\t\\vestrel-install.exe\n", "\\vestrel.exe"},
      {"quoted path of 511", "module\t" + fits + "\\setup.exe\n", fits + "\\vestrel.exe"},
      {"quoted path of 512", "module\t" + too_long + "\\setup.exe\n", ""},
      {"installer path of 510", "module\t" + path_510 + "\n", dir_510 + "\\vestrel.exe"},
      {"installer path cut at 511", "module\t" + path_510 + "x\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToolRun run = run_tool(VESTREL_INSTALL, dir, c.module_record + "admin\tyes\n");
    if (c.service_path.empty()) {
      expect_one_message(run, "internal error.", "error", "0x10");
      EXPECT_FALSE(run.called("OpenSCManagerA"));
      continue;
    }
    expect_one_message(run, "vestrel service installed as%0A" + c.service_path, "Info", "0x40");
    std::vector<std::string> create = run.call("CreateServiceA");
    ASSERT_EQ(create.size(), 15u);
    EXPECT_EQ(create[8], "\"" + c.service_path + "\"");
  }
}

TEST(Uninstall, StopsARunningServiceWaitsWhileItStopsThenDeletesIt) {
  TempDir dir;
  ToolRun run = run_tool(VESTREL_UNINSTALL, dir, "admin\tyes\n" + service_record("running", 2));
  std::vector<std::string> expected = {
      tabs({"OpenSCManagerA", "NULL", "NULL", "0xf003f", "-> manager#1"}),
      tabs({"OpenServiceA", "manager#1", "vestrel", "0xf01ff", "-> service#2"}),
      tabs({"ControlService", "service#2", "1", "-> TRUE", "stop_pending"}),
      tabs({"Sleep", "1000"}),
      tabs({"QueryServiceStatus", "service#2", "-> TRUE", "stop_pending"}),
      tabs({"Sleep", "1000"}),
      tabs({"QueryServiceStatus", "service#2", "-> TRUE", "stop_pending"}),
      tabs({"Sleep", "1000"}),
      tabs({"QueryServiceStatus", "service#2", "-> TRUE", "stopped"}),
      tabs({"DeleteService", "service#2", "-> TRUE"}),
      tabs({"CloseServiceHandle", "service#2", "-> TRUE"}),
      tabs({"CloseServiceHandle", "manager#1", "-> TRUE"}),
      tabs({"MessageBoxA", "NULL", "vestrel service uninstalled", "Info", "0x40", "-> 1"}),
      "exit\t0\topen handles 0",
  };
  EXPECT_EQ(run.journal, expected);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.state, "admin\tyes\n");
}

TEST(Uninstall, WaitsOnlyWhileTheServiceReportsStopping) {
  struct Case {
    const char* name;
    std::string state;
    std::string control;  // the status the refused or accepted stop reports
    int waits;            // Sleep and status query pairs
    std::string left;     // the service record left behind, if any
  };
  const Case cases[] = {
      {"stopped: stop refused, no wait", service_record("stopped", 0), "-> FALSE\tstopped", 0, ""},
      {"stops at once", service_record("running", 0), "-> TRUE\tstopped", 1, ""},
      {"stops at the last poll", service_record("running", kStopPollLimit - 1),
       "-> TRUE\tstop_pending", kStopPollLimit, ""},
      // Deleted unseen in its stop: it goes once it has stopped.
      {"status query fails", service_record("running", 5) + "fail\tQueryServiceStatus\n",
       "-> TRUE\tstop_pending", 1, service_record("stop_pending", 5, "marked")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToolRun run = run_tool(VESTREL_UNINSTALL, dir, "admin\tyes\n" + c.state);
    EXPECT_EQ(run.call_names(), stop_and_delete_calls(c.waits));
    EXPECT_EQ(tabs(run.call("ControlService")),
              tabs({"ControlService", "service#2", "1", c.control}));
    expect_one_message(run, kUninstalled, "Info", "0x40");
    size_t record = run.state.find("service\t");
    EXPECT_EQ(record == std::string::npos ? "" : run.state.substr(record), c.left) << run.state;
  }
}

// A service still stopping at the last poll is deleted all the same: the
// manager keeps it, marked, until it stops, and the box says so. Until
// then neither tool can do anything with it.
TEST(Uninstall, GivesUpWaitingAfterThreeMinutes) {
  TempDir dir;
  ToolRun run = run_tool(VESTREL_UNINSTALL, dir,
                         "module\t" + kInstaller + "\nadmin\tyes\n" +
                             service_record("running", kStopPollLimit + 1));
  EXPECT_EQ(run.call_names(), stop_and_delete_calls(kStopPollLimit));
  EXPECT_EQ(run.call("DeleteService").back(), "-> TRUE");
  expect_one_message(run, kStillStopping, "Warning", "0x30");
  EXPECT_NE(run.state.find(service_record("stop_pending", 1, "marked")), std::string::npos)
      << run.state;

  ToolRun again = run_tool(VESTREL_UNINSTALL, dir, run.state);
  EXPECT_EQ(tabs(again.call("ControlService")),
            tabs({"ControlService", "service#2", "1", "-> FALSE", "stop_pending"}));
  EXPECT_EQ(again.call("DeleteService").back(), "-> FALSE");
  expect_one_message(again, kNotUninstalled, "error", "0x10");

  ToolRun install = run_tool(VESTREL_INSTALL, dir, run.state);
  expect_one_message(install, kNotInstalled, "error", "0x10");
}

// An uninstaller that finds the service already stopping gets its stop
// refused and deletes it at once; the service goes when it has stopped.
TEST(Uninstall, ServiceAlreadyStoppingIsDeletedWithoutWaiting) {
  TempDir dir;
  ToolRun run =
      run_tool(VESTREL_UNINSTALL, dir, "admin\tyes\n" + service_record("stop_pending", 2));
  EXPECT_EQ(run.call_names(), stop_and_delete_calls(0));
  expect_one_message(run, kUninstalled, "Info", "0x40");
  EXPECT_NE(run.state.find(service_record("stop_pending", 2, "marked")), std::string::npos)
      << run.state;
}

TEST(Uninstall, FailuresLeaveTheServiceAsItWas) {
  struct Case {
    const char* name;
    std::string state;
  };
  const std::string running = service_record("running", 0);
  const Case cases[] = {
      {"no such service", "admin\tyes\n"},
      {"no administrator rights", "admin\tno\n" + running},
      {"service not opened", "admin\tyes\nfail\tOpenServiceA\n" + running},
      {"deletion refused", "admin\tyes\nfail\tDeleteService\n" + service_record("stopped", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToolRun run = run_tool(VESTREL_UNINSTALL, dir, c.state);
    expect_one_message(run, kNotUninstalled, "error", "0x10");
    EXPECT_EQ(run.state, c.state);
  }
}

TEST(Uninstall, SecondRunAfterRemovalFails) {
  TempDir dir;
  ToolRun installed = run_tool(VESTREL_INSTALL, dir, "module\t" + kInstaller + "\nadmin\tyes\n");
  ToolRun removed = run_tool(VESTREL_UNINSTALL, dir, installed.state);
  expect_one_message(removed, "vestrel service uninstalled", "Info", "0x40");
  ToolRun again = run_tool(VESTREL_UNINSTALL, dir, removed.state);
  expect_one_message(again, kNotUninstalled, "error", "0x10");
  EXPECT_EQ(again.call("OpenServiceA").back(), "-> NULL");
}

}  // namespace
