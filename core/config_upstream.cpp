/*
 * Checks two settings before they are used: the URL by its text alone, with no name lookup or
 * connection, and the CA bundle by opening it and searching for a certificate's opening line. Both
 * stop at the first problem, write one reason and return false; on success the reason buffer is
 * left untouched. Nothing after the opening line is decoded.
 */
#include "core/config_upstream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform.h"
#include "core/text.h"

namespace {

constexpr char kHttp[] = "http://";
constexpr char kHttps[] = "https://";
constexpr long kPortMax = 65535;
// A CA bundle larger than this is not a bundle: the system's whole store
// takes about 200 KiB.
constexpr off_t kCafileMax = 16 << 20;
// The line that opens every certificate in a PEM file.
constexpr char kPemCertificate[] = "-----BEGIN CERTIFICATE-----";
// Bytes read at a time while looking for it; the overlap keeps a marker
// split between two reads.
constexpr size_t kCafilePiece = 4096;
constexpr size_t kMarkerLength = sizeof kPemCertificate - 1;

bool fail(char reason[kUpstreamProblemCapacity], const char* text) {
  copy_cut(reason, kUpstreamProblemCapacity, text);
  return false;
}

// The authority's port, after the host: empty, or ":" and 1 to 65535.
bool usable_port(const char* text, size_t length) {
  if (length == 0) return true;
  // Six characters are the colon and five digits, so the sum stays at 99999 or less; :65536 passes
  // here and fails the range test below.
  if (text[0] != ':' || length < 2 || length > 6) return false;
  long port = 0;
  for (size_t i = 1; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + (text[i] - '0');
  }
  return port >= 1 && port <= kPortMax;
}

bool holds_certificate(int fd) {
  char piece[kCafilePiece + kMarkerLength];
  size_t kept = 0;
  for (;;) {
    ssize_t got = read(fd, piece + kept, kCafilePiece);
    if (got <= 0) return false;
    size_t size = kept + static_cast<size_t>(got);
    if (std::string_view(piece, size).find(kPemCertificate) != std::string_view::npos) return true;
    // One byte less than the marker is carried over: a whole marker would have been found already,
    // but its first 26 bytes may stand at the end. The next read lands behind them, within piece.
    kept = size < kMarkerLength ? size : kMarkerLength - 1;
    memmove(piece, piece + size - kept, kept);
  }
}

}  // namespace

bool upstream_url_usable(const char* url, char reason[kUpstreamProblemCapacity]) {
  bool https = strncmp(url, kHttps, sizeof kHttps - 1) == 0;
  if (!https && strncmp(url, kHttp, sizeof kHttp - 1) != 0) {
    return fail(reason, "it begins with neither http:// nor https:// (in lower case)");
  }
#if defined(_WIN32) && !defined(VESTREL_SCHANNEL)
  if (https) return fail(reason, "https:// is not supported by this build");
#endif
  const char* host = url + (https ? sizeof kHttps : sizeof kHttp) - 1;
  size_t authority = strcspn(host, "/");
  const char* port = host;
  // The colons inside an IPv6 literal are not the port's, so the port is looked for after the
  // bracket: in [::1]:8080 it starts at the sixth character.
  if (host[0] == '[') {
    const char* close = static_cast<const char*>(memchr(host, ']', authority));
    if (close == nullptr || close == host + 1) return fail(reason, "its IPv6 literal has no closing ]");
    port = close + 1;
  } else {
    port = static_cast<const char*>(memchr(host, ':', authority));
    if (port == nullptr) port = host + authority;
  }
  if (port == host) return fail(reason, "it names no host");
  if (!usable_port(port, static_cast<size_t>(host + authority - port))) {
    return fail(reason, "its port is not a number from 1 to 65535");
  }
  return true;
}

bool cafile_usable(const char* path, char reason[kUpstreamProblemCapacity]) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    format_bounded(reason, kUpstreamProblemCapacity, "cannot be read: %s", strerrordesc_np(errno));
    return false;
  }
  struct stat status;
  // fstat asks about the open descriptor, so the size limit and the search concern the same file
  // even if the path is replaced meanwhile.
  bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kCafileMax;
  bool holds = regular && holds_certificate(fd);
  close(fd);
  if (!regular) return fail(reason, "is not a regular file of at most 16 MiB");
  if (!holds) return fail(reason, "holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")");
  return true;
}
