// Files written so that a power cut leaves the old text or the new one,
// never a file of the right name that holds less: the data reaches the
// disk before the name that publishes it, and the name before anything
// that relies on it.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes a whole plain file at path (created with mode less the umask, or
// truncated) and brings its data to the disk: true when every byte was
// written and synced; false, the file removed and errno telling why.
bool file_write_synced(const char* path, const char* data, size_t size, mode_t mode);

// Replaces path with data: written whole to work_path and synced, renamed
// over path, then the directory that holds them synced. True once the new
// text is on disk under path; false, errno telling why, with work_path
// removed and path as it was (or, when only the directory's sync failed,
// already replaced).
bool file_replace_synced(const char* path, const char* work_path, const char* data, size_t size,
                         mode_t mode);
