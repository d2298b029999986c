// The process-wide stop state and the stop request handshake.
#pragma once

#include <atomic>
#include <cstdint>

// Values of stop_state.
constexpr int32_t kRunning = 0;
constexpr int32_t kStopRequested = 1;
constexpr int32_t kMainFinished = 255;

// 0 running, 1 stop requested (only stop_handler writes it), 255 main has
// finished its shutdown (only main writes it, as its last action).
extern std::atomic<int32_t> stop_state;

inline bool stop_requested() { return stop_state.load() != kRunning; }

// The stop request: sets stop_state to 1, then waits in 1 s steps until
// main has finished. Never on the main loop's thread.
void stop_handler();

// The reload request (SIGHUP): reopens the log at once, so that a file
// renamed by logrotate is let go, and asks main to reload the
// configuration at its next safe point, never within a pass. Runs on the
// signal thread. Windows has no such request.
void reload_handler();

// True once per reload request; main's waits ask it.
bool reload_requested();

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and keeps
// SIGPIPE from ending the process. Call first thing in main: a signal that
// comes before the signal thread exists then waits for it instead of
// ending the process, and every thread started later inherits the mask.
void stop_signals_block();

// Starts the thread that takes SIGTERM and SIGINT and calls stop_handler,
// and takes each SIGHUP and calls reload_handler (on Windows: installs the
// console control handler that calls stop_handler; there is no SIGHUP).
// False, said on standard error, when it cannot be started: the daemon
// could then be stopped only by SIGKILL.
// Both live in the platform layer.
bool stop_install();
