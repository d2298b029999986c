// The journal of the downloads of the pass under way, "vestrel.downloads"
// in the state directory (workfiles.h): a line names each download's path
// below temppath before the download may create it, so that the daemon
// knows its own leftovers whatever became of the indexes that listed
// them. A pass cut off by a kill or a crash leaves the journal; the next
// pass removes the files it names, then starts it anew. A pass that ends
// removes what it names and is still there (a download whose placement
// failed), then the journal itself.
//
// Lines are appended without a sync: a kill leaves every line written.
// After a power cut a line may be lost, and its download stays in
// temppath; nothing else can be removed: the first line names the
// temppath that the journal is for, a journal for another one is dropped
// unused, and only plain files below that temppath, reached through plain
// directories, are removed, and none while temppath and basepath overlap.
#pragma once

// At the start of a pass, before its first download.
void journal_open();

// Before the download of name, which lands at temppath/{base name}.
void journal_add(const char* name);

// At the end of a pass, after its last download: what the journal names
// is removed, but for keep (a base name: the index's own download, kept
// for the operator to look at), and then the journal.
void journal_close(const char* keep);
