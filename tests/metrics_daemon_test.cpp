// The real daemon's metrics file, vestrel.prom, against the scripted
// upstream and raw LAN clients: the figures of complete, failed and
// stopped passes, the LAN counters, and a file that is always whole while
// the daemon keeps replacing it. Every file read is checked by promtool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/lan.h"
#include "support/prom.h"
#include "support/served_dir.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

constexpr char kWaiting[] = "Waiting for update time..";
constexpr char kSessionEnded[] = "minihttp_session(): ended.";
// The last series of the file: a read that ends with it read a whole file.
constexpr char kLastSeries[] = "vestrel_lan_sessions_open ";

std::string channel_series(const std::string& name, const std::string& channel,
                           const std::string& result = "") {
  std::string labels = "channel=\"" + channel + "\"";
  if (!result.empty()) labels += ",result=\"" + result + "\"";
  return name + "{" + labels + "}";
}

// The figures of one channel's last pass, as the file shows them.
struct Pass {
  double complete, fetched, failed, up_to_date, bytes, started, ended, last_complete;
};

Pass pass_of(const std::string& text, const std::string& channel) {
  auto value = [&](const std::string& name, const std::string& result = "") {
    return metric_value(text, channel_series(name, channel, result));
  };
  return {value("vestrel_channel_pass_complete"),
          value("vestrel_channel_pass_files", "fetched"),
          value("vestrel_channel_pass_files", "failed"),
          value("vestrel_channel_pass_files", "up_to_date"),
          value("vestrel_channel_pass_downloaded_bytes"),
          value("vestrel_channel_pass_start_timestamp_seconds"),
          value("vestrel_channel_pass_end_timestamp_seconds"),
          value("vestrel_channel_last_complete_pass_timestamp_seconds")};
}

double lan(const std::string& text, const std::string& name, const std::string& result = "") {
  return metric_value(text, result.empty() ? name : name + "{result=\"" + result + "\"}");
}

class MetricsDaemon : public ServedDir {
 protected:
  // Starts the daemon with these lines added to a complete vestrel.conf.
  void start(const std::string& extra) {
    configure(extra);
    daemon_ = std::make_unique<Daemon>(dir_.path());
  }

  // The file, after checking that it reads as the format requires.
  std::string metrics() {
    std::string text = read_file(dir_ / "vestrel.prom");
    EXPECT_EQ(metrics_problems(text, dir_.path()), "") << text;
    return text;
  }

  std::unique_ptr<Daemon> daemon_;
};

// One cycle over three channels: one complete, one with a download that
// fails, one whose odd name must be escaped and whose index is missing.
// Then LAN requests while the daemon waits for its schedule, which only
// the write at the stop can show.
TEST_F(MetricsDaemon, PassFiguresThenLanCountersWrittenAtTheStop) {
  const std::string daily = "[A]\r\nfile=a.bin\r\nsize=5\r\n[B]\r\nfile=b.bin\r\nsize=3\r\n";
  serve("daily/update.ver", daily);
  serve("daily/a.bin", "aaaaa");
  serve("daily/b.bin", "bbb");
  make_dir(dir_ / "mirror/daily");
  write_file(dir_ / "mirror/daily/update.ver", daily);
  write_file(dir_ / "mirror/daily/b.bin", "bbb");  // up to date; a.bin is missing
  const std::string broken = "[OK]\nfile=ok.bin\nsize=2\n[GONE]\nfile=gone.bin\nsize=4\n";
  serve("broken/update.ver", broken);
  serve("broken/ok.bin", "ok");

  time_t before = time(nullptr);
  const std::string soon = distant_update_time(6), late = distant_update_time(18);
  start(
      "updates=daily,broken,we\"ird\\\xFF\nupdateat=" + soon + "," + late + "\nuser=mirror-user\n"
      "password=pa55-word\nallowedsubnet=127.0.0.1/255.255.255.255\n");
  ASSERT_TRUE(daemon_->wait_for_log(kWaiting)) << daemon_->log();
  time_t after = time(nullptr);
  std::string text = metrics();

  Pass d = pass_of(text, "daily");
  EXPECT_EQ(d.complete, 1);
  EXPECT_EQ(d.fetched, 1);
  EXPECT_EQ(d.failed, 0);
  EXPECT_EQ(d.up_to_date, 1);
  EXPECT_EQ(d.bytes, static_cast<double>(daily.size() + 5));
  EXPECT_LE(before, d.started);
  EXPECT_LE(d.started, d.ended);
  EXPECT_LE(d.ended, after);
  EXPECT_EQ(d.last_complete, d.ended);

  Pass b = pass_of(text, "broken");
  EXPECT_EQ(b.complete, 0);
  EXPECT_EQ(b.fetched, 1);
  EXPECT_EQ(b.failed, 1);
  EXPECT_EQ(b.bytes, static_cast<double>(broken.size() + 2));
  EXPECT_EQ(b.last_complete, 0) << "no complete pass since the start";

  Pass odd = pass_of(text, "we\\\"ird\\\\\xEF\xBF\xBD");
  EXPECT_EQ(odd.complete, 0) << "index missing upstream";
  EXPECT_EQ(odd.fetched + odd.failed + odd.up_to_date + odd.bytes, 0);

  EXPECT_NE(text.find("\nvestrel_build_info{version=\""), std::string::npos);
  double started = metric_value(text, "vestrel_start_time_seconds");
  EXPECT_LE(before, started);
  EXPECT_LE(started, d.started);
  time_t next = static_cast<time_t>(metric_value(text, "vestrel_next_update_timestamp_seconds"));
  struct tm local;
  localtime_r(&next, &local);
  EXPECT_TRUE(next > after && next <= after + 24 * 3600) << next;
  char slot[8];
  snprintf(slot, sizeof slot, "%02d:%02d", local.tm_hour, local.tm_min);
  EXPECT_EQ(slot, soon) << "the nearer of " << soon << " and " << late;
  EXPECT_EQ(local.tm_sec, 0);
  for (const std::string secret : {"mirror-user", "pa55-word"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  const std::string request = "GET /daily/a.bin HTTP/1.0\r\n\r\n";
  const std::string response = minihttp_response("aaaaa");
  EXPECT_EQ(http_exchange(port_, request), response);
  EXPECT_EQ(http_exchange(port_, request), response);
  EXPECT_EQ(http_exchange(port_, "GET /daily/secret-path.bin HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(http_exchange(port_, request, "127.0.0.2"), "");
  ASSERT_TRUE(daemon_->wait_for_log(kSessionEnded, 20, 3));
  ASSERT_TRUE(daemon_->wait_for_log("minihttp(): 127.0.0.2 dropped."));
  EXPECT_EQ(read_file(dir_ / "vestrel.prom"), text) << "rewritten within the minute";
  EXPECT_EQ(daemon_->stop(), 0);

  std::string stopped = metrics();
  EXPECT_EQ(lan(stopped, "vestrel_lan_connections_total", "admitted"), 3);
  EXPECT_EQ(lan(stopped, "vestrel_lan_connections_total", "refused"), 1);
  EXPECT_EQ(lan(stopped, "vestrel_lan_requests_total", "served"), 2);
  EXPECT_EQ(lan(stopped, "vestrel_lan_requests_total", "not_found"), 1);
  EXPECT_EQ(lan(stopped, "vestrel_lan_sent_bytes_total"), static_cast<double>(2 * response.size()));
  EXPECT_EQ(lan(stopped, "vestrel_lan_sessions_open"), 0);
  EXPECT_EQ(pass_of(stopped, "daily").last_complete, d.last_complete);
  EXPECT_EQ(stopped.find("secret-path"), std::string::npos) << "request text in the file";
}

// A stop during a download ends that download (a failure) and the walk:
// the pass installed its index, but it is not complete.
TEST_F(MetricsDaemon, APassCutShortByAStopIsNotComplete) {
  serve("slow/update.ver", "[S1]\nfile=s1.bin\nsize=2\n[S2]\nfile=s2.bin\nsize=2\n");
  serve("slow/s2.bin", "s2");
  upstream_.on("/slow/s1.bin", Reply::ok_after(2, "s1"));
  // One download at a time, so that s2.bin is not fetched beside s1.bin.
  start("updates=slow\nconnections=1\n");
  ASSERT_TRUE(wait_until(20, [&] {
    for (const std::string& r : upstream_.requests()) {
      if (request_path(r) == "/slow/s1.bin") return true;
    }
    return false;
  }));
  EXPECT_EQ(daemon_->stop(), 0);

  Pass s = pass_of(metrics(), "slow");
  EXPECT_EQ(s.fetched, 0);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.complete, 0);
  EXPECT_EQ(s.last_complete, 0);
  EXPECT_TRUE(file_exists(dir_ / "mirror/slow/update.ver")) << "the index is still installed";
}

// 100 channels whose indexes are missing: 100 rewrites in a second or so,
// with LAN clients served and refused meanwhile. Every read
// finds a whole file, and the LAN counters add up to what the clients saw.
TEST_F(MetricsDaemon, AlwaysWholeWhileRewrittenUnderLoad) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string updates;
  Reply missing = Reply::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  const int kChannels = 100;
  for (int i = 0; i < kChannels; ++i) {
    std::string name = {letters[static_cast<size_t>(i) / letters.size()],
                        letters[static_cast<size_t>(i) % letters.size()]};
    updates += (i > 0 ? "," : "") + name;
    upstream_.on("/" + name + "/update.ver", missing);
  }
  make_dir(dir_ / "mirror/lan");
  write_file(dir_ / "mirror/lan/file.bin", std::string(10000, 'x'));
  start("updates=" + updates + "\nloglevel=0\nallowedsubnet=127.0.0.1/255.255.255.255\n");
  ASSERT_TRUE(wait_until(20, [&] { return file_exists(dir_ / "vestrel.prom"); }));

  std::atomic<bool> done{false};
  std::atomic<int> served{0}, refused{0};
  // Each client counts the exchanges that reached the server: a refused
  // one ends without a byte, a served one brings the file. A connection
  // the loaded loopback could not make is not counted.
  const std::string request = "GET /lan/file.bin HTTP/1.0\r\n\r\n";
  const std::string response = minihttp_response(read_file(dir_ / "mirror/lan/file.bin"));
  auto client = [&](const std::string& source, const std::string& expected,
                    std::atomic<int>* count) {
    while (!done.load()) {
      if (http_exchange(port_, request, source) == expected) count->fetch_add(1);
    }
  };
  std::thread near(client, "127.0.0.1", response, &served);
  std::thread far(client, "127.0.0.3", "", &refused);

  std::set<std::string> snapshots;
  int reads = 0;
  std::vector<std::string> broken;
  // The log grows with every LAN connection: look at it now and then.
  while ((reads % 100 != 0 || count_of(daemon_->log(), kWaiting) == 0) && reads < 1000000) {
    std::string text = read_file(dir_ / "vestrel.prom");
    ++reads;
    size_t last = text.rfind('\n', text.size() - 2);
    bool whole = text.rfind("# HELP vestrel_build_info ", 0) == 0 && text.back() == '\n' &&
                 last != std::string::npos &&
                 text.compare(last + 1, strlen(kLastSeries), kLastSeries) == 0;
    if (!whole) broken.push_back(text);
    snapshots.insert(text);
    // Leave the daemon some of the two cores.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  done.store(true);
  near.join();
  far.join();

  EXPECT_TRUE(broken.empty()) << broken.size() << " of " << reads << " reads were cut, e.g. "
                              << "one ending: "
                              << broken[0].substr(broken[0].size() -
                                                  std::min<size_t>(broken[0].size(), 200));
  EXPECT_GT(snapshots.size(), 20u) << "the file was hardly rewritten while it was read";
  int checked = 0;
  for (const std::string& text : snapshots) {
    if (checked++ % 20 == 0) {
      EXPECT_EQ(metrics_problems(text, dir_.path()), "");
    }
  }

  // Every exchange the clients counted is counted by the daemon before its
  // client sees the end; the stop writes the final counts.
  EXPECT_EQ(daemon_->stop(), 0);
  std::string final_text = metrics();
  EXPECT_EQ(count_of(final_text, "\nvestrel_channel_pass_complete{"), kChannels);
  EXPECT_EQ(lan(final_text, "vestrel_lan_requests_total", "served"), served.load());
  EXPECT_EQ(lan(final_text, "vestrel_lan_connections_total", "refused"), refused.load());
}

}  // namespace

// A daemon that restarts daily and never completes a pass must not look
// freshly started to an alert: the last complete pass and the first pass
// on record outlive a restart, kept in statepath beside vestrel.prom.
TEST_F(MetricsDaemon, LastCompletePassOutlivesARestart) {
  serve("daily/update.ver", "[A]\r\nfile=a.bin\r\nsize=1\r\n");
  serve("daily/a.bin", "a");
  make_dir(dir_ / "state");
  const std::string conf = "updates=daily\nstatepath=state\n";  // relative: beside the executable
  auto run_once = [&] {
    unlink((dir_ / "vestrel.log").c_str());  // one log per start
    start(conf);
    EXPECT_TRUE(daemon_->wait_for_log(kWaiting)) << daemon_->log();
    EXPECT_EQ(daemon_->stop(), 0);
    std::string text = read_file(dir_ / "state/vestrel.prom");
    EXPECT_EQ(metrics_problems(text, dir_.path()), "") << text;
    return text;
  };
  const std::string first_pass_series =
      channel_series("vestrel_channel_first_pass_timestamp_seconds", "daily");

  std::string first = run_once();
  Pass complete = pass_of(first, "daily");
  ASSERT_EQ(complete.complete, 1) << first;
  EXPECT_EQ(complete.last_complete, complete.ended);
  EXPECT_EQ(metric_value(first, first_pass_series), complete.started);
  EXPECT_FALSE(file_exists(dir_ / "vestrel.prom"));
  EXPECT_TRUE(file_exists(dir_ / "state/vestrel.pass"));

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // later stamps
  upstream_.on("/daily/update.ver", Reply::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  std::string second = run_once();
  Pass failed = pass_of(second, "daily");
  EXPECT_EQ(failed.complete, 0);
  EXPECT_GT(failed.started, complete.ended);
  EXPECT_EQ(failed.last_complete, complete.ended) << second;
  EXPECT_EQ(metric_value(second, first_pass_series), complete.started);
  EXPECT_GT(metric_value(second, "vestrel_start_time_seconds"), complete.ended);

  // A record that is not the daemon's own is no record.
  write_file(dir_ / "state/vestrel.pass", "something else\n12 12 daily\n");
  std::string third = run_once();
  EXPECT_EQ(pass_of(third, "daily").last_complete, 0);
  EXPECT_EQ(metric_value(third, first_pass_series), pass_of(third, "daily").started);
}

// The series kept across restarts are in the file from the start of a
// run, not only once the channel's first pass of the run ends: a restarted
// daemon whose pass hangs on an upstream that trickles, or is killed in it,
// still shows how far behind each channel is. A new channel goes on record
// as its first pass starts, so a kill in that pass does not lose it.
TEST_F(MetricsDaemon, KeptSeriesShowFromTheStartOfARun) {
  serve("daily/update.ver", "[A]\r\nfile=a.bin\r\nsize=1\r\n");
  serve("daily/a.bin", "a");
  serve("weekly/update.ver", "[W]\r\nfile=w.bin\r\nsize=1\r\n");
  serve("weekly/w.bin", "w");
  serve("fresh/update.ver", "[S]\r\nfile=slow.bin\r\nsize=100\r\n");
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  Reply trickle = Reply::raw(header + std::string(100, 's'));
  trickle.trickle_from = header.size();
  trickle.trickle_s = 0.5;  // well within httptimeout, 50 s for the body
  upstream_.on("/fresh/slow.bin", trickle);
  auto requested = [&](const std::string& path, int times) {
    return wait_until(20, [&] {
      int n = 0;
      for (const std::string& r : upstream_.requests()) n += request_path(r) == path ? 1 : 0;
      return n >= times;
    });
  };
  auto kept = [](const std::string& text, const std::string& channel) {
    return std::make_pair(
        metric_value(text, channel_series("vestrel_channel_last_complete_pass_timestamp_seconds",
                                          channel)),
        metric_value(text, channel_series("vestrel_channel_first_pass_timestamp_seconds", channel)));
  };

  start("updates=daily,weekly\n");
  ASSERT_TRUE(daemon_->wait_for_log(kWaiting)) << daemon_->log();
  EXPECT_EQ(daemon_->stop(), 0);
  Pass daily = pass_of(metrics(), "daily");
  ASSERT_EQ(daily.complete, 1);

  // weekly is taken out, fresh comes first and hangs: daily has no pass in
  // this run.
  time_t before = time(nullptr);
  start("updates=fresh,daily\n");
  ASSERT_TRUE(requested("/fresh/slow.bin", 1));
  std::string hanging = metrics();
  EXPECT_EQ(kept(hanging, "daily"), std::make_pair(daily.ended, daily.started)) << hanging;
  EXPECT_TRUE(std::isnan(pass_of(hanging, "daily").complete)) << "no pass of daily in this run";
  auto fresh = kept(hanging, "fresh");
  EXPECT_EQ(fresh.first, 0) << hanging;
  EXPECT_LE(before, fresh.second);
  EXPECT_LE(fresh.second, time(nullptr));
  EXPECT_TRUE(std::isnan(pass_of(hanging, "fresh").complete)) << "its pass has not ended";
  EXPECT_EQ(hanging.find("channel=\"weekly\""), std::string::npos) << "no longer listed";

  daemon_.reset();  // SIGKILL in the hanging pass
  start("updates=fresh,daily\n");
  ASSERT_TRUE(requested("/fresh/slow.bin", 2));
  std::string after_kill = metrics();
  EXPECT_EQ(kept(after_kill, "fresh"), fresh) << after_kill;
  EXPECT_EQ(kept(after_kill, "daily"), std::make_pair(daily.ended, daily.started));
  EXPECT_EQ(daemon_->stop(), 0);
}

namespace {

// A pass whose index and one file each answer 503 before they come: the
// real daemon tries both again (Retry-After: 0 keeps the test short), the
// pass completes, and the file counts the two retries.
TEST_F(MetricsDaemon, RetriesOfAPassAreCounted) {
  const std::string daily = "[A]\r\nfile=a.bin\r\nsize=5\r\n";
  Reply busy = Reply::raw("HTTP/1.1 503 Busy\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n");
  upstream_.on_each("/daily/update.ver", {busy, Reply::ok(daily)});
  upstream_.on_each("/daily/a.bin", {busy, Reply::ok("aaaaa")});
  start("updates=daily\nretries=2\n");
  ASSERT_TRUE(daemon_->wait_for_log(kWaiting)) << daemon_->log();
  std::string text = metrics();
  EXPECT_EQ(pass_of(text, "daily").complete, 1) << daemon_->log();
  EXPECT_EQ(metric_value(text, channel_series("vestrel_channel_pass_retries", "daily")), 2) << text;
  EXPECT_EQ(count_of(daemon_->log(), ": retry 1 of 2 in 0 s."), 2) << daemon_->log();
}

}  // namespace
