// The records of partial downloads: what a download cut off after part of
// its body needs so that a later attempt (in this pass, a later one, or
// after a restart) asks only for the rest.
//
// One record per partial, "vestrel.partial-{hash of its path}" in the
// state directory (workfiles.h), where no download can land: the
// download's path below temppath, the URL, channel and name it was
// fetched for, the validator that If-Range carries back, the body's
// whole length, how many of its first bytes were synced to the disk, and
// the boot of the machine they were written under. Bytes written but not
// synced survive a kill of the daemon; after a power cut they may read as
// zeros, so a resume under another boot first cuts the file back to the
// synced point.
//
// Records are written without a sync: one that a crash left short or
// stale only costs the download (an older "synced" is always true of the
// file, since the file is synced before its record says so). A record
// whose file is gone, or is for another path, is not used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/config.h"
#include "core/platform.h"
#include "mirror/addresses.h"
#include "mirror/range_text.h"

struct PartialRecord {
  char relative[kPathCapacity];  // the download's path below temppath
  char url[kHttpTextCapacity];
  char channel[kChannelNameMax + 1];
  char name[kPathCapacity];
  char validator[kValidatorCapacity];
  int64_t total;   // the whole body's length
  int64_t synced;  // the first bytes of the file known to be on disk
  char boot[kBootIdCapacity];
};

// Reads the record of the download at temppath/{relative}: true when it is
// sound, names that path and the plain file is there.
bool partial_load(const char* relative, PartialRecord* out);

// Writes the record (not synced); false, logged at level 1, when it
// cannot be written: the partial then only lives as long as this attempt.
bool partial_save(const PartialRecord& record);

// Removes the record of the download at temppath/{relative}, if any.
void partial_forget(const char* relative);

// A sound record keeps the download at temppath/{relative}: the sweeps of
// leftovers leave it for its resume.
bool partial_kept(const char* relative);

// After a pass of channel whose new index is known, where downloads may be
// swept (workfiles.h): a partial of channel whose name listed() does not
// know, or of a channel no longer in force, goes with its record; a
// record whose file is gone goes too.
void partial_sweep(const char* channel, bool (*listed)(const char* name));
