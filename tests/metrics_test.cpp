// The metrics module in-process: channel names as label values, the next
// scheduled time, and when the busy-minute writer rewrites the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "support/prom.h"
#include "support/support.h"

using namespace testing_support;

namespace {

std::string label_of(const std::string& name, size_t capacity = kLabelCapacity) {
  char out[kLabelCapacity];
  metrics_label_value(name.c_str(), out, capacity);
  return out;
}

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(MetricsLabel, EscapesWhatTheFormatRequiresAndReplacesBytesThatAreNotUtf8) {
  struct Case {
    std::string name;
    std::string label;
  } cases[] = {
      {"daily", "daily"},
      {"", ""},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"two\nlines", "two\\nlines"},
      {"tab\tcr\r", "tab\tcr\r"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", kReplacement},
      {"\xC3", kReplacement},                                        // sequence cut by the end
      {"\xE2\x82x", kReplacement + kReplacement + "x"},              // cut by another character
      {"\xC0\x80", kReplacement + kReplacement},                     // overlong NUL
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate
      {"\xF4\x90\x80\x80",
       kReplacement + kReplacement + kReplacement + kReplacement},  // > U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(label_of(c.name), c.label) << "name: " << c.name;
}

TEST(MetricsLabel, TheLongestNameFitsAndACutNeverSplitsAnEscape) {
  std::string worst(126, '\xFF');
  std::string expected;
  for (int i = 0; i < 126; ++i) expected += kReplacement;
  EXPECT_EQ(label_of(worst), expected);
  EXPECT_EQ(label_of(std::string(126, '"')), [] {
    std::string s;
    for (int i = 0; i < 126; ++i) s += "\\\"";
    return s;
  }());
  EXPECT_EQ(label_of("a\"b", 3), "a");
  EXPECT_EQ(label_of("a\xFF", 4), "a");
}

// Applies lines as a reload would: the file is read whatever it lacks.
void load_lines(const TempDir& dir, const std::string& lines) {
  use_exe_dir(dir.path());
  write_file(dir / "vestrel.conf", lines + "\n");
  config_load();
}

time_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

TEST(MetricsNextUpdate, IsTheNextScheduledMinuteAfterNow) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    std::string updateat;
    time_t now;
    time_t next;
  } cases[] = {
      {"06:00,18:30", utc(2026, 12, 16, 5, 59, 59), utc(2026, 12, 16, 6, 0)},
      // The minute under way has had its pass, or is having it.
      {"06:00,18:30", utc(2026, 12, 16, 6, 0, 0), utc(2026, 12, 16, 18, 30)},
      {"18:30,06:00", utc(2026, 12, 16, 7, 0), utc(2026, 12, 16, 18, 30)},
      {"06:00,18:30", utc(2026, 12, 16, 20, 0), utc(2026, 12, 17, 6, 0)},
      {"00:00", utc(2026, 12, 31, 23, 59, 30), utc(2027, 1, 1, 0, 0)},
      // Times the clock never shows are never due.
      {"25:70,07:15", utc(2026, 12, 16, 7, 0), utc(2026, 12, 16, 7, 15)},
      {"25:70", utc(2026, 12, 16, 7, 0), 0},
      {"", utc(2026, 12, 16, 7, 0), 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    clear_update_times();
    load_lines(dir, "updateat=" + c.updateat);
    EXPECT_EQ(metrics_next_update(c.now), c.next) << "updateat=" << c.updateat << " now=" << c.now;
  }
}

// The file is rewritten a minute after the last attempt, only when the
// LAN server was busy meanwhile, or when that attempt failed: then it is
// tried again each minute, and the failure logged only once.
TEST(MetricsTick, RewritesOnlyWhenBusyAndRetriesAFailedWriteLoggingItOnce) {
  TempDir dir;
  use_exe_dir(dir.path());
  log_start(dir.path().c_str());
  metrics_start(dir.path().c_str());
  std::string file = dir / "vestrel.prom";
  const std::string served = "vestrel_lan_requests_total{result=\"served\"}";

  // metrics_write reads the clock itself, somewhere between before and
  // after: the checks hold wherever in between it fell.
  long long before = monotonic_ms();
  ASSERT_TRUE(metrics_write());
  long long after = monotonic_ms();
  EXPECT_EQ(metric_value(read_file(file), served), 0);
  std::remove(file.c_str());
  metrics_tick_at(after + kMetricsBusyIntervalMs);
  EXPECT_FALSE(file_exists(file)) << "rewritten while the LAN server was idle";

  metrics_request_served();
  metrics_tick_at(before + kMetricsBusyIntervalMs - 1);
  EXPECT_FALSE(file_exists(file)) << "rewritten within the minute";
  metrics_tick_at(after + kMetricsBusyIntervalMs);
  EXPECT_EQ(metric_value(read_file(file), served), 1);
  EXPECT_EQ(metrics_problems(read_file(file), dir.path()), "");

  // A directory in the file's place makes every rename fail. A failure at
  // the end of a pass, with the LAN server idle, is tried again a minute
  // later all the same, and logged once.
  std::remove(file.c_str());
  make_dir(file + "/blocked");
  EXPECT_FALSE(metrics_write());
  long long retried_at = monotonic_ms() + kMetricsBusyIntervalMs;
  metrics_tick_at(retried_at);
  EXPECT_FALSE(file_exists(dir / "vestrel.prom.tmp"));
  std::string log = read_file(dir / "vestrel.log");
  EXPECT_EQ(count_of(log, "metrics_write(): failed to write " + file + " ("), 1) << log;

  std::remove((file + "/blocked").c_str());
  std::remove(file.c_str());
  metrics_tick_at(retried_at + kMetricsBusyIntervalMs - 1);
  EXPECT_FALSE(file_exists(file)) << "the retry did not count as an attempt";
  metrics_tick_at(retried_at + kMetricsBusyIntervalMs);
  EXPECT_EQ(metric_value(read_file(file), served), 1);
}

// The file shows the channels of the updates list in force. A list can
// name as many channels as the table holds, so when a reload brings new
// ones the entries of channels no longer listed are taken for them.
TEST(MetricsChannels, TheFileShowsTheChannelsOfTheListInForce) {
  TempDir dir;
  use_exe_dir(dir.path());
  metrics_start(dir.path().c_str());
  // Two-character names: 503 characters, what a 511-character line
  // leaves after "updates=".
  const int kPerList = 168;
  auto list = [&](char first) {
    std::string names;
    for (int i = 0; i < kPerList; ++i) {
      names += (i > 0 ? "," : "") + std::string{static_cast<char>(first + i / 26),
                                                static_cast<char>('a' + i % 26)};
    }
    return names;
  };
  for (char first : {'A', 'a'}) {
    std::string updates = list(first);
    ASSERT_LE(updates.size(), 503u);
    load_lines(dir, "updates=" + updates);
    for (size_t at = 0; at < updates.size(); at += 3) {
      metrics_pass_started(updates.substr(at, 2).c_str());
      metrics_pass_ended();
    }
  }
  std::string text = read_file(dir / "vestrel.prom");
  EXPECT_EQ(metrics_problems(text, dir.path()), "");
  EXPECT_EQ(count_of(text, "\nvestrel_channel_pass_complete{"), kPerList);
  EXPECT_EQ(count_of(text, "\nvestrel_channel_pass_complete{channel=\"a"), 26);
  EXPECT_EQ(count_of(text, "{channel=\"A"), 0) << "a channel no longer listed";
}

}  // namespace
