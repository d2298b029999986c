#include "core/config_keys.h"

#include <cstdarg>
#include <cstring>
#include <strings.h>

#include "core/log.h"
#include "core/text.h"

ConfigLoadTally config_load_tally;

namespace {

// Logs a problem of the file at level 0 and counts it for --check-config.
void report(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void report(const char* format, va_list args) {
  char message[kLogMessageMax + 1];
  vformat_bounded(message, sizeof message, format, args);
  log_message(0, "%s", message);
  ++config_load_tally.problems;
}

}  // namespace

// A warning: the daemon runs on the file all the same.
void report_problem(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(format, args);
  va_end(args);
  ++config_load_tally.warnings;
}

// What makes the load fail: a required key missing, the failure itself.
void report_failure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(format, args);
  va_end(args);
}

// What makes the load fail and leaves every value in force.
void refuse_file(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(format, args);
  va_end(args);
  config_load_tally.refused = true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value's start when line sets key (name in any case, blanks, "=",
// blanks), else nullptr.
const char* value_of(const char* line, const char* key) {
  size_t n = strlen(key);
  if (strncasecmp(line, key, n) != 0) return nullptr;
  const char* p = line + n;
  while (is_blank(*p)) ++p;
  if (*p != '=') return nullptr;
  ++p;
  while (is_blank(*p)) ++p;
  return p;
}

// 0 when line sets key, after storing its value read as a number; else 1.
int conf_int(const char* line, int32_t* field, const char* key) {
  const char* value = value_of(line, key);
  if (value == nullptr) return 1;
  // value_of has skipped the blanks; any other white space reads as no digits.
  *field = read_signed_decimal(value);
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and digits, nothing else.
bool is_decimal(const char* text) {
  if (*text == '+' || *text == '-') ++text;
  if (!is_digit(*text)) return false;
  while (is_digit(*text)) ++text;
  return *text == '\0';
}

// conf_int, and a value that is not wholly a number, which reads as its
// leading digits (or 0), is reported.
int conf_number(const char* line, int32_t* field, const char* key, unsigned line_number) {
  if (conf_int(line, field, key) != 0) return 1;
  const char* value = value_of(line, key);
  if (!is_decimal(value)) {
    report_problem("config_load(): line %u: %s=%s is not a number, read as %d.", line_number, key,
                   value, static_cast<int>(*field));
  }
  return 0;
}

// 0 when line sets key; a value that is not wholly a number from low to
// high is reported and leaves fallback.
int conf_ranged(const char* line, unsigned line_number, const char* key, int32_t low, int32_t high,
                int32_t fallback, int32_t* field) {
  int32_t number = 0;
  if (conf_int(line, &number, key) != 0) return 1;
  const char* value = value_of(line, key);
  if (!is_decimal(value) || number < low || number > high) {
    report_problem("config_load(): line %u: %s=%s is not a number from %d to %d, %d stays.",
                   line_number, key, value, static_cast<int>(low), static_cast<int>(high),
                   static_cast<int>(fallback));
    return 0;
  }
  *field = number;
  return 0;
}
