// The response header reader of the download client, apart from the
// conversation: the tests and the fuzzer call it on connections of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mirror/transport.h"

// The response header block holds 8 KiB, CR bytes not counted: what
// content networks send (security policies, alternative services,
// cookies, cache ids) fits; one stored byte more before the empty line
// fails the download.
constexpr size_t kHeaderMax = 8 * 1024;
constexpr size_t kHeaderCapacity = kHeaderMax + 1;

// Reads the response header, CR bytes left out, up to and without the
// empty line; no body byte is taken from the socket. The whole header
// must arrive within timeout_s seconds (0 takes only what is there, a
// negative value fails at once). False on a closed connection, a wait
// that ran out or was stopped, a failed receive, or a block over
// kHeaderMax characters; *end (when given) says which.
bool read_response_header(Connection* connection, int32_t timeout_s, char header[kHeaderCapacity],
                          ReadEnd* end = nullptr);
