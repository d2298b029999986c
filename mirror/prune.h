// Pruning: files an installed index once listed and that no index has
// listed for the configured grace are deleted from the channel's
// directory, at most a share of the channel's files in one pass.
//
// Each channel has a listing record in the state directory,
// "vestrel.listed.<hash of the channel's name>": one line per file that an
// installed index named, "<seconds since the epoch when last listed>
// <name>", after a first line that names the channel. A name is listed
// when a section of the index names it, by "file", or by "ExpireList" in
// an expire section, ignored sections included. Files the record never
// held are never touched, nor names that begin with "/" (shared by every
// channel), nor anything when the channel's directory is basepath itself.
#pragma once

// After a pass whose new index was installed (main thread), when pruning
// is on (without it no record is kept): the record
// takes the installed index's names as listed now (a channel without a
// record first takes those of stored_index, the index the mirror held
// before, so a mirror from an earlier version starts its grace today);
// then, when pruning is on and complete holds (no file failed and the walk
// reached the end), the files due go.
void prune_after_install(const char* channel, const char* stored_index, const char* index,
                         bool complete);

// While set, pruning logs "would delete" for each file due and deletes
// nothing; the records still follow the listings.
void prune_set_dry_run(bool dry_run);
