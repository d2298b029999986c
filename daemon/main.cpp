// vestrel: keeps a local mirror of update channels and serves it to the LAN.
//
// main is the whole work of the main thread: start-up, the scheduler's
// cycles, and shutdown.
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/platform.h"
#include "core/stop.h"
#include "core/text.h"
#include "daemon/scheduler.h"
#include "lanserver/minihttp.h"

namespace {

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
    log_message(0, "Reloading config..");
    config_load();
    config_dump();
    minihttp_report_if_down();
    run_channel_pass();
    if (!wait_for_minute_end()) return;
  }
}

int run_daemon(int argc, char** argv) {
  stop_signals_block();
  const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  char dir[kSettingCapacity];
  bool has_dir = false;
  if (!program_path_fits(self, dir, &has_dir)) return 0;
  copy_cut(exe_path, sizeof exe_path, self);
  if (!stop_install()) return 0;
  config_reset();

  log_start(has_dir ? dir : nullptr);
  metrics_start(has_dir ? dir : nullptr);
  log_message(0, "========= vestrel started as %s =========", "Service");

  if (config_load() == 0) {
    start_lan_server();
    metrics_write();
    run_cycles();
    listen_socket_close();
    metrics_write();
    log_close();
  }
  log_last_message("========= vestrel ended =========");
  stop_state.store(kMainFinished);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return platform_main(argc, argv, run_daemon); }

