#include "mirror/header_reader.h"

namespace {

// The header is looked at in pieces of this size: one covers the header
// of most answers, CR bytes included.
constexpr size_t kHeaderPeek = 4096;

enum class HeaderStep { kMore, kEnded, kTooLong };

// One byte of the header block: CR left out, an LF right after a stored
// LF ends it, a stored byte past kHeaderMax is one too many.
HeaderStep take_header_byte(char c, char out[kHeaderCapacity], size_t* stored) {
  if (c == '\r') return HeaderStep::kMore;
  if (c == '\n' && *stored > 0 && out[*stored - 1] == '\n') return HeaderStep::kEnded;
  if (*stored == kHeaderMax) return HeaderStep::kTooLong;
  out[(*stored)++] = c;
  out[*stored] = '\0';
  return HeaderStep::kMore;
}

}  // namespace

// The bytes are looked at where they wait in the socket, then exactly
// those that belong to the header are taken: the body's first byte stays
// for the body reader, as if the header had been read a byte at a time.
bool read_response_header(Connection* connection, int32_t timeout_s, char out[kHeaderCapacity],
                          ReadEnd* end) {
  ReadEnd ignored = ReadEnd::kDone;
  if (end == nullptr) end = &ignored;
  char piece[kHeaderPeek];
  size_t stored = 0;
  out[0] = '\0';
  if (timeout_s < 0) {
    *end = ReadEnd::kTimedOut;
    return false;
  }
  // One deadline for the whole header: a header that trickles in a byte
  // at a time must not hold the download for as many time-outs.
  long long deadline = transport_deadline(timeout_s);
  for (;;) {
    ssize_t got = transport_receive(connection, piece, sizeof piece, deadline, kTransportPeek, end);
    if (got == 0) *end = ReadEnd::kClosed;
    if (got <= 0) return false;
    size_t used = 0;
    HeaderStep step = HeaderStep::kMore;
    while (step == HeaderStep::kMore && used < static_cast<size_t>(got)) {
      step = take_header_byte(piece[used++], out, &stored);
    }
    if (step == HeaderStep::kTooLong) {
      *end = ReadEnd::kTooLong;
      return false;
    }
    // They are there already: this receive takes them without waiting.
    if (transport_receive(connection, piece, used, deadline, 0, end) != static_cast<ssize_t>(used)) {
      *end = ReadEnd::kFailed;
      return false;
    }
    if (step == HeaderStep::kEnded) {
      *end = ReadEnd::kDone;
      return true;
    }
  }
}
