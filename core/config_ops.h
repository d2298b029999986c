// The keys of what runs around a channel's pass: the onchange hook and its
// time limit, pruning and its cap per pass. All optional; each is read in
// this one module so that config_load only hands it the lines.
//
// Only the main thread writes the record; the hook supervisor reads the
// timeout, which is an atomic word, and takes its own copy of the command
// when it starts a hook.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/config.h"

// A hook that has not ended after this many seconds is ended.
constexpr int32_t kDefaultHookTimeoutS = 600;
constexpr int32_t kMaxHookTimeoutS = 24 * 60 * 60;
// prune: the grace in days; absent or unreadable, pruning is off.
constexpr int32_t kPruneOff = -1;
constexpr int32_t kMaxPruneDays = 100 * 366;
// prunemax: the share of a channel's files one pass may delete.
constexpr int32_t kDefaultPruneMaxPercent = 10;
// The most arguments an onchange command splits into, the program's own
// name included.
constexpr size_t kHookArgsMax = 64;

struct OpsConfig {
  char onchange[kSettingCapacity];  // empty: no hook
  std::atomic<int32_t> onchange_timeout_s{kDefaultHookTimeoutS};
  int32_t prune_days = kPruneOff;
  int32_t prune_max_percent = kDefaultPruneMaxPercent;
};
extern OpsConfig ops_config;

// What config_load lends the module for one line: its key reader and its
// warning (logged, counted for --check-config, the daemon runs all the same).
struct ConfigLineTools {
  const char* (*value_of)(const char* line, const char* key);
  void (*report)(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

// Every key at its default, before a load applies the file's lines.
void config_ops_stage_defaults();
// True when line sets one of these keys; a bad value is reported with its
// line number and leaves the key at its default.
bool config_ops_line(const char* line, unsigned line_number, const ConfigLineTools& tools);
// Makes the staged values the ones in force.
void config_ops_publish();

// Splits an onchange command into argv: arguments are separated by
// spaces, a double-quoted stretch keeps its spaces (the quotes go), and
// nothing else is special. The texts live in storage (capacity bytes);
// argv gets at most kHookArgsMax entries and a terminating nullptr.
// False for an empty command, an unclosed quote, too many arguments or a
// command that does not fit.
bool hook_command_split(const char* command, char* storage, size_t capacity,
                        char* argv[kHookArgsMax + 1], size_t* argc);
