#include "mirror/sync.h"

void sync_channel(const char* /*channel*/) {}
