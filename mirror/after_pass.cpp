#include "mirror/after_pass.h"

#include <cstring>

#include "core/hook.h"
#include "core/metrics.h"
#include "core/stop.h"
#include "mirror/prune.h"

void after_channel_pass(const char* channel, bool installed, const char* stored_index,
                        const char* index) {
  uint64_t placed = 0, failed = 0;
  metrics_pass_so_far(&placed, &failed);
  // Complete as the metrics call it: every listed file in place and right.
  bool complete = installed && failed == 0 && !stop_requested();
  // A new index changes the mirror even when no file came with it; the same
  // text installed again does not.
  bool changed = placed > 0 || (installed && strcmp(stored_index, index) != 0);
  if (installed) prune_after_install(channel, stored_index, index, complete);
  hook_after_pass(channel, changed, complete);
}
