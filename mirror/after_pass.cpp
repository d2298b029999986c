#include "mirror/after_pass.h"

#include <cstring>

#include "core/hook.h"
#include "core/metrics.h"
#include "mirror/prune.h"

void after_channel_pass(const char* channel, bool installed, const char* stored_index,
                        const char* index) {
  const PassFigures& pass = metrics_current_pass();
  // Complete as the metrics will call it when the pass ends; installed
  // first, for it speaks of this pass whatever figures came before it.
  bool complete = installed && metrics_pass_complete(pass);
  // A new index changes the mirror even when no file came with it; the same
  // text installed again does not.
  bool changed = pass.fetched > 0 || (installed && strcmp(stored_index, index) != 0);
  if (installed) prune_after_install(channel, stored_index, index, complete);
  hook_after_pass(channel, changed, complete);
}
