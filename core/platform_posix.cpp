// The platform layer on Linux: the POSIX calls the daemon makes, as they
// always were.
#ifndef _WIN32

#include "core/platform.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ftw.h>
#include <netinet/tcp.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "core/clock.h"
#include "core/stop.h"

namespace {

// Descriptors the tree removal may hold open at once.
constexpr int kTreeRemovalFds = 16;

sigset_t stop_signals;

// The thread that waits for the signals is the one that then waits for
// main: the main loop's thread never blocks on the handshake. A SIGHUP
// only asks for a reload; the thread goes on waiting.
void* stop_signal_thread(void*) {
  for (;;) {
    int received = 0;
    if (sigwait(&stop_signals, &received) != 0) continue;
    if (received != SIGHUP) break;
    reload_handler();
  }
  stop_handler();
  return nullptr;
}

int remove_tree_entry(const char* path, const struct stat*, int, FTW*) {
  remove(path);
  return 0;  // go on: whatever stays makes the caller's next step fail
}

// A stop request ends the wait for a job apart within this.
constexpr long long kStopCheckMs = 100;

enum class JobWait { kEnded, kOverran, kStopped };

// Waits until the other end of the pipe is closed everywhere, the deadline
// passes or a stop is requested, whichever comes first.
JobWait wait_for_hang_up(int pipe_end, long long deadline_ms) {
  for (;;) {
    if (stop_requested()) return JobWait::kStopped;
    long long left = deadline_ms - monotonic_ms();
    if (left <= 0) return JobWait::kOverran;
    pollfd waited{pipe_end, POLLIN, 0};
    int ready = poll(&waited, 1, static_cast<int>(left < kStopCheckMs ? left : kStopCheckMs));
    if (ready < 0 && errno != EINTR) return JobWait::kOverran;
    if (ready > 0) {
      char byte;
      if (read(pipe_end, &byte, 1) <= 0) return JobWait::kEnded;  // the child never writes
    }
  }
}

// Closes the descriptors first to last; false when the system cannot do it
// in one call.
bool close_range_of(unsigned first, unsigned last) {
#ifdef SYS_close_range
  return syscall(SYS_close_range, first, last, 0) == 0;
#else
  (void)first;
  (void)last;
  return false;
#endif
}

// The child keeps only standard input, output and error and the pipe end
// keep: a LAN client's socket held by the job would not see its end of
// file until the job ended. Kernels without close_range have the
// descriptors closed one by one, up to the process's limit.
void close_inherited_descriptors(int keep) {
  unsigned kept = static_cast<unsigned>(keep);
  bool closed = (kept <= 3 || close_range_of(3, kept - 1)) && close_range_of(kept + 1, ~0U);
  if (closed) return;
  rlimit limit{};
  int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                     limit.rlim_cur <= INT_MAX
                 ? static_cast<int>(limit.rlim_cur) - 1
                 : 65535;
  for (int fd = 3; fd <= last; ++fd) {
    if (fd != keep) close(fd);
  }
}

}  // namespace

int platform_main(int argc, char** argv, DaemonMain daemon) { return daemon(argc, argv); }

void stop_signals_block() {
  signal(SIGPIPE, SIG_IGN);
  // The unpacker waits for its child process: a SIGCHLD ignored by
  // whatever started the daemon, and inherited, would reap it unseen.
  signal(SIGCHLD, SIG_DFL);
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

bool stop_install() {
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  int error = pthread_create(&thread, &attributes, stop_signal_thread, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    fprintf(stderr, "vestrel: cannot start the signal thread: %s\n", strerror(error));
    return false;
  }
  return true;
}

// sendfile() cannot be told MSG_NOSIGNAL: a client that has gone away
// must not end the process with SIGPIPE, whatever its disposition. The
// session threads inherit the mask; a signal left pending on a thread is
// dropped with it.
void block_broken_pipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

bool file_rename_replacing(const char* from, const char* to) { return rename(from, to) == 0; }

bool file_delete(const char* path) { return unlink(path) == 0; }

// The data only: the length that fdatasync also writes is all that a
// reader needs of the inode, and the times can wait.
bool file_sync(int fd) { return fdatasync(fd) == 0; }

void file_start_writeback(int fd) { sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

bool file_identity(const char* path, FileIdentity* out) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->id = static_cast<uint64_t>(st.st_ino);
  out->length = static_cast<uint64_t>(st.st_size);
  out->written = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                 static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return true;
}

bool file_system_sync(int fd) { return syncfs(fd) == 0; }

bool dir_sync(const char* path) {
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool synced = fsync(dir) == 0;
  int error = errno;
  close(dir);
  errno = error;
  return synced;
}

bool path_resolve(const char* path, char* out, size_t capacity) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return false;
  size_t n = strlen(resolved);
  if (n >= capacity) return false;
  memcpy(out, resolved, n + 1);
  return true;
}

// rename() fails across two mounts even of one file system (a bind
// mount, a unit's ReadWritePaths), so the mount is compared where the
// kernel names it (from 5.8 on), else the device.
bool same_file_system(const char* a, const char* b, bool* same) {
  struct statx st_a {};
  struct statx st_b {};
  unsigned mask = STATX_MNT_ID | STATX_BASIC_STATS;
  if (statx(AT_FDCWD, a, 0, mask, &st_a) != 0 || statx(AT_FDCWD, b, 0, mask, &st_b) != 0) {
    return false;
  }
  *same = st_a.stx_dev_major == st_b.stx_dev_major && st_a.stx_dev_minor == st_b.stx_dev_minor;
  if ((st_a.stx_mask & st_b.stx_mask & STATX_MNT_ID) != 0) {
    *same = *same && st_a.stx_mnt_id == st_b.stx_mnt_id;
  }
  return true;
}

int dir_make(const char* path, unsigned mode) { return mkdir(path, mode); }

// On its own file system only.
void dir_remove_tree(const char* path) {
  nftw(path, remove_tree_entry, kTreeRemovalFds, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// A link is followed only while it stays beneath dir (an absolute link or
// one that climbs out fails), and the open does not wait, so a FIFO cannot
// hold the thread.
int file_open_beneath(const char* dir_path, const char* name, size_t* length, int64_t* modified) {
  int dir = open(dir_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, dir, name, &how, sizeof how));
  close(dir);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  *length = static_cast<size_t>(st.st_size);
  if (modified != nullptr) *modified = static_cast<int64_t>(st.st_mtime);
  return fd;
}

bool file_seek(int fd, uint64_t offset) {
  static_assert(sizeof(off_t) == 8, "file offsets are 64-bit");
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

ssize_t file_send_piece(int sock, int fd, size_t size) { return sendfile(sock, fd, nullptr, size); }

bool handle_limit(unsigned long* limit_out) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  *limit_out = static_cast<unsigned long>(limit.rlim_cur);
  return true;
}

bool file_lock_try(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool is_terminal(int fd) { return isatty(fd) == 1; }

void terminal_enable_redraw(int) {}

bool program_location(char* out, size_t capacity) {
  ssize_t n = readlink("/proc/self/exe", out, capacity);
  if (n <= 0 || static_cast<size_t>(n) >= capacity) return false;
  out[n] = '\0';
  return true;
}

int sock_open(bool nonblocking, int family) {
  return socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}

int sock_accept(int listener, sockaddr_storage* peer) {
  socklen_t length = sizeof *peer;
  return accept4(listener, reinterpret_cast<sockaddr*>(peer), &length,
                 SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int sock_close(int sock) { return close(sock); }

bool sock_stop_listening(int sock) {
  // A listening socket shut down for reading leaves the listening state:
  // new connections are refused, and accept() and poll return at once.
  shutdown(sock, SHUT_RDWR);
  return false;
}

int sock_connect(int sock, const sockaddr_in& peer) {
  return sock_connect(sock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

int sock_connect(int sock, const sockaddr* peer, socklen_t length) {
  return connect(sock, peer, length);
}

int sock_pending_error(int sock) {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

bool sock_set_blocking(int sock) {
  int flags = fcntl(sock, F_GETFL);
  return flags >= 0 && fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void sock_reuse_address(int sock) {
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void sock_no_delay(int sock) {
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void sock_dual_stack(int sock) {
  int off = 0;
  setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
}

int sock_unread_bytes(int sock) {
  int pending = 0;
  return ioctl(sock, FIONREAD, &pending) == 0 ? pending : 0;
}

ssize_t sock_recv(int sock, void* buffer, size_t size, int flags) {
  return recv(sock, buffer, size, flags);
}

ssize_t sock_send(int sock, const void* data, size_t size, int flags) {
  return send(sock, data, size, flags);
}

int sock_poll(int sock, short events, int timeout_ms, short* revents) {
  pollfd waited{sock, events, 0};
  int ready = poll(&waited, 1, timeout_ms);
  if (revents != nullptr) *revents = waited.revents;
  return ready;
}

// --- processes ---------------------------------------------------------------

int run_apart(ApartJob job, void* shared, long limit_ms, int* ended_by) {
  *ended_by = 0;
  if (stop_requested()) return kJobStopped;
  // The child holds the write end until it ends, however it ends: the
  // read end then reports a hang-up, so the wait wakes at once.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return kJobNotStarted;
  pid_t child = fork();
  if (child < 0) {
    close(ends[0]);
    close(ends[1]);
    return kJobNotStarted;
  }
  if (child == 0) {
    close(ends[0]);
    close_inherited_descriptors(ends[1]);
    // A fault ends the child by its signal, as it would the daemon: the
    // sanitizers' handlers would turn it into an exit code like a result.
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) std::signal(fault, SIG_DFL);
    // The child shares the daemon's locks as they stood at the fork, so it
    // runs the job alone and leaves without a flush or an exit handler:
    // by the system call itself, since a sanitizer's _exit would first
    // search the whole copied heap for leaks.
    syscall(SYS_exit_group, job(shared));
    _exit(kJobDied);  // not reached
  }
  close(ends[1]);
  JobWait waited = wait_for_hang_up(ends[0], monotonic_ms() + limit_ms);
  close(ends[0]);
  if (waited != JobWait::kEnded) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kJobDied;
  }
  if (waited == JobWait::kOverran) return kJobOverran;
  if (waited == JobWait::kStopped) return kJobStopped;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) *ended_by = WTERMSIG(status);
  return kJobDied;
}

// ThreadSanitizer ends a child that starts threads after a fork of a
// process that has them, unless told otherwise: the unpacking child forks
// from the daemon while its LAN threads run, and the archive library
// starts its own threads.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

// A fork runs the very function it is given.
bool apart_job_register(ApartJob) { return true; }

void* shared_memory(size_t size) {
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

#endif  // !_WIN32
