// vestrel --status: a check in the monitoring plugins' form, from the
// status record alone (status_record.h): it needs no upstream and changes
// nothing. The first line is "VESTREL OK - 2 channels current | perfdata"
// (WARNING, CRITICAL or UNKNOWN in place of OK); one line per channel
// follows.
#pragma once

// The plugins' exit statuses.
constexpr int kStatusOk = 0;
constexpr int kStatusWarning = 1;
constexpr int kStatusCritical = 2;
constexpr int kStatusUnknown = 3;

struct StatusOptions {
  const char* statepath = nullptr;  // --statepath; else the configuration's
  const char* warning = nullptr;    // --warning HOURS; else from updateat
  const char* critical = nullptr;   // --critical HOURS; else twice the warning
};

// Prints the check and gives its exit status. exe_path is set; the
// configuration is read, quietly, only to find the state directory.
int run_status(const StatusOptions& options);

// The default warning age in seconds for a schedule of count slots given
// as minutes of the day: the longest gap between two scheduled passes
// (a day for one slot or none), plus an hour.
long long status_default_warning(const int* minutes, int count);
