// The operating system beneath the daemon: the few calls whose form
// differs between Linux and Windows, each behind one name, so that the
// modules above read the same on both. platform_posix.cpp and
// platform_windows.cpp hold the two sides; each builds only on its own
// system.
//
// On Linux every name here is the POSIX call the daemon always made. On
// Windows the C runtime's POSIX names are used where they behave alike
// (open, read, write, close, stat, the clock), Winsock for the sockets,
// and the Windows API where the runtime's calls would differ (renaming
// over a file, deleting, directories, the mirror's safe open). Sockets
// stay int on both: a Windows socket handle is a small number well within
// an int.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <io.h>
#include <direct.h>
// The Windows headers map these names to their A and W forms; the file
// store's own MoveFileEx and DeleteFile (which call the A forms) keep
// theirs.
#undef MoveFileEx
#undef DeleteFile
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#ifdef _WIN32
// --- POSIX names that Windows' C runtime lacks -------------------------------

using in_addr_t = uint32_t;
// Descriptors are not inherited by child processes, and files are read
// and written as bytes, never as text with CR LF turned into LF.
constexpr int O_CLOEXEC = _O_NOINHERIT | _O_BINARY;
// The C runtime's open never waits for a pipe's writer.
constexpr int O_NONBLOCK = 0;
// Windows' links are reparse points; the daemon's own files are opened
// where only it writes, and the LAN server refuses reparse points itself.
constexpr int O_NOFOLLOW = 0;
// Windows sends no SIGPIPE, and a send holds nothing back for the next.
constexpr int MSG_NOSIGNAL = 0;
constexpr int MSG_MORE = 0;
// Taken off again by sock_recv: a receive that does not wait for data.
constexpr int MSG_DONTWAIT = 0x10000000;
constexpr int SHUT_WR = SD_SEND;

inline tm* localtime_r(const time_t* clock, tm* out) {
  return localtime_s(out, clock) == 0 ? out : nullptr;
}
// The GNU form: the text is returned.
inline char* strerror_r(int error, char* buffer, size_t capacity) {
  strerror_s(buffer, capacity, error);
  return buffer;
}
// The system's text of an error; the socket errors, which the C runtime
// has no text for, read as they do on Linux.
const char* strerrordesc_np(int error);
// The C runtime has no links to stay off.
inline int lstat(const char* path, struct stat* out) { return stat(path, out); }
// A Windows file has no mode bits beyond read-only.
inline int fchmod(int, mode_t) { return 0; }
inline const void* memrchr(const void* data, int byte, size_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    if (bytes[--length] == static_cast<unsigned char>(byte)) return bytes + length;
  }
  return nullptr;
}
// inet_aton's forms (a, a.b, a.b.c, a.b.c.d; decimal, octal or hex parts),
// 255.255.255.255 included, which inet_addr cannot tell from a failure.
int inet_aton(const char* text, in_addr* out);
#endif

// --- the program -------------------------------------------------------------

using DaemonMain = int (*)(int argc, char** argv);

// Runs the daemon. On Linux, daemon(argc, argv) itself. On Windows, with
// Winsock started and argv[0] the executable's full path: as a service
// when the Service Control Manager started the program (its stop and
// shutdown controls become the stop request), else in the console, where
// Ctrl-C, Ctrl-Break and closing the console request the stop.
int platform_main(int argc, char** argv, DaemonMain daemon);

// --- files -------------------------------------------------------------------

// Renames from to to, replacing a file there: true on success, else false
// with errno set. A reader of the old file keeps reading it whole, on
// Windows too as long as it opened the file with delete sharing.
bool file_rename_replacing(const char* from, const char* to);
// Deletes a file: true on success, else false with errno set.
bool file_delete(const char* path);
// Brings a file's data (and what is needed to read it back, its length
// among it) to the disk before it returns: true, else false with errno
// set. The descriptor must be open for writing on Windows.
bool file_sync(int fd);
// Starts writing a file's data to the disk and returns at once, so that a
// file_sync that follows a little later finds little left to do. Where
// the system cannot, it does nothing.
void file_start_writeback(int fd);
// What tells one plain file from another that took its place: its file
// number on its volume, its length and the time of its last write.
struct FileIdentity {
  uint64_t id;
  uint64_t length;
  uint64_t written;
};
inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.id == b.id && a.length == b.length && a.written == b.written;
}
// The identity of the plain file at path (a link is not followed): true,
// else false (missing, not a plain file, or unreadable).
bool file_identity(const char* path, FileIdentity* out);
// Brings everything written to the file system that holds fd (every
// file's data, every directory's entries) to the disk in one go: true,
// else false with errno set, also where the system has no such call
// (ENOSYS). Linux reports the errors of the writing here from 5.8 on.
bool file_system_sync(int fd);
// Brings a directory's entries (renames into it, files and directories
// made in it) to the disk: true, else false with errno set.
bool dir_sync(const char* path);
// The absolute form of an existing path, every link resolved where the
// system has them, "/" between the parts: true when it fit in out.
bool path_resolve(const char* path, char* out, size_t capacity);
// Whether two existing paths lie on one file system, where a rename from
// one to the other can work: on Linux one mount of one device, on Windows
// one volume (GetVolumePathName's mount point). False, with errno set,
// when either cannot be examined.
bool same_file_system(const char* a, const char* b, bool* same);
// Creates a directory; 0, else -1 with errno set (ENOENT: a parent is
// missing, EEXIST: it is there).
int dir_make(const char* path, unsigned mode);
// Removes a directory with everything below it; a link below it is removed
// itself, never followed.
void dir_remove_tree(const char* path);
// Opens the regular file name (relative, "/"-separated) for reading from
// within dir and nothing else: the lookup never leaves dir, and a
// directory, a device, a pipe or a socket is refused. A descriptor for
// read() and close(), else -1. *length is the file's length in bytes,
// *modified (when asked) its modification time in seconds since 1970, UTC.
int file_open_beneath(const char* dir, const char* name, size_t* length,
                      int64_t* modified = nullptr);
// Places the read position of fd at offset bytes from the start, over the
// 64-bit range on both systems: true, else false with errno set.
bool file_seek(int fd, uint64_t offset);
// Sends up to size bytes of fd, from where it stands, to the socket
// without passing them through the caller: sendfile()'s result, and
// errno. Where the system cannot, -1 with errno ENOSYS.
ssize_t file_send_piece(int sock, int fd, size_t size);
// The handle limit of the process; false when it has none.
bool handle_limit(unsigned long* limit);
// The full path of the running program into out; false when the system
// cannot say or it does not fit.
bool program_location(char* out, size_t capacity);
// Takes an exclusive lock on the open file fd without waiting: true when
// this process now holds it, else false with errno EWOULDBLOCK when another
// process does (any other errno: the lock could not be tried). The system
// lets it go when the descriptor closes or the process dies, however it
// dies. On Linux flock(); on Windows LockFileEx() on a byte far past any
// text the file holds, so that others can still read what it says.
bool file_lock_try(int fd);
// Whether the descriptor is a terminal (a console on Windows).
bool is_terminal(int fd);
// Lets the terminal at fd take the control sequences that redraw a line
// ("\r", then ESC [ K to erase its rest): a Windows console takes them
// only once asked to; a Linux terminal always does.
void terminal_enable_redraw(int fd);

// --- a download's resumption ---------------------------------------------------
// (core/platform_boot_posix.cpp and core/platform_boot_windows.cpp)

// Cuts the open file fd to length bytes, or lengthens it with zeros:
// true, else false with errno set.
bool file_truncate(int fd, uint64_t length);
// A text that names the present boot of the machine and changes with each
// boot, at most capacity - 1 characters: true, else false (out empty).
// What was written but not synced before a power cut may be lost; a text
// that differs from the one a record kept says the machine has booted
// since. On Linux the kernel's boot id; on Windows the boot's time,
// derived from the clock less the time since the boot, in minutes (a
// clock set in between may make one boot look like two, which only costs
// the unsynced part of a download).
constexpr size_t kBootIdCapacity = 64;
bool boot_id(char* out, size_t capacity);

// --- sockets -----------------------------------------------------------------

// A TCP socket of family (AF_INET, AF_INET6), not inherited by child
// processes; -1 on failure.
int sock_open(bool nonblocking, int family = AF_INET);
// The next connection, non-blocking, with its peer (of the listener's
// family); -1 with errno set.
int sock_accept(int listener, sockaddr_storage* peer);
int sock_close(int sock);
// Called from another thread than the one waiting on the listening
// socket: new clients are refused and that wait ends. True when this had
// to close the socket (Windows); otherwise its owner still closes it.
bool sock_stop_listening(int sock);
// Starts a connection; -1 with errno EINPROGRESS when a non-blocking
// socket is still connecting.
int sock_connect(int sock, const sockaddr_in& peer);
// The same for an address of either family, length bytes long.
int sock_connect(int sock, const sockaddr* peer, socklen_t length);
// The error of a connection attempt that has ended: 0 when it succeeded.
int sock_pending_error(int sock);
// Makes the socket blocking again; true on success.
bool sock_set_blocking(int sock);
// Lets the listener bind its port while old connections linger.
void sock_reuse_address(int sock);
// Small segments leave at once instead of waiting for the peer's
// acknowledgement: the end of one answer on a kept-alive connection would
// otherwise wait for a delayed one.
void sock_no_delay(int sock);
// An IPv6 listener takes IPv4 clients too, as ::ffff:a.b.c.d: one socket
// for both families, whatever the system's default (Windows' is IPv6 only).
void sock_dual_stack(int sock);
// Bytes the peer sent that wait unread; 0 when none or unknown.
int sock_unread_bytes(int sock);
// recv and send; errno is set as on Linux.
ssize_t sock_recv(int sock, void* buffer, size_t size, int flags);
ssize_t sock_send(int sock, const void* data, size_t size, int flags);
// poll() of one socket for events (POLLIN, POLLOUT): its result, and in
// *revents (when given) what was found, POLLHUP and POLLERR included.
int sock_poll(int sock, short events, int timeout_ms, short* revents = nullptr);

// --- processes ---------------------------------------------------------------

// What run_apart gives when the job did not return a result of its own.
constexpr int kJobNotStarted = -1;  // errno says why
constexpr int kJobDied = -2;        // *ended_by: the signal that ended it
constexpr int kJobOverran = -3;     // stopped after limit_ms
constexpr int kJobStopped = -4;     // ended, or not started, for a stop request

using ApartJob = int (*)(void* shared);

// Runs job(shared) apart from the daemon, in a child process, so that a
// crash or a hang of code that reads hostile input cannot take the daemon
// down, and gives what it returned (0 to 255) or one of the codes above.
// shared is memory from shared_memory(): all the job gets from the daemon
// and all it gives back. The child inherits no file or socket of the
// daemon. A stop request (stop_requested()) ends the child within about
// 100 ms, or keeps it from starting. On Linux the child is a fork; on
// Windows it is this program started anew, which finds the job by its
// registration.
int run_apart(ApartJob job, void* shared, long limit_ms, int* ended_by);
// Registers a job for run_apart; called before main, by every process of
// the program in the same order. Always true.
bool apart_job_register(ApartJob job);
// Memory that this process and the jobs it runs apart both see, zeroed;
// nullptr when the system has none to give. Taken for good.
void* shared_memory(size_t size);

// --- signals -----------------------------------------------------------------

// Keeps a send to a peer that has gone from ending the process, for the
// calling thread and those it starts.
void block_broken_pipe();
