#ifndef _WIN32
#include "core/hook_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The daemon blocks its stop signals and ignores SIGPIPE; the hook gets
// the defaults back so that it can be ended and a pipe it writes to works
// as a program expects.
bool set_child_signals(posix_spawnattr_t* attributes) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
    sigaddset(&defaults, signal_number);
  }
  return posix_spawnattr_setsigmask(attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(attributes, &defaults) == 0 &&
         posix_spawnattr_setpgroup(attributes, 0) == 0 &&
         posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETPGROUP) == 0;
}

bool set_child_files(posix_spawn_file_actions_t* actions, int write_end) {
  return posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
         posix_spawn_file_actions_adddup2(actions, write_end, 1) == 0 &&
         posix_spawn_file_actions_adddup2(actions, write_end, 2) == 0;
}

}  // namespace

bool hook_process_start(char* const argv[], char* const envp[], HookProcess* process) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  int error = EINVAL;
  pid_t pid = -1;
  if (set_child_signals(&attributes) && set_child_files(&actions, ends[1])) {
    error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, envp);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(ends[1]);
  if (error != 0) {
    close(ends[0]);
    errno = error;
    return false;
  }
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  process->pid = pid;
  process->output = ends[0];
  return true;
}

long hook_process_read(HookProcess* process, char* buffer, size_t capacity) {
  if (process->output < 0) return -1;
  ssize_t got = read(static_cast<int>(process->output), buffer, capacity);
  if (got > 0) return got;
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return -1;
}

bool hook_process_ended(HookProcess* process, int* status) {
  if (process->pid < 0) return true;
  int raw = 0;
  pid_t got = waitpid(static_cast<pid_t>(process->pid), &raw, WNOHANG);
  if (got == 0) return false;
  if (got < 0) {
    *status = kHookSignalled;
  } else if (WIFEXITED(raw)) {
    *status = WEXITSTATUS(raw);
  } else {
    *status = kHookSignalled - (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  }
  process->pid = -1;
  return true;
}

void hook_process_end(HookProcess* process, bool hard) {
  if (process->pid <= 0) return;
  pid_t pid = static_cast<pid_t>(process->pid);
  // The whole group: a script's children (an rsync, a sleep) go with it.
  if (kill(-pid, hard ? SIGKILL : SIGTERM) != 0) kill(pid, hard ? SIGKILL : SIGTERM);
}

void hook_process_close_output(HookProcess* process) {
  if (process->output >= 0) close(static_cast<int>(process->output));
  process->output = -1;
}
#endif
