// The daemon's one log file, "vestrel.log" beside the executable.
//
// Every thread writes through log_message(); lines never interleave.
// Each line is "DD.MM.YYYY HH:MM:SS " + message + CR LF, the message's
// control bytes escaped as escape_controls writes them. The file is
// rotated to "vestrel.log.0" once its real size has reached kMaxLogSize,
// and a line is written whole or not at all.
#pragma once

#include <cstddef>

#include "core/config.h"

// 10 MiB; the configuration dump shows it in KiB.
constexpr long kMaxLogSize = 10485760;
// Longest message; a longer one is dropped whole.
constexpr size_t kLogMessageMax = 4092;
// Longest tag that a thread may put in front of its messages.
constexpr size_t kLogTagMax = 8;
// Full path of the log file, a composed path; empty when the daemon has no
// directory, and then nothing is ever written. Set once at start-up,
// before other threads.
extern char log_path[kPathCapacity];

// True when a message of this level would be written: lets a caller skip
// preparing the arguments of a suppressed trace.
bool log_wants(unsigned level);

// Level 0 is always written; level 1 only when loglevel is 1.
void log_message(unsigned level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes the run's last line at level 0: later messages, from threads
// that outlive main's shutdown, are dropped so that it stays the last.
void log_last_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Every later message of the calling thread carries tag (cut at
// kLogTagMax characters) between the time stamp and the text, so that
// lines of threads doing the same work can be told apart; "" for none.
void log_set_thread_tag(const char* tag);

// While the calling thread holds its lines, they gather in memory and go
// out together at log_write_held(), in one write: for a thread that makes
// many lines in a burst (the LAN server's loop). A line of any other thread
// writes them first, so the file keeps the order in which lines were made.
// One thread at a time holds its lines; false writes the held ones.
void log_hold_lines(bool hold);
void log_write_held();

// Closes the file; the next message reopens it.
void log_close();

// Sets log_path to dir + "/vestrel.log" and opens it; false when it could
// not be opened (later messages try again). A null dir, or one too long
// for the path, leaves log_path empty: no log.
bool log_start(const char* dir);

// Closes the file and opens log_path anew: after logrotate has renamed
// the file, the next line starts a new one. Safe on any thread.
void log_reopen();

// From now on messages go to standard error, without time stamps, each
// ended by a line feed, and no file is opened: for the configuration
// check. Call before other threads exist.
void log_to_stderr();
