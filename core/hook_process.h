// A hook's child process, the one part of running a hook whose form
// differs between Linux and Windows: started without a shell, with a
// fixed environment, standard input from the null device and standard
// output and error into one pipe that the parent reads without waiting.
// hook_process_posix.cpp and hook_process_windows.cpp hold the two sides.
#pragma once

#include <cstddef>
#include <cstdint>

struct HookProcess {
  intptr_t pid = -1;     // Linux: the pid, also the process group; Windows: the process handle
  intptr_t output = -1;  // the pipe's reading end
  intptr_t group = -1;   // Windows: the job object that holds the hook and its children
};

// How a hook ended.
constexpr int kHookSignalled = -1000;  // kHookSignalled - n: ended by signal n

// Starts argv[0] (found through the daemon's PATH when it names no
// directory) with argv and envp (each ended by nullptr). On Windows a
// ".cmd" or ".bat" runs through the command interpreter, as the system
// runs them. False, errno set, when it could not start.
bool hook_process_start(char* const argv[], char* const envp[], HookProcess* process);
// Reads what output waits without blocking: the count of bytes, 0 when
// none waits, -1 once the pipe is closed (every writer gone).
long hook_process_read(HookProcess* process, char* buffer, size_t capacity);
// True once the process has ended, and *status its exit status (0 to 255,
// or kHookSignalled - signal); the process is reaped.
bool hook_process_ended(HookProcess* process, int* status);
// Asks the hook and what it started to end (SIGTERM to its process group),
// or, when hard, ends them (SIGKILL; on Windows both end the job).
void hook_process_end(HookProcess* process, bool hard);
// Closes the pipe once it is read to its end or no longer wanted.
void hook_process_close_output(HookProcess* process);
