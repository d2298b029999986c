// The pass's own files, and the sweeps that remove what passes leave.
//
// The pass keeps its files in the state directory (statepath, as the run
// started), where no download can reach: a download lands at
// temppath/{base name}, and a base name's "\" becomes a directory level,
// so every path below temppath is some listed name's download path. Per
// channel, "vestrel.refetch-{channel in hex}" is the refetch list and
// "vestrel.placed-{channel in hex}" the record of the files placed under
// the index being installed; "vestrel.downloads" names the downloads of
// the pass under way (journal.h). A list is written whole under
// kRefetchWorkName and renamed over the old one.
//
// Only the unpacker's work file, "$tempf$", lies in temppath: it is the
// index's download renamed, so it must stay on that file system. It lives
// while the index is unpacked, before the walk's first download, and a
// failed unpacking's goes at the end of the pass, after the last one: a
// listed file of that name never meets it.
//
// Earlier versions kept the lists and the records in temppath, as
// "$r{hex}$", "$p{hex}$" and "$r.new$"; take_over_old_files moves them.
#pragma once

#include <cstddef>

enum class ChannelFile { kRefetch, kPlaced };

// The work file of the lists; no channel's file has this name.
constexpr char kRefetchWorkName[] = "vestrel.refetch.new";
constexpr char kJournalName[] = "vestrel.downloads";

// Takes dir as the state directory of the run (nullptr: none known).
// Until it is called, config_state_dir() serves.
void work_files_start(const char* dir);

// The state directory, or nullptr when none is known.
const char* work_files_dir();

// {state directory}/{name} into out (kPathCapacity bytes); false, logged
// for routine, when there is no state directory or the path would not fit.
bool state_path(char* out, const char* routine, const char* name);

// The channel's file of that kind into out (kPathCapacity bytes); false,
// logged, when it cannot be formed.
bool channel_file_path(char* out, ChannelFile kind, const char* channel);

// Before the pass's first download, while everything in temppath is the
// daemon's own: for each refetch list that an earlier version left there
// for a channel in force (channel, the one whose pass calls this, counts
// as named), take(old path, path of the list now) folds it in, and
// returns true once the old one may go; then the old lists, records and
// work file are removed. Nothing is done where temppath and basepath
// overlap: there such a name may be a mirror file.
void take_over_old_files(const char* channel, bool (*take)(const char* old_path, const char* path));

// Removes what no channel in force can use: in the state directory, the
// files of both kinds of channels that updates no longer names and a
// list's work file that a crash left; in temppath, the unpacker's work
// file that a failed unpacking left. Only those names, only plain files.
void sweep_work_files(const char* channel);

// channel is current, the one whose pass calls this, or one that updates
// names.
bool channel_in_force(const char* channel, const char* current);

// False when temppath and basepath overlap (one is the other or lies
// inside it), where a listed name's download path may be a mirror file:
// then no download may be swept.
bool downloads_sweepable();

// Removes temppath/{relative}, when a plain file is there that is reached
// through plain directories only (no link) and relative names no "." or
// ".." part: a download of the daemon's own that it left. For outside a
// pass's downloads only, and only where downloads_sweepable.
void sweep_download_path(const char* relative);

// Removes temppath/{base name of name}, when a plain file is there: a
// download that a placement or a crash left behind. The index's own
// download, names beginning with "$" (an earlier version's work files,
// whose list take_over_old_files may not have been able to save) and base
// names that would not lie directly in temppath stay.
// For after the pass's last download only.
void sweep_download(const char* name, const char* update_ver);
