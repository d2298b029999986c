// The platform layer on Windows, its sockets: Winsock behind the calls
// the daemon makes, and Winsock's errors as errno and as text.
#ifdef _WIN32

#include "core/platform.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

// --- error codes as errno ----------------------------------------------------


int errno_of_socket_error(int error) {
  switch (error) {
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEINTR:
      return EINTR;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    default:
      return EIO;
  }
}

void set_errno_from_socket() { errno = errno_of_socket_error(WSAGetLastError()); }

int socket_result(int result) {
  if (result == SOCKET_ERROR) set_errno_from_socket();
  return result;
}

}  // namespace

const char* strerrordesc_np(int error) {
  switch (error) {
    case ECONNRESET:
      return "Connection reset by peer";
    case ECONNABORTED:
      return "Software caused connection abort";
    case ECONNREFUSED:
      return "Connection refused";
    case ETIMEDOUT:
      return "Connection timed out";
    case ENOTCONN:
      return "Transport endpoint is not connected";
    case ENOBUFS:
      return "No buffer space available";
    case EWOULDBLOCK:
      return "Resource temporarily unavailable";
    case EINPROGRESS:
      return "Operation now in progress";
    case ENETUNREACH:
      return "Network is unreachable";
    case EHOSTUNREACH:
      return "No route to host";
    case EAFNOSUPPORT:
      return "Address family not supported by protocol";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    default:
      return strerror(error);
  }
}

// --- POSIX names ---------------------------------------------------------------

int inet_aton(const char* text, in_addr* out) {
  uint32_t parts[4];
  int count = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (;;) {
    if (!isdigit(*p)) return 0;
    unsigned base = 10;
    if (*p == '0') {
      base = 8;
      ++p;
      if (*p == 'x' || *p == 'X') {
        base = 16;
        ++p;
      }
    }
    uint64_t value = 0;
    for (;; ++p) {
      unsigned digit;
      if (isdigit(*p) && (base != 8 || *p < '8')) {
        digit = *p - '0';
      } else if (base == 16 && isxdigit(*p)) {
        digit = static_cast<unsigned>(tolower(*p) - 'a' + 10);
      } else {
        break;
      }
      value = value * base + digit;
      if (value > UINT32_MAX) return 0;
    }
    if (count == 4) return 0;
    parts[count++] = static_cast<uint32_t>(value);
    if (*p != '.') break;
    ++p;
  }
  if (*p != '\0' && !isspace(*p)) return 0;
  // The last part fills the bytes that the ones before it leave.
  uint32_t address = parts[count - 1];
  uint32_t last_limit = count == 1 ? UINT32_MAX : (UINT32_MAX >> (8 * (count - 1)));
  if (address > last_limit) return 0;
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xFF) return 0;
    address |= parts[i] << (8 * (3 - i));
  }
  if (out != nullptr) out->s_addr = htonl(address);
  return 1;
}

// --- sockets -----------------------------------------------------------------

namespace {

// Urgent data stays in the stream as an ordinary byte. Left out of line,
// a single urgent byte keeps the socket in select()'s error set until it
// is read, so that every wait for the peer would return at once.
void keep_urgent_inline(SOCKET sock) {
  BOOL on = TRUE;
  setsockopt(sock, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

int sock_open(bool nonblocking, int family) {
  SOCKET sock = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) {
    set_errno_from_socket();
    return -1;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
  keep_urgent_inline(sock);
  u_long on = nonblocking ? 1 : 0;
  ioctlsocket(sock, FIONBIO, &on);
  return static_cast<int>(sock);
}

// An accepted socket takes the listener's blocking mode: made
// non-blocking here.
int sock_accept(int listener, sockaddr_storage* peer) {
  int length = sizeof *peer;
  SOCKET sock = accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(peer), &length);
  if (sock == INVALID_SOCKET) {
    set_errno_from_socket();
    return -1;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
  keep_urgent_inline(sock);
  u_long on = 1;
  ioctlsocket(sock, FIONBIO, &on);
  return static_cast<int>(sock);
}

int sock_close(int sock) { return socket_result(closesocket(static_cast<SOCKET>(sock))); }

bool sock_stop_listening(int sock) {
  // Winsock ends a wait in accept() only when the socket is closed.
  closesocket(static_cast<SOCKET>(sock));
  return true;
}

int sock_connect(int sock, const sockaddr_in& peer) {
  return sock_connect(sock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

int sock_connect(int sock, const sockaddr* peer, socklen_t length) {
  if (connect(static_cast<SOCKET>(sock), peer, length) == 0) return 0;
  int error = WSAGetLastError();
  errno = error == WSAEWOULDBLOCK ? EINPROGRESS : errno_of_socket_error(error);
  return -1;
}

int sock_pending_error(int sock) {
  int error = 0;
  int size = sizeof error;
  if (getsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &size) != 0)
    return EIO;
  return error;
}

bool sock_set_blocking(int sock) {
  u_long off = 0;
  return ioctlsocket(static_cast<SOCKET>(sock), FIONBIO, &off) == 0;
}

void sock_no_delay(int sock) {
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(sock), IPPROTO_TCP, TCP_NODELAY,
             reinterpret_cast<const char*>(&on), sizeof on);
}

// Windows' SO_REUSEADDR would let another program bind the same port and
// take its clients: the port is held exclusively instead.
void sock_reuse_address(int sock) {
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

void sock_dual_stack(int sock) {
  DWORD off = 0;
  setsockopt(static_cast<SOCKET>(sock), IPPROTO_IPV6, IPV6_V6ONLY,
             reinterpret_cast<const char*>(&off), sizeof off);
}

int sock_unread_bytes(int sock) {
  u_long pending = 0;
  if (ioctlsocket(static_cast<SOCKET>(sock), FIONREAD, &pending) != 0) return 0;
  return pending > INT_MAX ? INT_MAX : static_cast<int>(pending);
}

ssize_t sock_recv(int sock, void* buffer, size_t size, int flags) {
  if ((flags & MSG_DONTWAIT) != 0) {
    flags &= ~MSG_DONTWAIT;
    if (sock_poll(sock, POLLIN, 0) == 0) {
      errno = EWOULDBLOCK;
      return -1;
    }
  }
  int asked = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  return socket_result(recv(static_cast<SOCKET>(sock), static_cast<char*>(buffer), asked, flags));
}

ssize_t sock_send(int sock, const void* data, size_t size, int flags) {
  int given = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  return socket_result(send(static_cast<SOCKET>(sock), static_cast<const char*>(data), given,
                            flags & ~MSG_DONTWAIT));
}

// select() rather than WSAPoll, which does not report a failed connection
// attempt on every Windows version.
int sock_poll(int sock, short events, int timeout_ms, short* revents) {
  SOCKET s = static_cast<SOCKET>(sock);
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if ((events & POLLIN) != 0) FD_SET(s, &readable);
  if ((events & POLLOUT) != 0) FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int ready = select(0, &readable, &writable, &failed, timeout_ms < 0 ? nullptr : &wait);
  if (ready == SOCKET_ERROR) {
    set_errno_from_socket();
    return -1;
  }
  short found = 0;
  if (FD_ISSET(s, &readable)) found |= POLLIN;
  if (FD_ISSET(s, &writable)) found |= POLLOUT;
  if (FD_ISSET(s, &failed)) found |= POLLERR;
  if (revents != nullptr) *revents = found;
  return ready > 0 ? 1 : 0;
}

#endif  // _WIN32
