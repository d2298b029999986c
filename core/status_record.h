// The status record, "vestrel.status" in the state directory: what a
// status check needs to judge the mirror without the configuration, which
// holds the upstream password and is not for a monitoring user to read.
// The daemon (and a --once run) replaces it whole, by rename, whenever it
// writes the metrics file; it is readable by all, as that file is, and
// holds nothing more than it: the channels of the updates list in force,
// the schedule, and each channel's passes.
//
//   vestrel-status 1
//   written <time>
//   updateat <HH:MM> ...
//   channel <last complete> <files> <last end> <last complete?> <label>
//
// Times are seconds since the epoch, 0 for none; <files> are the listed
// files of the last complete pass; <last end> and its flag (1 or 0) tell
// of the last pass of the running daemon, 0 0 when it has had none. The
// label is the channel name as the metrics file writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "core/config.h"
#include "core/metrics.h"

struct StatusChannel {
  char label[kLabelCapacity];
  long long last_complete;
  uint64_t files;
  long long last_end;
  bool last_complete_flag;
};

struct StatusRecord {
  long long written;
  size_t slot_count;
  UpdateTime slots[kUpdateSlots];
  size_t channel_count;
  StatusChannel channels[kMaxListedChannels];
};

// Writes record beside path (at work_path) and renames it into place:
// true, else false with errno set and path as it was.
bool status_record_write(const char* path, const char* work_path, const StatusRecord& record);

// Reads the record at path into out: 0, else an errno (ENOENT: there is
// none yet; EINVAL: the file is no status record).
int status_record_read(const char* path, StatusRecord* out);
