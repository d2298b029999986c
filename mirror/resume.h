// Resuming a download that was cut off after part of its body, within a
// pass (the retry of a cut body), in a later pass or after a restart. The
// download client (mirror/httpget.cpp) holds a Resume per slot and calls
// these at the steps of each attempt; the records are mirror/partial.h's.
//
// A partial is kept only when its answer carried a validator that
// If-Range can carry back (a strong ETag, else a Last-Modified date):
// without one a range could splice two versions of the file. The request
// then asks for the rest ("Range: bytes={N}-" and "If-Range"); a 206 whose
// Content-Range starts at N with the same total length appends to the
// file, a 200 starts it over from its first byte, an answer that asks to
// wait (408, 429, 5xx) keeps the partial for the next attempt, and
// anything else discards it: the download is then asked for whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mirror/partial.h"

constexpr size_t kRangeLinesCapacity = kValidatorCapacity + 64;

struct Resume {
  PartialRecord record;
  bool kept = false;   // a failure leaves the file and its record for the next attempt
  bool saved = false;  // the record is on disk
  int64_t from = 0;    // > 0: the request asks for the rest, from this byte on
  char range_lines[kRangeLinesCapacity] = "";
};

// Before an attempt at url (channel, name) landing at temppath/{relative}:
// the partial there is taken up when its record is for this very
// download and, with expected known, this length.
void resume_prepare(Resume* resume, const char* relative, const char* url, const char* channel,
                    const char* name, int64_t expected);

// Once the partial is open as fd, without being cut: under another boot
// of the machine it is first cut back to its synced point; then from and
// the request's range lines are set. A partial with nothing to resume is
// emptied and forgotten.
void resume_position(Resume* resume, int fd);

enum class RangeAnswer {
  kWhole,     // a 200: the whole body follows, into the emptied file
  kRest,      // a fitting 206: the rest follows, after what the file holds
  kMismatch,  // the answer does not fit the partial, which is emptied and forgotten
  kRefused,   // no body for the file: refused as without a resume
};

// What the answer header (not a redirect) means for the file fd; for kRest
// *rest is the body's length, logged as resumed. For kWhole the record is
// made from this answer, and written when its body is long.
RangeAnswer resume_answer(Resume* resume, const char* header, int fd, int64_t* rest);

// After a failed attempt, its file closed at temp_path: true when the
// partial stays for the next one (its record written), false when the
// file is to go as without a resume.
bool resume_keeps(Resume* resume, const char* temp_path);

// After the whole body arrived: the record goes.
void resume_done(Resume* resume);
