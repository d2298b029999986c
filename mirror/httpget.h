// httpget: the daemon's only HTTP client. HTTP/1.1 GETs to the upstream
// server (directly or through the proxy), with keepalive each slot's
// connection kept for its next download from the same server, the body stored
// at temppath/{base name}. Redirects are followed (at most kRedirectsMax);
// then only "200" with a Content-Length is accepted. The connection itself
// is mirror/transport.h's, the text work mirror/http_text.h's.
//
// The answer's header is read by mirror/header_reader.h's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "core/config.h"
#include "mirror/header_reader.h"
#include "mirror/http_text.h"
#include "mirror/transport.h"

// Downloads run in kHttpSlots slots of working texts (mirror/transport.h);
// the URL, credentials, Authorization line and request hold kHttpTextMax
// characters (mirror/addresses.h).
// Base64 of the credentials: 381 bytes give 508 characters and the
// terminator; longer credentials are refused.
constexpr size_t kBase64Capacity = 512;

// A body slower than this over a whole window is abandoned, as a transfer
// that would hold the pass for hours: under 1 KiB/s over 60 s. Tests may
// shorten the window; the daemon never changes them.
struct SpeedLimit {
  int64_t min_bytes;  // the least a window must bring
  int64_t window_ms;
};
constexpr SpeedLimit kSpeedLimit{60 * 1024, 60 * 1000};
extern SpeedLimit speed_limit;

// No size is known for the file: the index itself, or a section without
// a readable "size".
constexpr int64_t kSizeUnknown = -1;

// Fetches {startup_server}/{channel}/{name} ({startup_server}{name} when
// name begins with "/") to temppath/{base name of name}; with unpack set,
// hands the file to unrarifneeded. With expected_size known, an answer
// that announces another length is refused before its body is read. 0 on
// success, 1 on failure (logged). A stop request ends it within about a
// quarter of a second, as a failure.
int httpget(const char* channel, const char* name, int unpack,
            int64_t expected_size = kSizeUnknown);

// The same for one file without unpacking, in slot (below kHttpSlots) of
// working texts: concurrent downloads each use a slot of their own, which
// no other download uses meanwhile. *downloaded: the body's length when it
// arrived whole, else 0; the caller counts it in the metrics.
int httpget_in_slot(size_t slot, const char* channel, const char* name, int64_t expected_size,
                    int64_t* downloaded);

// Starts a pass: the addresses found so far are looked up again when
// next needed, and no connection kept from before is used. Call while no
// download runs.
void httpget_forget_addresses();

// Ends a pass: every connection kept for a slot's next download is
// closed and every TLS session forgotten. Call while no download runs.
void httpget_end_pass();

// The same over a connection to the peer that is already made (sock,
// closed on return), for the fuzzer that plays the upstream through a
// socket pair.
int httpget_connected(int sock, const char* channel, const char* name, int unpack,
                      int64_t expected_size = kSizeUnknown);
