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

// Sets the stop request, then waits in 1 s steps until main has finished.
void stop_handler();

// Takes SIGTERM and SIGINT on a thread of their own, which calls
// stop_handler, and keeps SIGPIPE from ending the process. Call before
// any other thread is started, so that they all inherit the signal mask.
void stop_install();
