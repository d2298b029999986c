// The pass's own files in temppath, and the sweep that removes what passes
// leave there.
//
// Per channel, "$r{channel in hex}$" is the refetch list and
// "$p{channel in hex}$" the record of the files placed under the index
// being installed: one file of each kind per channel, never served, and a
// listed name would have to be built for the purpose to meet one. Either
// is written whole under kWorkFileName and renamed over the old one.
#pragma once

#include <cstddef>

constexpr char kRefetchKind = 'r';
constexpr char kPlacedKind = 'p';
// "." is no hex digit, so no channel's file has this name.
constexpr char kWorkFileName[] = "$r.new$";

// temppath/{the channel's file of that kind} into out (kPathCapacity
// bytes); false, logged, when the path would not fit.
bool channel_work_path(char* out, char kind, const char* channel);

// Removes from temppath what no channel in force can use: the files of
// both kinds of channels that updates no longer names (channel, the one
// whose pass calls this, counts as named), a work file that a crash left,
// and the unpacker's work file that a failed unpacking left. Only those
// names, only plain files, only directly in temppath.
void sweep_work_files(const char* channel);

// False when temppath and basepath overlap (one is the other or lies
// inside it), where a listed name's download path may be a mirror file:
// then sweep_download must not be called.
bool downloads_sweepable();

// Removes temppath/{base name of name}, when a plain file is there: a
// download that a placement or a crash left behind. The index's own
// download, names beginning with "$" (the daemon's work files) and base
// names that would not lie directly in temppath stay. For after the pass's
// last download only.
void sweep_download(const char* name, const char* update_ver);
