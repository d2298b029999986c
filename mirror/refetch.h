// The refetch list of a channel: the names that the next pass fetches
// whatever their section and length say, because their fetch or placement
// failed, or a stop ended the walk before a section that needed it. The
// index is installed all the same, so without the list they would look up
// to date for ever. One name a line, in the state directory so that it
// outlives a restart, is never served, and no download can reach it
// (workfiles.h names it).
#pragma once

#include <cstddef>

// Reads the channel's list as the last pass left it, before the pass's
// first download: first folding in what an earlier version left in
// temppath (workfiles.h), so that nothing the pass downloads can change it.
void refetch_load(const char* channel);

// The last pass's list names this.
bool refetch_listed(const char* name);

// The next pass is to fetch name whatever its section and length say.
void refetch_remember(const char* name);

// Publishes the list this pass made by rename once its data is on disk,
// and syncs the rename, before the caller installs the index that relies
// on it: a stop, a crash or a power cut leaves the old list or the new
// one, never half of one. Until then the last pass's list stays on disk,
// with the index that goes with it. False, logged with the reason, when
// the list is needed and not saved; the work file never stays.
bool refetch_save();
