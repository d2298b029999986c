// Times channel passes in-process: loads DIR/vestrel.conf as the daemon
// would, then runs sync_channel for each channel named on the command line
// and prints "{channel} {seconds}" for each. Built and used by bench/sync.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "mirror/sync.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s DIR CHANNEL...\n", argv[0]);
    return 2;
  }
  std::string self = std::string(argv[1]) + "/vestrel";
  copy_cut(exe_path, sizeof exe_path, self.c_str());
  config_reset();
  log_start(argv[1]);
  if (config_load() != 0) {
    fprintf(stderr, "%s/vestrel.conf: incomplete config\n", argv[1]);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    auto start = std::chrono::steady_clock::now();
    sync_channel(argv[i]);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    printf("%s %.4f\n", argv[i], took.count());
  }
  return 0;
}
