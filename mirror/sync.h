// One synchronisation pass of an update channel.
#pragma once

// Brings the mirror copy of one channel in line with its upstream index.
void sync_channel(const char* channel);
