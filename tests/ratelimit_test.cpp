// The download rate cap: the ratelimit value, the token bucket on a fake
// clock, and whole passes against nginx under a cap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/rate_table.h"
#include "core/stop.h"
#include "mirror/ratelimit.h"
#include "mirror/sync.h"
#include "support/nginx.h"
#include "support/support.h"

using namespace testing_support;

namespace {

constexpr int64_t kKib = 1024;

RateTable table_of(const char* value) {
  RateTable table;
  char why[kRateWhyCapacity] = "";
  EXPECT_TRUE(rate_table_parse(value, &table, why)) << value << ": " << why;
  return table;
}

// The fake clock: a sleep moves it on by itself (one taker), or, with
// driven set, waits until the test's driver has moved it (several takers,
// each with a slot of its own, so that fake time passes only while every
// taker waits).
constexpr int kSlots = 16;
constexpr long long kAwake = -1;
struct FakeClock {
  static inline std::atomic<long long> now{0};
  static inline std::atomic<int32_t> minute{0};
  static inline std::atomic<bool> driven{false};
  static inline std::atomic<int> sleepers{0};
  static inline std::atomic<long long> until[kSlots];
  static inline thread_local int slot = 0;
  // With a boundary set: the minute of the day becomes minute_after once
  // the clock reaches boundary_ms.
  static inline std::atomic<long long> boundary_ms{-1};
  static inline std::atomic<int32_t> minute_after{0};

  static long long now_ms() { return now.load(); }
  static int32_t minute_of_day() {
    long long boundary = boundary_ms.load();
    return boundary >= 0 && now.load() >= boundary ? minute_after.load() : minute.load();
  }
  static void sleep_ms(long long ms) {
    if (!driven.load()) {
      now += ms;
      return;
    }
    long long end = now.load() + ms;
    until[slot].store(end);
    ++sleepers;
    while (now.load() < end) std::this_thread::yield();
    --sleepers;
    until[slot].store(kAwake);
  }
  // The driver: when all of active sleep, the clock jumps to the first
  // of their wake-up times (a sleeper that woke and has not yet said so
  // holds it where it is).
  static void drive(int active) {
    if (sleepers.load() != active) return;
    long long first = LLONG_MAX;
    for (const auto& u : until) {
      long long t = u.load();
      if (t != kAwake && t < first) first = t;
    }
    if (first != LLONG_MAX && first > now.load()) now.store(first);
  }
};
constexpr RateClock kFakeClock = {FakeClock::now_ms, FakeClock::minute_of_day, FakeClock::sleep_ms};

class Bucket : public ::testing::Test {
 protected:
  void SetUp() override { ratelimit_use_clock(&kFakeClock); }
  void TearDown() override {
    ratelimit_configure(RateTable{});
    ratelimit_use_clock(nullptr);
  }
  // One take, with the fake time it waited.
  struct Taken {
    size_t bytes;
    long long waited_ms;
  };
  Taken take(size_t want) {
    Taken t{};
    t.bytes = ratelimit_take(want, &t.waited_ms);
    return t;
  }
};

}  // namespace

TEST(RateTable, ReadsRatesAndTimetables) {
  struct Case {
    const char* value;
    const char* shown;  // as the dump writes it
    // Bytes per second at 00:00, 08:00, 12:00 and 18:30.
    int64_t at[4];
  } cases[] = {
      {"512", "512", {512 * kKib, 512 * kKib, 512 * kKib, 512 * kKib}},
      {"512k", "512", {512 * kKib, 512 * kKib, 512 * kKib, 512 * kKib}},
      {"2M", "2048", {2048 * kKib, 2048 * kKib, 2048 * kKib, 2048 * kKib}},
      {"2m ", "2048", {2048 * kKib, 2048 * kKib, 2048 * kKib, 2048 * kKib}},
      {"0", "", {0, 0, 0, 0}},
      {"off", "", {0, 0, 0, 0}},
      // Before the first step the last one holds, from the day before.
      {"08:00,512 18:00,0", "08:00,512 18:00,0", {0, 512 * kKib, 512 * kKib, 0}},
      {"08:00,512k  12:00,2M\t18:00,off", "08:00,512 12:00,2048 18:00,0",
       {0, 512 * kKib, 2048 * kKib, 0}},
      {"08:00,64", "08:00,64", {64 * kKib, 64 * kKib, 64 * kKib, 64 * kKib}},
      {"00:00,1 23:59,0", "00:00,1 23:59,0", {kKib, kKib, kKib, kKib}},
  };
  const int32_t minutes[4] = {0, 8 * 60, 12 * 60, 18 * 60 + 30};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RateTable table = table_of(c.value);
    char shown[256];
    rate_table_format(table, shown, sizeof shown);
    EXPECT_STREQ(shown, c.shown);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rate_table_bytes_at(table, minutes[i]), c.at[i]) << minutes[i];
  }
}

TEST(RateTable, RefusesWhatIsNoRateOrTimetableAndSaysWhy) {
  struct Case {
    const char* value;
    const char* why;
  } cases[] = {
      {"", "no rate given"},
      {"fast", "not a rate in KiB/s"},
      {"-5", "not a rate in KiB/s"},
      {"1.5M", "not a rate in KiB/s"},
      {"512G", "not a rate in KiB/s"},
      {"2000000000", "not a rate in KiB/s"},
      {"1048577M", "not a rate in KiB/s"},
      {"08:00,fast 18:00,0", "\"fast\" is not a rate in KiB/s"},
      {"08:00, 18:00,0", "\"\" is not a rate in KiB/s"},
      {"18:00,0 08:00,512", "\"08:00,512\" does not come after the step before it"},
      {"08:00,512 08:00,0", "\"08:00,0\" does not come after the step before it"},
      {"24:00,512", "\"24:00\" is not a time of day"},
      {"8:00,512", "\"8:00\" is not a time of day"},
      {"08:60,512", "\"08:60\" is not a time of day"},
      {"08:00,512 18:00", "\"18:00\" is not HH:MM,rate"},
      {"08:00,512,0", "\"512,0\" is not a rate in KiB/s"},
  };
  for (const Case& c : cases) {
    RateTable table = table_of("64");
    char why[kRateWhyCapacity] = "";
    EXPECT_FALSE(rate_table_parse(c.value, &table, why)) << c.value;
    EXPECT_STREQ(why, c.why) << c.value;
    EXPECT_EQ(rate_table_bytes_at(table, 0), 64 * kKib) << "untouched, " << c.value;
  }
  std::string steps;
  for (int hour = 0; hour < 24; ++hour) steps += (hour < 10 ? "0" : "") + std::to_string(hour) + ":00,1 ";
  RateTable table;
  char why[kRateWhyCapacity] = "";
  EXPECT_TRUE(rate_table_parse(steps.c_str(), &table, why)) << why;
  EXPECT_FALSE(rate_table_parse((steps + "23:30,1").c_str(), &table, why));
  EXPECT_STREQ(why, "more than 24 steps");
}

TEST(RateLimitConfig, BadValueIsReportedWithItsLineAtEveryLoadAndLeavesNoCap) {
  TempDir dir;
  use_exe_dir(dir.path());
  log_start(dir.path().c_str());
  write_file(dir / "vestrel.conf", minimal_config(dir.path(), "ratelimit=2M\n"));
  ASSERT_EQ(config_load(), 0);
  EXPECT_EQ(rate_table_bytes_at(config.ratelimit, 0), 2048 * kKib);
  // A bad later line does not leave the earlier value in force either.
  write_file(dir / "vestrel.conf",
             minimal_config(dir.path(), "ratelimit=2M\nratelimit=18:00,0 08:00,512\n"));
  for (int load = 0; load < 2; ++load) ASSERT_EQ(config_load(), 0);
  EXPECT_EQ(config.ratelimit.count, 0u);
  EXPECT_EQ(config_load_warnings(), 1u);
  EXPECT_EQ(count_of(read_file(dir / "vestrel.log"),
                     "config_load(): line 13: ratelimit=18:00,0 08:00,512: \"08:00,512\" does not "
                     "come after the step before it, no cap stays."),
            2);
  write_file(dir / "vestrel.conf", minimal_config(dir.path()));
  ASSERT_EQ(config_load(), 0);
  EXPECT_EQ(config.ratelimit.count, 0u) << "absent: no cap";
}

TEST(RateLimitConfig, CheckConfigNamesTheLine) {
  TempDir dir;
  write_file(dir / "vestrel.conf", minimal_config(dir.path(), "ratelimit=08:00,fast 18:00,0\n"));
  Daemon check(dir.path(), "", {"--check-config"});
  EXPECT_EQ(check.wait(20), 0);
  std::string output = read_file(dir / "stdio.txt");
  EXPECT_NE(output.find("config_load(): line 12: ratelimit=08:00,fast 18:00,0: \"fast\" is not a "
                        "rate in KiB/s, no cap stays.\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(": configuration usable, 1 warning(s)"), std::string::npos) << output;
}

TEST_F(Bucket, RefillsFromTheClockAndHoldsOneSecondsWorth) {
  FakeClock::now = 0;
  ratelimit_configure(table_of("64"));
  EXPECT_EQ(ratelimit_rate(), 64 * kKib);
  // It starts empty: a take waits for a grain, a quarter of a second's
  // worth, and gets what has come in by then.
  for (int i = 0; i < 2; ++i) {
    Taken first = take(1 << 20);
    EXPECT_EQ(first.bytes, size_t{16 * kKib});
    EXPECT_EQ(first.waited_ms, 250);
  }
  // A smaller want waits only for itself.
  Taken small = take(640);
  EXPECT_EQ(small.bytes, 640u);
  EXPECT_EQ(small.waited_ms, 10);
  // Ten idle seconds fill it to one second's worth, not ten.
  FakeClock::now += 10000;
  EXPECT_EQ(take(1 << 20).bytes, size_t{64 * kKib});
  // A new pass starts empty, however long the daemon was idle.
  FakeClock::now += 10000;
  ratelimit_configure(table_of("64"));
  EXPECT_EQ(take(1 << 20).waited_ms, 250);
  // What a receive did not use goes back for the next.
  ratelimit_give_back(5000);
  Taken back = take(5000);
  EXPECT_EQ(back.bytes, 5000u);
  EXPECT_EQ(back.waited_ms, 0);
  // No cap: everything at once, whatever the bucket held.
  ratelimit_configure(table_of("0"));
  EXPECT_EQ(take(1 << 20).bytes, size_t{1 << 20});
}

TEST_F(Bucket, ConcurrentTakersShareOneRate) {
  FakeClock::now = 0;
  FakeClock::driven = true;
  ratelimit_configure(table_of("64"));
  constexpr int kTakers = 8;
  constexpr int64_t kEach = 48 * kKib;
  std::atomic<int> done{0};
  std::vector<std::thread> takers;
  int64_t got[kTakers] = {};
  for (auto& u : FakeClock::until) u.store(kAwake);
  for (int i = 0; i < kTakers; ++i) {
    takers.emplace_back([&, i] {
      FakeClock::slot = i;
      while (got[i] < kEach) {
        long long waited = 0;
        got[i] += static_cast<int64_t>(ratelimit_take(static_cast<size_t>(kEach - got[i]), &waited));
      }
      ++done;
    });
  }
  // Fake time moves only while every taker that is left waits.
  while (done.load() < kTakers) {
    FakeClock::drive(kTakers - done.load());
    std::this_thread::yield();
  }
  for (std::thread& t : takers) t.join();
  FakeClock::driven = false;
  // 384 KiB at 64 KiB/s from an empty bucket: 6 s, less than a grain more.
  long long elapsed = FakeClock::now.load();
  EXPECT_GE(elapsed, 6000);
  EXPECT_LE(elapsed, 6000 + 250);
}

TEST_F(Bucket, TimetableBoundaryReachesRunningTakesWithinASecond) {
  struct Case {
    const char* table;
    int64_t after;  // bytes per second from 00:01
  } cases[] = {{"00:00,16 00:01,0", 0}, {"00:00,1M 00:01,16", 16 * kKib}, {"00:00,16 00:01,1M", 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    FakeClock::now = 0;
    FakeClock::minute = 0;
    FakeClock::boundary_ms = 700;
    FakeClock::minute_after = 1;
    ratelimit_configure(RateTable{});
    ratelimit_configure(table_of(c.table));
    // A download keeps taking 64 KiB at a time; the clock's minute turns
    // at 0.7 s.
    long long reached = -1;
    int64_t since = 0;  // bytes taken once the new rate was in force
    while (FakeClock::now.load() < 5000) {
      size_t bytes = take(64 * kKib).bytes;
      if (reached >= 0) {
        since += static_cast<int64_t>(bytes);
      } else if (ratelimit_rate() == c.after) {
        reached = FakeClock::now.load();
      }
      if (c.after == 0 && reached >= 0) break;
      if (bytes == 64 * kKib) FakeClock::now += 1;  // a receive takes time too
    }
    ASSERT_GE(reached, 700);
    EXPECT_LE(reached, 700 + kRateTableLookMs + kRateWaitSliceMs);
    if (c.after > 0) {
      double seconds = static_cast<double>(FakeClock::now.load() - reached) / 1000;
      EXPECT_LE(since, c.after + static_cast<int64_t>(c.after * seconds) + 64 * kKib);
      EXPECT_GE(since, static_cast<int64_t>(c.after * seconds) - 64 * kKib);
    } else {
      EXPECT_EQ(take(1 << 20).bytes, size_t{1 << 20}) << "no cap at once";
    }
  }
  FakeClock::boundary_ms = -1;
}

TEST_F(Bucket, StopRequestEndsATakeAtOnce) {
  FakeClock::now = 0;
  ratelimit_configure(table_of("1"));
  take(1 << 20);
  long long before = FakeClock::now.load();
  stop_state.store(kStopRequested);
  Taken stopped = take(1 << 20);
  stop_state.store(kRunning);
  EXPECT_EQ(stopped.bytes, 0u);
  EXPECT_EQ(FakeClock::now.load(), before);
}

namespace {

// Whole passes of one channel against nginx, the cap read from the file.
class CappedPass : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir(upstream_);
    nginx_ = std::make_unique<Nginx>(dir_ / "nginx", upstream_);
    ASSERT_TRUE(nginx_->started());
    use_exe_dir(dir_.path());
    log_start(dir_.path().c_str());
  }
  void configure(const std::string& extra) {
    write_file(dir_ / "vestrel.conf",
               minimal_config(dir_.path(), "startup_server=" + nginx_->url() + "\n" + extra));
    ASSERT_EQ(config_load(), 0);
  }
  // A channel of count files of size bytes each; the bytes its pass
  // downloads, the index included.
  int64_t serve_channel(const std::string& channel, int count, size_t size) {
    make_dir(upstream_ + "/" + channel);
    std::string index;
    for (int i = 0; i < count; ++i) {
      std::string name = "f" + std::to_string(i) + ".bin";
      index += "[F" + std::to_string(i) + "]\r\nfile=" + name + "\r\nsize=" + std::to_string(size) + "\r\n";
      write_file(upstream_ + "/" + channel + "/" + name, std::string(size, static_cast<char>('a' + i % 26)));
    }
    write_file(upstream_ + "/" + channel + "/update.ver", index);
    return static_cast<int64_t>(index.size() + count * size);
  }
  double timed_pass(const std::string& channel) {
    auto start = std::chrono::steady_clock::now();
    sync_channel(channel.c_str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  TempDir dir_;
  std::string upstream_ = dir_ / "upstream";
  std::unique_ptr<Nginx> nginx_;
};

}  // namespace

// Only a lower bound: a loaded machine makes a pass slower, never faster.
// The rate achieved is measured in the benchmark.
TEST_F(CappedPass, AllSlotsTogetherKeepToTheCapSmallFilesAndLarge) {
  struct Case {
    const char* channel;
    int count;
    size_t size;
    int64_t kib_per_s;
  } cases[] = {{"small", 60, 8 * 1024, 128}, {"large", 2, 1 << 20, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    configure("updates=" + std::string(c.channel) + "\nconnections=16\nratelimit=" +
              std::to_string(c.kib_per_s) + "\n");
    int64_t bytes = serve_channel(c.channel, c.count, c.size);
    double seconds = timed_pass(c.channel);
    for (int i = 0; i < c.count; ++i)
      EXPECT_EQ(file_size(dir_ / ("mirror/" + std::string(c.channel) + "/f" + std::to_string(i) + ".bin")),
                static_cast<long>(c.size));
    double rate = static_cast<double>(c.kib_per_s * kKib);
    double burst = rate * kRateBurstMs / 1000;
    EXPECT_GE(seconds, (static_cast<double>(bytes) - burst) / rate)
        << bytes << " bytes in " << seconds << " s";
  }
}

TEST_F(CappedPass, StopRequestEndsAPassThatWaitsForTheCap) {
  configure("updates=slow\nratelimit=1\n");
  serve_channel("slow", 1, 1 << 20);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop_state.store(kStopRequested);
  });
  double seconds = timed_pass("slow");
  stopper.join();
  stop_state.store(kRunning);
  // 1 MiB at 1 KiB/s would hold the pass for 17 minutes.
  EXPECT_LT(seconds, 1.5 + 5) << "ended by the stop";
  EXPECT_FALSE(file_exists(dir_ / "mirror/slow/f0.bin"));
}
