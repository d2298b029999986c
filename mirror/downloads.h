// The download workers of a pass: with connections above 1, a pass hands
// each file to a worker thread of its own slot, so that up to that many
// downloads wait on the upstream at once. The pass (main thread) alone
// hands out jobs and takes back the finished ones; a worker only runs
// httpget_in_slot in its slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/config.h"
#include "mirror/index.h"

// One download as the pass hands it over and takes it back.
struct DownloadJob {
  // Set by the pass before it hands the job over.
  const char* channel;  // the pass's, valid until the job is taken back
  char name[kNameValueCapacity];
  char temp_path[kPathCapacity];  // where it lands, to keep two apart
  int64_t expected_size;
  bool remember;  // the pass's own, carried to the end
  bool listed;
  uint64_t section_hash;
  uint64_t order;
  // Set by the worker.
  int result;
  int64_t downloaded;
};

// Starts workers (2 to kHttpSlots) for a pass, unless they run already;
// false, logged, when not one could be started: the pass then downloads
// on its own thread. The workers number their log lines "[1] " and up.
bool downloads_start(size_t workers);

// The workers running; 0 when none.
size_t downloads_workers();

// A slot whose worker waits for a job, or kNoSlot.
constexpr size_t kNoSlot = static_cast<size_t>(-1);
size_t downloads_idle_slot();

// The job record of slot, to fill before downloads_hand (the slot must be
// idle) or to read once downloads_next_finished named it.
DownloadJob& downloads_job(size_t slot);

// Starts the job filled in for slot.
void downloads_hand(size_t slot);

// True while slot holds a job that has not been taken back.
bool downloads_busy(size_t slot);

// A slot whose job has ended, waiting up to wait_ms for one (0: only one
// that has ended already; kUntilOneEnds: without bound); kNoSlot when none
// ended in time, or none is out. The slot stays busy until
// downloads_take_back.
constexpr long long kUntilOneEnds = -1;
size_t downloads_next_finished(long long wait_ms);

// True while a job handed over has not ended.
bool downloads_out();

// Frees a finished slot for the next job.
void downloads_take_back(size_t slot);

// Ends the workers once every job has been taken back.
void downloads_end();
