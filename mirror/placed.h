// The record of the files that a pass has placed under the index it is
// about to install, so that a pass started again after a crash or a kill
// does not fetch them once more.
//
// One record per channel in the state directory
// ("vestrel.placed-{channel in hex}", workfiles.h): a first line names the
// new index by its length and a hash of its text; each placed file adds a
// line with the hash of its section's text and the identity (file number,
// length, time of last write) of the file that the rename put in the
// mirror, in the order of the placements, which is not the walk's: a slow
// download is placed after files listed behind it. A later pass whose
// downloaded index is the same looks each section up among all the lines;
// one whose index differs starts the record afresh. The record is removed
// once the index is installed.
//
// Lines are appended without a sync: after a power cut one may be lost
// (the file is fetched again) or may outlive the rename that it tells of,
// but then the file in the mirror is not the one whose identity it names,
// and the line is not used. A line is trusted only while the very file it
// names is still in place, so the record can cost a download, never leave
// a stale file in the mirror.
#pragma once

#include <cstddef>
#include <cstdint>

// FNV-1a, 64 bits, of text's first length bytes.
uint64_t text_hash(const char* text, size_t length);

// Opens the channel's record for a walk of the index text (length bytes):
// the lines of an earlier pass under the same index become usable,
// anything else is dropped.
void placed_record_open(const char* channel, const char* index_text, size_t length);

// True when a line of the earlier pass is for this section and the plain
// file at path is still the one it placed.
bool placed_record_shows(uint64_t section_hash, const char* path);

// Adds a line for the file just placed at path for this section.
void placed_record_add(uint64_t section_hash, const char* path);

// Ends the pass's use of the record; remove: the index was installed, and
// the record goes with it.
void placed_record_close(bool remove);
