// What every key's parsing stands on: reading a line's key and value, and
// reporting a problem of the file with its line, counted for
// --check-config. config_load and the modules it hands lines to use these
// so that a key reads and complains the same way wherever it is parsed.
#pragma once

#include <cstdint>

// The problems of one load; config_load clears it before reading a file.
struct ConfigLoadTally {
  unsigned problems = 0;
  unsigned warnings = 0;
  // Set by what refuses the whole file: nothing of it is then published.
  bool refused = false;
};
extern ConfigLoadTally config_load_tally;

// A warning: logged at level 0, the daemon runs on the file all the same.
void report_problem(const char* format, ...) __attribute__((format(printf, 1, 2)));
// What makes the load fail: a required key missing, the failure itself.
void report_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
// What makes the load fail and leaves every value in force.
void refuse_file(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool is_blank(char c);
bool is_digit(char c);
// The value's start when line sets key (name in any case, blanks, "=",
// blanks), else nullptr.
const char* value_of(const char* line, const char* key);
// 0 when line sets key, after storing its value read as a number; else 1.
int conf_int(const char* line, int32_t* field, const char* key);
// An optional sign and digits, nothing else.
bool is_decimal(const char* text);
// conf_int, and a value that is not wholly a number, which reads as its
// leading digits (or 0), is reported.
int conf_number(const char* line, int32_t* field, const char* key, unsigned line_number);
// 0 when line sets key; a value that is not wholly a number from low to
// high is reported and leaves fallback.
int conf_ranged(const char* line, unsigned line_number, const char* key, int32_t low, int32_t high,
                int32_t fallback, int32_t* field);
