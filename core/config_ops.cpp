/*
 * Reads four optional keys, for the onchange hook and for pruning, from single config lines into a
 * staged record, then copies that record into ops_config. A load has to set the defaults first,
 * pass its lines one by one and publish last, because a key without a line takes whatever the
 * staged record holds. The command splitter also serves the hook runner, which splits the stored
 * command again at each start.
 */
#include "core/config_ops.h"

#include <cstring>

#include "core/text.h"

OpsConfig ops_config;

namespace {

struct Staged {
  char onchange[kSettingCapacity];
  int32_t onchange_timeout_s;
  int32_t prune_days;
  int32_t prune_max_percent;
};
Staged staged;

bool is_digits(const char* text) {
  if (*text < '0' || *text > '9') return false;
  while (*text >= '0' && *text <= '9') ++text;
  return *text == '\0';
}

// A whole number from low to high, nothing else on the line; false otherwise.
bool read_whole(const char* value, int32_t low, int32_t high, int32_t* out) {
  // Nine digits keep the number within int32_t: 999999999 fits, while ten digits could pass
  // 2147483647.
  if (!is_digits(value) || strlen(value) > 9) return false;
  int32_t number = read_decimal(value);
  if (number < low || number > high) return false;
  *out = number;
  return true;
}

void take_onchange(const char* value, unsigned line_number, const ConfigLineTools& tools) {
  char storage[kSettingCapacity];
  char* argv[kHookArgsMax + 1];
  size_t argc = 0;
  if (value[0] == '\0') {
    staged.onchange[0] = '\0';
    return;
  }
  // The split is only a trial here: storage and argv are dropped and the text is kept as written,
  // quotes included. The length test ensures that the copy below cuts nothing.
  if (strlen(value) >= kSettingCapacity ||
      !hook_command_split(value, storage, sizeof storage, argv, &argc)) {
    tools.report("config_load(): line %u: onchange is no program with at most %lu arguments "
                 "(an unclosed quote, or longer than %lu characters), no hook runs.",
                 line_number, static_cast<unsigned long>(kHookArgsMax - 1),
                 static_cast<unsigned long>(kSettingCapacity - 1));
    staged.onchange[0] = '\0';
    return;
  }
  copy_cut(staged.onchange, sizeof staged.onchange, value);
}

}  // namespace

bool hook_command_split(const char* command, char* storage, size_t capacity,
                        char* argv[kHookArgsMax + 1], size_t* argc) {
  size_t used = 0, count = 0;
  const char* p = command;
  while (true) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    if (count == kHookArgsMax) return false;
    argv[count++] = storage + used;
    bool quoted = false;
    // Quotes may open in the middle of a word: a"b c"d becomes the one argument ab cd.
    while (*p != '\0' && (quoted || *p != ' ')) {
      if (*p == '"') {
        quoted = !quoted;
      } else {
        if (used + 1 >= capacity) return false;
        storage[used++] = *p;
      }
      ++p;
    }
    if (quoted) return false;
    // Only an empty argument can fail here, after earlier ones filled the storage: with a capacity
    // of 4, abc and its terminator take all 4 bytes and a following "" finds none.
    if (used >= capacity) return false;
    storage[used++] = '\0';
  }
  argv[count] = nullptr;
  *argc = count;
  return count > 0;
}

void config_ops_stage_defaults() {
  staged.onchange[0] = '\0';
  staged.onchange_timeout_s = kDefaultHookTimeoutS;
  staged.prune_days = kPruneOff;
  staged.prune_max_percent = kDefaultPruneMaxPercent;
}

bool config_ops_line(const char* line, unsigned line_number, const ConfigLineTools& tools) {
  if (const char* value = tools.value_of(line, "onchange")) {
    take_onchange(value, line_number, tools);
    return true;
  }
  if (const char* value = tools.value_of(line, "onchangetimeout")) {
    if (!read_whole(value, 1, kMaxHookTimeoutS, &staged.onchange_timeout_s)) {
      // read_whole leaves its target alone on failure, so without this an earlier good line would
      // survive: 30 followed by 0 gives 600.
      staged.onchange_timeout_s = kDefaultHookTimeoutS;
      tools.report("config_load(): line %u: onchangetimeout=%s is not a number of seconds "
                   "from 1 to %d, %d stays.", line_number, value,
                   static_cast<int>(kMaxHookTimeoutS), static_cast<int>(kDefaultHookTimeoutS));
    }
    return true;
  }
  if (const char* value = tools.value_of(line, "prunemax")) {
    if (!read_whole(value, 1, 100, &staged.prune_max_percent)) {
      staged.prune_max_percent = kDefaultPruneMaxPercent;
      tools.report("config_load(): line %u: prunemax=%s is not a percentage from 1 to 100, "
                   "%d stays.", line_number, value, static_cast<int>(kDefaultPruneMaxPercent));
    }
    return true;
  }
  if (const char* value = tools.value_of(line, "prune")) {
    // 0 is a valid number of days and differs from kPruneOff, which is -1 and cannot be written,
    // as a minus sign is no digit.
    if (!read_whole(value, 0, kMaxPruneDays, &staged.prune_days)) {
      staged.prune_days = kPruneOff;
      tools.report("config_load(): line %u: prune=%s is not a whole number of days, "
                   "nothing is pruned.", line_number, value);
    }
    return true;
  }
  return false;
}

void config_ops_publish() {
  memcpy(ops_config.onchange, staged.onchange, sizeof ops_config.onchange);
  ops_config.onchange_timeout_s.store(staged.onchange_timeout_s);
  ops_config.prune_days = staged.prune_days;
  ops_config.prune_max_percent = staged.prune_max_percent;
}
