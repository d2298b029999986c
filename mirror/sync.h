// One synchronisation pass of an update channel.
//
// The pass downloads the channel's index into temppath, walks it section
// by section against the index stored in the mirror, fetches every listed
// file that is new, changed or of the wrong length, and installs the new
// index last, so a LAN client that reads it finds the files it lists.
#pragma once

// Brings the mirror copy of one channel in line with its upstream index.
// Main thread only: the pass works in process-wide buffers.
void sync_channel(const char* channel);
