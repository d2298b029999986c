// vestrel: keeps a local mirror of update channels and serves it to the LAN.
//
// main is the whole work of the main thread: the command line, start-up,
// the scheduler's cycles, and shutdown.
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "core/config.h"
#include "core/hook.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "core/stop.h"
#include "core/text.h"
#include "daemon/once.h"
#include "daemon/scheduler.h"
#include "daemon/state_lock.h"
#include "daemon/status.h"
#include "lanserver/minihttp.h"
#include "mirror/prune.h"
#include "mirror/workfiles.h"

namespace {

// Exit statuses. A stop request ends the daemon with 0; every start-up
// failure with another, so that a service manager shows it as failed.
constexpr int kExitStopped = 0;
constexpr int kExitConfiguration = 1;  // also: --check-config refused the file
constexpr int kExitUsage = 2;
constexpr int kExitEnvironment = 3;  // program path, signal thread

constexpr char kUsage[] =
    "usage: vestrel [--config FILE] [--check-config [FILE] [--strict]] | --version | --help\n"
    "       vestrel [--config FILE] --once [--prune-dry-run]\n"
    "       vestrel [--config FILE] --status [--statepath DIR] [--warning HOURS] [--critical HOURS]\n";
constexpr char kHelp[] =
    "Keeps a local mirror of update channels and serves it to the LAN.\n"
    "\n"
    "  (no option)           run: a pass at once, then at the updateat times\n"
    "  --config FILE         read the configuration from FILE instead of\n"
    "                        vestrel.conf beside the executable\n"
    "  --check-config [FILE] load the configuration as a start and a pass\n"
    "                        would, print every problem and exit: 0 when the\n"
    "                        daemon runs on it (warnings such as an unknown\n"
    "                        key are printed), 1 when a start or a pass would\n"
    "                        refuse it; writes no file\n"
    "  --strict              with --check-config: warnings exit 1 too\n"
    "  --once                one pass of every channel, then exit: 0 every\n"
    "                        pass complete, 1 one not (named on standard\n"
    "                        error with its failed files) or stopped, 3\n"
    "                        cannot start (configuration, or another run\n"
    "                        holds the mirror's lock); no LAN server\n"
    "  --prune-dry-run       with --once: log what pruning would delete,\n"
    "                        delete nothing\n"
    "  --status              check the state a run left, as a monitoring\n"
    "                        plugin: 0 OK, 1 WARNING, 2 CRITICAL (no state,\n"
    "                        a channel without a complete pass or older\n"
    "                        than --critical), 3 UNKNOWN (state unreadable)\n"
    "  --statepath DIR       with --status: read the state in DIR\n"
    "  --warning HOURS       with --status: WARNING past this age (default:\n"
    "                        the longest gap of updateat, plus an hour)\n"
    "  --critical HOURS      with --status: CRITICAL past it (default: twice\n"
    "                        the warning age)\n"
    "  --version             print the version and exit\n"
    "  --help                print this and exit\n"
    "\n"
    "Exit status: 0 stopped by SIGTERM or SIGINT, 1 configuration, 2 usage,\n"
    "3 environment (program path, signal thread). SIGHUP reopens the log and\n"
    "reloads the configuration.\n"
    "\n"
    "An https:// startup_server is verified against the system's trust store,\n"
    "or, with cafile=FILE, against that PEM bundle's certificates alone; no\n"
    "setting turns the verification off. On Windows the system's Schannel\n"
    "speaks TLS and the trust store is the Windows certificate store.\n"
    "Keys of the configuration: see the operator's guide. ratelimit caps all\n"
    "downloads together in KiB/s (512, 2M; 0: no cap) or by the time of day\n"
    "(ratelimit=08:00,512 18:00,0: 512 KiB/s from 08:00, no cap from 18:00).\n"
    "Keys beyond the required ones include onchange (a program run without a\n"
    "shell after a pass that changed a channel), onchangetimeout (its limit in\n"
    "seconds, 600), prune (days after which files no index lists are deleted;\n"
    "absent: never) and prunemax (percent of a channel's files per pass, 10).\n"
    "Keys for a far or flaky upstream: keepalive=1 keeps each download slot's\n"
    "connection for its next file (0: one per file); retries=3 tries a download\n"
    "that failed for a passing cause again in the same pass (0 to 10).\n"
    "The LAN server: listenaddress takes an IPv4 or IPv6 address (:: listens\n"
    "on every address of both families); allowedsubnet a list separated by ,\n"
    "or ; of network/mask, network/prefix (10.0.0.0/8, fd00::/8) or one\n"
    "address (::1), at most 32; without it every client is served.\n"
    "HTTP/1.1 clients also get HEAD, one byte range (206, 416), 304 for\n"
    "If-None-Match and If-Modified-Since, 404, 400 and 405 where HTTP/1.0\n"
    "gets silence, and the connection kept for the next request (75 s idle,\n"
    "at most 1,000 requests); HTTP/1.0 gets the answers it always got.\n";

enum class Action { kRun, kCheck, kVersion, kHelp, kOnce, kStatus };

struct CommandLine {
  Action action = Action::kRun;
  const char* config_file = nullptr;
  bool strict = false;
  bool prune_dry_run = false;
  StatusOptions status;
};

// --statepath, --warning and --critical: a value each, once, with --status.
bool take_status_value(const char* arg, const char* value, StatusOptions* out) {
  const char** field = strcmp(arg, "--statepath") == 0 ? &out->statepath
                       : strcmp(arg, "--warning") == 0 ? &out->warning
                       : strcmp(arg, "--critical") == 0 ? &out->critical
                                                        : nullptr;
  if (field == nullptr || value == nullptr || *field != nullptr) return false;
  *field = value;
  return true;
}

bool has_status_value(const StatusOptions& options) {
  return options.statepath != nullptr || options.warning != nullptr || options.critical != nullptr;
}

bool is_option(const char* arg) { return strncmp(arg, "--", 2) == 0; }

// Takes the arguments after argv[0]; false for anything it does not know,
// a missing FILE, or an option given twice.
bool parse_command_line(int argc, char** argv, CommandLine* out) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    out->action = Action::kVersion;
    return true;
  }
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    out->action = Action::kHelp;
    return true;
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool has_value = i + 1 < argc && !is_option(argv[i + 1]);
    if (strcmp(arg, "--check-config") == 0 && out->action == Action::kRun) {
      out->action = Action::kCheck;
      if (has_value) {
        if (out->config_file != nullptr) return false;
        out->config_file = argv[++i];
      }
    } else if (strcmp(arg, "--config") == 0 && has_value && out->config_file == nullptr) {
      out->config_file = argv[++i];
    } else if (strcmp(arg, "--strict") == 0 && !out->strict) {
      out->strict = true;
    } else if (strcmp(arg, "--prune-dry-run") == 0 && !out->prune_dry_run) {
      out->prune_dry_run = true;
    } else if (strcmp(arg, "--once") == 0 && out->action == Action::kRun) {
      out->action = Action::kOnce;
    } else if (strcmp(arg, "--status") == 0 && out->action == Action::kRun) {
      out->action = Action::kStatus;
    } else if (take_status_value(arg, i + 1 < argc ? argv[i + 1] : nullptr, &out->status)) {
      ++i;
    } else {
      return false;
    }
  }
  if (has_status_value(out->status) && out->action != Action::kStatus) return false;
  if (out->prune_dry_run && out->action != Action::kOnce) return false;
  return !out->strict || out->action == Action::kCheck;
}

// One immediate pass per process start.
bool first_run = true;

void start_lan_server() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, minihttp, nullptr) == 0) pthread_detach(thread);
}

// The program path and its directory must fit their buffers, and every
// file kept beside the executable its composed path: cut, they would name
// other files (the executable itself for its configuration). Said on
// standard error, since there is no log yet.
bool program_path_fits(const char* self, char dir[kSettingCapacity], bool* has_dir) {
  if (strlen(self) >= kSettingCapacity) {
    fprintf(stderr, "vestrel: the program path is longer than %zu characters\n",
            kSettingCapacity - 1);
    return false;
  }
  *has_dir = exe_dir_of(self, dir, kSettingCapacity);
  if (*has_dir && strlen(dir) > kExeDirMax) {
    fprintf(stderr, "vestrel: the program's directory is longer than %zu characters\n",
            kExeDirMax);
    return false;
  }
  return true;
}

void run_cycles() {
  while (!stop_requested()) {
    if (first_run) {
      first_run = false;
      log_message(0, "Doing first-run update..");
    } else {
      log_message(0, "Waiting for update time..");
      if (!wait_for_update_time()) return;
    }
    if (stop_requested()) return;
    mark_cycle_start();
    reload_requested();  // this reload serves a SIGHUP that came before it
    reload_configuration();
    if (!wait_for_state_lock()) return;
    run_channel_pass();
    state_lock_release();
    if (!wait_for_minute_end()) return;
  }
}

// Loads the configuration as a start would, every problem on standard
// error, and touches no file: no log, no metrics, no directory. It fails
// for what would stop a start or every pass, the same loader saying so;
// warnings, which the daemon reports and runs with, fail only when strict.
int check_configuration(bool strict) {
  log_to_stderr();
  config_reset();
  int result = config_load();
  char path[kPathCapacity] = "";
  config_file_path(path);
  unsigned warnings = config_load_warnings();
  if (result == 0 && warnings == 0) {
    printf("vestrel: %s: configuration OK\n", path);
    return 0;
  }
  if (result == 0 && !strict) {
    printf("vestrel: %s: configuration usable, %u warning(s)\n", path, warnings);
    return 0;
  }
  if (result == 0) {
    fprintf(stderr, "vestrel: %s: %u warning(s), refused by --strict\n", path, warnings);
    return kExitConfiguration;
  }
  fprintf(stderr, "vestrel: %s: %u problem(s)\n", path, config_load_problems());
  return kExitConfiguration;
}

// The log and the metrics live where the configuration says, so it is
// read once before either is open. That load says nothing, having no log
// yet; the load after the start banner reports what it finds.
void open_log_and_metrics() {
  config_load();
  const char* log_dir = config_log_dir();
  if (!log_start(log_dir) && log_dir != nullptr) {
    fprintf(stderr, "vestrel: cannot open the log in %s\n", log_dir);
  }
  metrics_start(config_state_dir());
  work_files_start(config_state_dir());
  hooks_start(config_state_dir());
}

int run_daemon(int argc, char** argv) {
  CommandLine command;
  if (!parse_command_line(argc, argv, &command)) {
    // A monitoring plugin's wrong command line is UNKNOWN, not CRITICAL.
    bool status = command.action == Action::kStatus;
    if (status) puts("VESTREL UNKNOWN - wrong command line");
    fflush(stdout);
    fputs(kUsage, stderr);
    return status ? kStatusUnknown : kExitUsage;
  }
  if (command.action == Action::kVersion) {
    printf("vestrel %s\n", vestrel_version());
    return 0;
  }
  if (command.action == Action::kHelp) {
    fputs(kUsage, stdout);
    fputs(kHelp, stdout);
    return 0;
  }
  if (command.config_file != nullptr && !config_use_file(command.config_file)) {
    fprintf(stderr, "vestrel: the configuration's path is longer than %zu characters\n",
            kComposedPathMax);
    return kExitUsage;
  }
  const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // Typed at a prompt, the program is found through PATH and its name has
  // no directory. A run then refuses to start (its files would land who
  // knows where); a check, which writes nothing, asks the system instead.
  char located[kSettingCapacity];
  bool writes_nothing = command.action == Action::kCheck || command.action == Action::kStatus;
  if (writes_nothing && strpbrk(self, "/\\") == nullptr &&
      program_location(located, sizeof located)) {
    self = located;
  }
  char dir[kSettingCapacity];
  bool has_dir = false;
  if (!program_path_fits(self, dir, &has_dir)) return kExitEnvironment;
  copy_cut(exe_path, sizeof exe_path, self);
  // Only a run takes the stop signals itself: any other command ends at
  // the first one, whatever it waits for.
  if (command.action == Action::kCheck) return check_configuration(command.strict);
  if (command.action == Action::kStatus) return run_status(command.status);
  stop_signals_block();
  if (!has_dir) {
    // Its configuration and log could not be found, and nothing is written.
    fputs("vestrel: the program path has no directory; start it by its full path\n", stderr);
    return kExitEnvironment;
  }
  if (!stop_install()) return kExitEnvironment;
  config_reset();

  open_log_and_metrics();
  log_message(0, "========= vestrel started as %s =========", "Service");

  int status = kExitStopped;
  if (command.action == Action::kOnce) {
    if (config_load() == 0) {
      prune_set_dry_run(command.prune_dry_run);
      status = run_once();
      hooks_finish();
      metrics_write();
    } else {
      fprintf(stderr, "vestrel: the configuration does not load; the log (%s) says why, and "
              "vestrel --check-config prints it\n", log_path[0] != '\0' ? log_path : "none");
      status = kOnceCannotStart;
    }
  } else if (config_load() == 0) {
    start_lan_server();
    metrics_write();
    run_cycles();
    hooks_finish();
    listen_socket_close();
    metrics_write();
    log_close();
  } else {
    // The log may not be where the file meant it to be, or anywhere: the
    // service manager's journal learns where to look.
    fprintf(stderr, "vestrel: the configuration does not load; the log (%s) says why, and "
            "vestrel --check-config prints it\n", log_path[0] != '\0' ? log_path : "none");
    status = kExitConfiguration;
  }
  log_last_message("========= vestrel ended =========");
  stop_state.store(kMainFinished);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return platform_main(argc, argv, run_daemon); }

