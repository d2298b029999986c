// The mirror tree, the temporary directory and the file operations that
// the update pass, the download client, the unpacker and the LAN server
// share. Every file enters the mirror through move_to_base, by rename.
//
// Mirror layout: basepath/{channel}/{name}; a name beginning with "/" lies
// at basepath/{name}. Downloads land at temppath/{base name of name}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "core/config.h"
#include "core/platform.h"

// A download is created readable and writable by all, less the umask:
// mirror files are data, never programs.
constexpr mode_t kDownloadMode = 0666;

// Every "\" becomes "/", every run of "/" a single "/" (on Windows, a
// leading pair stays, for a share); nothing else.
void normalize_path(char* path);

// The text after the last "/" (only "/" counts); the whole text without one.
const char* base_name(const char* path);

// Creates every parent directory of a file path; failures are ignored.
void make_dirs(const char* path);

// Rename, replacing the target. Non-zero on success.
int MoveFileEx(const char* from, const char* to);

// Non-zero on success.
int DeleteFile(const char* path);

// Length of an open file, its offset unchanged; -1 on failure.
int64_t file_length(int fd);

// Reads a whole file into buffer, at most capacity - 1 bytes, reading
// until its end: 0 when it holds 1 to capacity - 2 bytes, 1 otherwise (the
// buffer then holds what came, possibly nothing). *got, when given, is the
// number of bytes read: -1 when the file could not be opened or read,
// capacity - 1 when it may be longer.
int read_text_file(const char* path, char* buffer, size_t capacity, long* got = nullptr);

// A file read line by line through a buffer of its own.
constexpr size_t kLineChunk = 4096;
struct LineReader {
  int fd = -1;
  char chunk[kLineChunk];
  size_t length = 0;
  size_t position = 0;
};
// Opens the plain file at path (a link is not followed); false when it
// cannot be opened.
bool line_reader_open(LineReader* reader, const char* path);
// The next line without its line feed, at most capacity - 1 characters;
// false at the end, at a read error, and at a line that is too long or
// has no line feed.
bool line_reader_next(LineReader* reader, char* out, size_t capacity);
void line_reader_close(LineReader* reader);

// Copies up to the first NUL, CR or LF, at most capacity - 1 characters.
void copy_line(const char* source, char* destination, size_t capacity);

// Moves temppath/{base name} into the mirror: 0 placed, 1 failed (logged).
// The file's data is synced to the disk before the rename: a rename that
// got there first would leave, after a power cut, a file of the right
// length full of zeros, which the next pass would take for current. Only a
// rename that may yet succeed is tried again; one that never can (a
// directory in the way, another file system, no permission) fails at once.
// The same as sync_download, then place_download.
int move_to_base(const char* channel, const char* name);

// The two halves of move_to_base, for a caller that syncs a batch of
// downloads before it renames them (one wait for the disk for many files).
// sync_download: 0 when temppath/{base name}'s data is on disk (or there is
// no such file for the rename to find); 1, logged, when the sync failed.
int sync_download(const char* name);
// sync_downloads_together: one sync of the whole file system that holds
// temppath, through temppath/{base name}: true when it brought every
// download there to the disk; false, nothing logged, when the caller must
// sync each one (sync_download reports what fails).
bool sync_downloads_together(const char* name);
// place_download: the rename into the mirror, with its retries. Only a
// plain file is moved (a link is not followed, a folder never moved), and
// with written given only the very file that the download left there: a
// download of another name may have put its folder or its own file at the
// same path. Anything else stays where it is, logged, and the result is 1.
int place_download(const char* channel, const char* name, const FileIdentity* written = nullptr);

// Whether two download paths (temppath/{base name}, normalised) meet: the
// same file, or one the folder that the other lies in, as the file system
// reads them ("." parts pass over; on Windows case, and trailing dots and
// blanks, make no difference). Two downloads whose paths meet cannot both
// be on the disk, so one has to be placed before the other starts.
bool download_paths_meet(const char* a, const char* b);

// Syncs every directory that received a file from move_to_base, or a new
// directory from make_dirs, since the last call (or since the set of them
// last filled up): once this returns true the placements survive a power
// cut. False when a sync failed (logged at level 0).
bool sync_placed_dirs();

// Where the mirror keeps a listed file: basepath/{name} for a name that
// begins with "/", else basepath/{channel}/{name}. False, logged as
// compose_path does for routine, when the path would not fit.
bool mirror_path(char* out, const char* routine, const char* channel, const char* name);

// Clears the way for a plain file at path: below its first keep
// characters, a non-directory where a directory is needed is removed, and
// so is anything but a plain file at path itself, a directory with all it
// holds. Links are removed, never followed. True when something stood in
// the way and is gone; false, nothing touched, for a path that ends in
// "/" or has nothing beyond keep. For the temporary tree only, where an unpacked
// archive may have left anything.
bool clear_way(const char* path, size_t keep);

// Writes a whole plain file at path (created with mode less the umask, or
// truncated), clearing the way below its directory first, and brings its
// data to the disk. 0 when every byte was written and synced; 1, the file
// removed and errno telling why, otherwise.
int write_whole_file(const char* path, const char* data, size_t size, mode_t mode);

// Formats a path into out (kPathCapacity bytes) and normalises it. A path
// that would not fit is refused rather than cut into another path:
// logs "{routine}(): path too long: {start of the path}..." at level 0 and
// returns false.
bool compose_path(char* out, const char* routine, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
