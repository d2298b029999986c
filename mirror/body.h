// The body receiver: an answer's announced length of body, from the
// connection into the download's temporary file, under the rate cap, the
// speed limit and httptimeout, in pieces staged before each write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mirror/transport.h"

// Body bytes collected before one write to the file; also the most that
// one receive takes.
constexpr size_t kBodyStaging = 64 * 1024;

struct PartialRecord;

// Where a body goes: the open file, its path for the line of a failed
// write, and the download's staging buffer of kBodyStaging bytes. With a
// partial record (mirror/partial.h), the file is synced as the body grows
// and the record says how far; offset: the file's bytes before the body
// (a resumed download's).
struct BodyDestination {
  int file;
  const char* temp_path;
  char* staging;
  PartialRecord* partial = nullptr;
  int64_t offset = 0;
};

enum class BodyEnd {
  kWhole,    // the announced length is in the file
  kFailed,   // logged; another attempt would not mend it
  kPassing,  // logged; the connection failed in a way that may pass
};

BodyEnd receive_body(Connection* connection, const BodyDestination& into, int64_t announced);

// The level-0 line that says why a read from the upstream ended short;
// what names the part being read ("header", "body").
void log_read_end(ReadEnd end, const char* what);
