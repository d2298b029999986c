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

// Downloads one listed file and moves it into the mirror tree: 0 when it
// was placed. A failure leaves the mirror file as it was and has been
// logged where it happened; a file whose mirror path would not fit is
// refused before the download.
int fetch_file(const char* channel, const char* name);
