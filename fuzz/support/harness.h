// What every end-to-end fuzz target shares: scratch trees made once per
// process, the configuration pointed at them, a planted credential, the
// log written to a scratch file, and the checks that must hold after
// every input whatever the input was.
//
// A target calls harness_start once, harness_begin_input before and
// harness_end_input after each input. A broken promise ends the process
// through harness_fail: one line on standard error, then a trap, which
// libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.h"

// Paths of the scratch trees, each a composed path.
struct Scratch {
  char root[kPathCapacity];     // holds exactly the four directories below
  char exe_dir[kPathCapacity];  // the daemon's own directory: log, conf
  char base[kPathCapacity];     // config.basepath
  char temp[kPathCapacity];     // config.temppath
  char outside[kPathCapacity];  // stays empty: nothing may reach it
  char log[kPathCapacity];      // the log file in exe_dir
};

extern Scratch scratch;

// The credential planted in the configuration; it, "user:password" and
// its Base64 form never appear in the log.
constexpr char kHarnessUser[] = "fuzzuser";
constexpr char kHarnessPassword[] = "Pw-7qZx3-secret";

// Makes the scratch trees under $TMPDIR (else /dev/shm, else /tmp) as
// vestrel-fuzz-{target}-{pid}, removed at exit; trees of earlier
// processes of the same target that ended without cleaning up (a crash, a
// time-out) are removed first. Starts the log, sets the configuration
// with harness_config_defaults. Once per process; later calls do nothing.
void harness_start(const char* target);

// config_reset, then basepath, temppath and exe_dir at the scratch trees,
// the planted user and password, httptimeout 1 s, loglevel 1,
// startup_server "http://127.0.0.1:9", update_ver "update.ver".
void harness_config_defaults();

// Empties base and temp, empties the log, and notes what the checks of
// harness_end_input compare against (open descriptors, the root and
// outside directories).
void harness_begin_input();

// Checks everything that must hold after any input: nothing written
// outside base, temp and exe_dir; the log's new records each one line of
// printable text with its stamp; no credential in them; no descriptor
// left open.
void harness_end_input();

// Names the bytes of this input (after harness_begin_input): a credential
// that they hold themselves, also once their CR bytes are left out as the
// response header reader leaves them out, or once escaped as the log
// escapes them, is not looked for in the log, since a peer playing from
// the input may send it back and the log may show what the peer sent.
void harness_set_input(const uint8_t* data, size_t size);

// The bytes without their CR bytes, as the daemon's readers of a response
// header and of a LAN request keep them.
std::string harness_without_cr(const uint8_t* data, size_t size);

// The bytes as the log shows them: every control byte, NUL among them,
// escaped as the log escapes it.
std::string harness_as_logged(const char* data, size_t size);

// The log's records written since harness_begin_input, NUL-terminated;
// valid until the next call of either.
const char* harness_log_text(size_t* length = nullptr);

// One line on standard error ("harness: {what}"), then a trap.
[[noreturn]] void harness_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline void harness_check(bool holds, const char* what) {
  if (!holds) harness_fail("%s", what);
}

// Removes everything inside dir, dir itself kept; directories without
// permissions are opened up first.
void harness_empty_dir(const char* dir);

// Writes a whole file (created 0600 or truncated); false on any failure.
bool harness_write_file(const char* path, const void* data, size_t size);

// Reads a whole file into a buffer of capacity bytes; -1 when it cannot
// be read or is larger than capacity.
long harness_read_file(const char* path, void* buffer, size_t capacity);

// Calls visit for every plain file below dir (links and others are
// passed too, with is_file false), with its path relative to dir.
void harness_for_each_entry(const char* dir,
                            void (*visit)(const char* relative, bool is_file, void* context),
                            void* context);
