// The real vestrel binary: start-up, the configuration dump, the first
// pass's channel walk, the schedule, and every way it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/rar_fixtures.h"
#include "support/support.h"
#include "support/upstream.h"

using testing_support::Daemon;
using testing_support::Reply;
using testing_support::Upstream;
using testing_support::make_dir;
using testing_support::TempDir;
using testing_support::count_of;
using testing_support::distant_update_time;
using testing_support::file_exists;
using testing_support::minimal_config;
using testing_support::read_file;
using testing_support::split_lines;
using testing_support::write_file;

namespace {

const char kStarted[] = "========= vestrel started as Service =========";
const char kEnded[] = "========= vestrel ended =========";
const char kWaiting[] = "Waiting for update time..";

// The messages of the log, time stamps checked and taken off. The LAN
// server's lines run on their own thread and are left out.
std::vector<std::string> messages(const std::string& log) {
  static const std::regex stamped(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d (.*))");
  std::vector<std::string> out;
  for (const std::string& line : split_lines(log)) {
    std::smatch m;
    std::string message = std::regex_match(line, m, stamped) ? m[1].str() : "<unstamped: " + line + ">";
    if (message.rfind("minihttp", 0) != 0) out.push_back(message);
  }
  return out;
}

// Now, or once the next minute has begun when this one ends within five
// seconds: the next minute must not arrive mid-start-up.
time_t now_clear_of_a_minute_end() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (local.tm_sec > 55) {
    std::this_thread::sleep_for(std::chrono::seconds(61 - local.tm_sec));
    now = time(nullptr);
  }
  return now;
}

// The channel names of the frame lines, in order.
std::vector<std::string> walked_channels(const std::string& log) {
  static const std::regex started(R"re(------- "(.*)" update started -------)re");
  static const std::regex ended(R"re(------- "(.*)" update ended  -------)re");
  std::vector<std::string> names;
  std::string open;
  for (const std::string& m : messages(log)) {
    std::smatch match;
    if (std::regex_match(m, match, started)) {
      open = match[1];
    } else if (std::regex_match(m, match, ended)) {
      EXPECT_EQ(match[1].str(), open) << "ended line without its started line";
      names.push_back(match[1]);
    }
  }
  return names;
}

// Runs the daemon until it waits for the schedule, then stops it.
std::string run_first_cycle(const TempDir& dir, const std::string& conf) {
  write_file(dir / "vestrel.conf", conf);
  Daemon daemon(dir.path());
  EXPECT_TRUE(daemon.wait_for_log(kWaiting)) << daemon.log();
  EXPECT_EQ(daemon.stop(), 0);
  return daemon.log();
}

}  // namespace

TEST(Daemon, StartsDumpsTheConfigurationAndStopsOnSigterm) {
  TempDir dir;
  const std::string schedule = distant_update_time(6) + "," + distant_update_time(18);
  write_file(dir / "vestrel.conf",
             minimal_config(dir.path(), "user=me\npassword=hunter2\nupdates=daily\nloglevel=0\n"
                                        "allowedsubnet=127.0.0.0/255.0.0.0\nupdateat=" + schedule + "\n"
                                        "listenport=70000\nhttptimeout=-1\n"));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_for_log(kWaiting)) << daemon.log();
  auto stop_began = std::chrono::steady_clock::now();
  ASSERT_EQ(daemon.stop(), 0);
  double stop_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_began).count();
  EXPECT_LT(stop_seconds, 5.0);

  std::string log = daemon.log();
  std::vector<std::string> expected = {
      kStarted,
      "Doing first-run update..",
      "Reloading config..",
      "LogLevel:  errors only",
      "Logfile:   " + dir.path() + "/vestrel.log",
      "BasePath:  " + dir.path() + "/mirror",
      "TempPath:  " + dir.path() + "/tmp",
      "User:      me",
      "Updates:   daily",
      "update.ver:update.ver",
      "Server:    http://127.0.0.1:9/",
      "User-Agent:",
      "Ignore:    ",
      "Timeout:   4294967295",
      "MaxLogSize:10240K",
      "WWW listen:127.0.0.1:70000",
      "WWW allow: 127.0.0.0/255.0.0.0",
      "Update times: " + schedule,
      "------- \"daily\" update started -------",
      // A negative httptimeout fails every wait, the connection's first.
      "httpget(): timed out waiting for the connection.",
      "httpget(http://127.0.0.1:9/daily/update.ver) failed.",
      "------- \"daily\" update ended  -------",
      kWaiting,
      kEnded,
  };
  EXPECT_EQ(messages(log), expected);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(count_of(log, "minihttp(): started."), 1);
  EXPECT_EQ(split_lines(log).back().substr(20), kEnded);
}

TEST(Daemon, ProxyAddsItsDumpLineAndSigintStopsToo) {
  TempDir dir;
  write_file(dir / "vestrel.conf", minimal_config(dir.path(), "proxy=cache:3128\n"));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_for_log(kWaiting)) << daemon.log();
  kill(daemon.pid(), SIGINT);
  ASSERT_EQ(daemon.wait(), 0);
  auto m = messages(daemon.log());
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(count_of(daemon.log(), "Proxy:     cache:3128\r\n"), 1);
  EXPECT_EQ(m[m.size() - 2], kWaiting);
  EXPECT_EQ(m.back(), kEnded);
}

TEST(Daemon, IncompleteOrMissingConfigurationEndsAtOnceWithStatusOne) {
  std::string incomplete = minimal_config("/x");
  incomplete.erase(incomplete.find("updateat="), strlen("updateat=00:00\n"));
  for (bool missing : {false, true}) {
    TempDir dir;
    if (!missing) write_file(dir / "vestrel.conf", incomplete);
    Daemon daemon(dir.path());
    EXPECT_EQ(daemon.wait(), 1);
    std::vector<std::string> expected = {kStarted, "config_load(): incomplete config.", kEnded};
    if (!missing) {
      expected.insert(expected.begin() + 1, "config_load(): no valid updateat line.");
      expected.insert(expected.begin() + 1, "config_load(): no update time, no later pass will run.");
    } else {
      expected.insert(expected.begin() + 1, "config_load(): cannot open " + dir / "vestrel.conf" +
                                                ": No such file or directory.");
    }
    EXPECT_EQ(messages(daemon.log()), expected) << (missing ? "missing file" : "incomplete file");
  }
}

TEST(Daemon, ChannelWalkTakesNamesAsTheyStand) {
  std::string long_entry = std::string(126, 'c') + "Dxyz";
  struct Case {
    std::string updates;
    std::vector<std::string> channels;
  } cases[] = {
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"a;b,", {"a", "b"}},
      {" a , b", {"a ", " b"}},  // blanks after "=" are not part of the value
      {long_entry + ",x", {std::string(126, 'c'), "xyz", "x"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string log = run_first_cycle(dir, minimal_config(dir.path(), "updates=" + c.updates + "\n"));
    EXPECT_EQ(walked_channels(log), c.channels) << "updates=" << c.updates;
    EXPECT_EQ(count_of(log, "LogLevel:"), 1);  // the dump is there even without channels
  }
}

TEST(Daemon, ProgramPathWithoutDirectoryEndsAtOnceWithoutLogWithStatusThree) {
  TempDir dir;
  write_file(dir / "vestrel.conf", minimal_config(dir.path()));
  Daemon daemon(dir.path(), "vestrel");
  EXPECT_EQ(daemon.wait(), 3);
  EXPECT_EQ(read_file(dir / "stdio.txt"),
            "vestrel: the program path has no directory; start it by its full path\n");
  EXPECT_FALSE(file_exists(dir / "vestrel.log"));
}

TEST(Daemon, OverlongProgramPathIsRefusedOnStandardError) {
  TempDir dir;
  std::string argv0 = dir.path() + "/" + std::string(600, 'p') + "/vestrel";
  Daemon daemon(dir.path(), argv0);
  EXPECT_EQ(daemon.wait(), 3);
  EXPECT_NE(read_file(dir / "stdio.txt").find("longer than 511"), std::string::npos);
  EXPECT_FALSE(file_exists(dir / "vestrel.log"));
}

// dir, then directories of up to 200 characters, to a path of length characters.
std::string path_of_length(const std::string& dir, size_t length) {
  std::string path = dir;
  while (path.size() < length) {
    path += "/" + std::string(std::min<size_t>(200, length - path.size() - 1), 'd');
  }
  return path;
}

// Every file the daemon keeps beside itself must have a path that fits:
// cut, the configuration's path could name the executable itself, and the
// log's older generation could not be named at all.
TEST(Daemon, DirectoryTooLongForItsOwnFilesIsRefusedOnStandardError) {
  TempDir dir;
  for (size_t length : {493u, 494u}) {
    SCOPED_TRACE(length);
    std::string home = path_of_length(dir.path(), length);
    ASSERT_EQ(home.size(), length);
    make_dir(home);
    write_file(home + "/vestrel.conf", minimal_config(dir.path()));
    Daemon daemon(home);
    if (length == 493) {
      EXPECT_TRUE(daemon.wait_for_log(kWaiting, 20)) << read_file(home + "/stdio.txt");
      EXPECT_EQ(daemon.stop(), 0);
      continue;
    }
    EXPECT_EQ(daemon.wait(), 3);
    EXPECT_EQ(read_file(home + "/stdio.txt"),
              "vestrel: the program's directory is longer than 493 characters\n");
    EXPECT_FALSE(file_exists(home + "/vestrel.log"));
  }
}

TEST(Daemon, LogFileIsCreatedReadWriteLessTheUmask) {
  TempDir dir;
  umask(022);
  Daemon daemon(dir.path());  // no vestrel.conf: it logs that and ends
  EXPECT_EQ(daemon.wait(), 1);
  struct stat st;
  ASSERT_EQ(stat((dir / "vestrel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Without its signal thread the daemon could be stopped only by SIGKILL.
// A user allowed no more processes than it has cannot start a thread; root
// is not held to the limit, so the daemon runs as nobody.
TEST(Daemon, SignalThreadThatCannotStartEndsTheStartUp) {
  TempDir dir;
  chmod(dir.path().c_str(), 0777);  // so that, if it ran, it would read its configuration
  write_file(dir / "vestrel.conf", minimal_config(dir.path()));
  chmod((dir / "vestrel.conf").c_str(), 0644);
  std::string argv0 = dir / "vestrel";
  // A copy in the open directory, since nobody may not reach the build
  // tree (a checkout under /root, say).
  write_file(argv0, read_file(VESTREL_BINARY));
  chmod(argv0.c_str(), 0755);
  std::string out = dir / "stdio.txt";
  char* args[] = {argv0.data(), nullptr};
  // The leak check at exit of a sanitized build starts a thread, which
  // would fail too.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(126);
    }
    rlimit one = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(126);
    execv(argv0.c_str(), args);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended =
      testing_support::wait_until(10, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "still running";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::string said = read_file(out);
  EXPECT_EQ(said.rfind("vestrel: cannot start the signal thread: ", 0), 0u) << said;
  EXPECT_FALSE(file_exists(dir / "vestrel.log"));
}

// Waits for a real scheduled minute, so it takes up to a minute.
TEST(Daemon, ScheduledMinuteRunsOnePassEvenWhenListedTwice) {
  TempDir dir;
  time_t now = now_clear_of_a_minute_end();
  time_t next = now + 60;
  struct tm at;
  localtime_r(&next, &at);
  char slot[16];
  snprintf(slot, sizeof slot, "%02d:%02d", at.tm_hour, at.tm_min);
  write_file(dir / "vestrel.conf",
             minimal_config(dir.path(), "updates=ch\nupdateat=" + std::string(slot) + "," + slot + "\n"));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_for_log(kWaiting)) << daemon.log();
  // A reload that fails keeps the previous values for the pass.
  unlink((dir / "vestrel.conf").c_str());
  ASSERT_TRUE(daemon.wait_for_log(kWaiting, 130, 2)) << daemon.log();
  ASSERT_EQ(daemon.stop(), 0);

  std::string log = daemon.log();
  EXPECT_EQ(count_of(log, "Reloading config.."), 2);
  EXPECT_EQ(count_of(log, "config_load(): incomplete config."), 1);
  EXPECT_EQ(count_of(log, "Update times: " + std::string(slot) + "," + slot), 2);
  EXPECT_EQ(walked_channels(log), (std::vector<std::string>{"ch", "ch"}));
  EXPECT_EQ(messages(log).back(), kEnded);
}

// Three starts of the real daemon against a scripted upstream, each
// running its first pass: a file that failed once is fetched again after
// the restart although its section is unchanged by then and its old copy
// has the length it lists; the third start finds everything up to date.
TEST(Daemon, FailedFileIsFetchedAgainAfterARestart) {
  TempDir dir;
  Upstream upstream;
  ASSERT_TRUE(upstream.started());
  make_dir(dir / "upstream/daily");
  make_dir(dir / "mirror/daily");
  upstream.serve_directory(dir / "upstream");
  std::string index = "[E]\r\nversion=42\r\nfile=e.bin\r\nsize=3\r\n[F]\r\nfile=f.bin\r\nsize=2\r\n";
  write_file(dir / "upstream/daily/update.ver", index);
  write_file(dir / "mirror/daily/update.ver", "[E]\r\nversion=41\r\nfile=e.bin\r\nsize=3\r\n");
  write_file(dir / "mirror/daily/e.bin", "old");
  upstream.on("/daily/e.bin", Reply::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  // What follows the announced length is not part of the file.
  upstream.on("/daily/f.bin", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nf!extra"));
  std::string conf = minimal_config(dir.path(), "updates=daily\nstartup_server=" + upstream.url() + "\n");
  auto start_and_stop = [&] {
    unlink((dir / "vestrel.log").c_str());  // one log per start
    return run_first_cycle(dir, conf);
  };

  std::string log = start_and_stop();
  EXPECT_EQ(count_of(log, "httpget(" + upstream.url() + "/daily/e.bin): HTTP/1.1 404 Not Found\r\n"), 1) << log;
  EXPECT_EQ(read_file(dir / "mirror/daily/e.bin"), "old");
  EXPECT_EQ(read_file(dir / "mirror/daily/f.bin"), "f!");
  EXPECT_EQ(read_file(dir / "mirror/daily/update.ver"), index);

  upstream.on("/daily/e.bin", Reply::ok("new"));
  log = start_and_stop();
  EXPECT_EQ(read_file(dir / "mirror/daily/e.bin"), "new");
  EXPECT_EQ(count_of(log, "e.bin: fetching again.\r\n"), 1) << log;

  size_t before = upstream.requests().size();
  log = start_and_stop();
  std::vector<std::string> third;
  for (size_t i = before; i < upstream.requests().size(); ++i) {
    third.push_back(testing_support::request_path(upstream.requests()[i]));
  }
  EXPECT_EQ(third, std::vector<std::string>{"/daily/update.ver"});
  EXPECT_EQ(count_of(log, "e.bin: is up-to-date.\r\n"), 1) << log;
}

TEST(Daemon, PackedIndexIsUnpackedEvenWhenStartedWithChildSignalsIgnored) {
  // An ignored SIGCHLD survives exec: whoever starts the daemon this way
  // must not make the unpacking child vanish before it is waited for.
  TempDir dir;
  Upstream upstream;
  ASSERT_TRUE(upstream.started());
  make_dir(dir / "upstream/daily");
  make_dir(dir / "mirror/daily");
  std::string index = "[E]\r\nfile=e.bin\r\nsize=3\r\n";
  write_file(dir / "upstream/daily/update.ver", index);
  write_file(dir / "upstream/daily/e.bin", "eee");
  ASSERT_TRUE(testing_support::make_rar(dir / "upstream/daily", "packed.rar", {"update.ver"}, {"-m0"}));
  upstream.serve_directory(dir / "upstream");
  upstream.on("/daily/update.ver", Reply::ok(read_file(dir / "upstream/daily/packed.rar")));
  write_file(dir / "vestrel.conf",
             minimal_config(dir.path(), "updates=daily\nstartup_server=" + upstream.url() + "\n"));

  signal(SIGCHLD, SIG_IGN);
  Daemon daemon(dir.path());
  signal(SIGCHLD, SIG_DFL);
  ASSERT_TRUE(daemon.wait_for_log(kWaiting)) << daemon.log();
  EXPECT_EQ(daemon.stop(), 0);

  std::string log = daemon.log();
  EXPECT_EQ(count_of(log, "unrarifneeded() failed."), 0) << log;
  EXPECT_EQ(read_file(dir / "mirror/daily/update.ver"), index);
  EXPECT_EQ(read_file(dir / "mirror/daily/e.bin"), "eee");
}

// Two scheduled minutes in a row: a pass that ends within the second one
// must not use it up. Waits for real minutes, so it takes up to three.
TEST(Daemon, BackToBackScheduledMinutesEachRunTheirPass) {
  TempDir dir;
  time_t now = now_clear_of_a_minute_end();
  char slots[32];
  time_t first = now + 60, second = now + 120;
  struct tm a, b;
  localtime_r(&first, &a);
  localtime_r(&second, &b);
  snprintf(slots, sizeof slots, "%02d:%02d,%02d:%02d", a.tm_hour, a.tm_min, b.tm_hour, b.tm_min);
  write_file(dir / "vestrel.conf",
             minimal_config(dir.path(), "updates=ch\nupdateat=" + std::string(slots) + "\n"));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_for_log(kWaiting, 200, 3)) << daemon.log();
  ASSERT_EQ(daemon.stop(), 0);
  std::string log = daemon.log();
  EXPECT_EQ(count_of(log, "Reloading config.."), 3) << log;
  EXPECT_EQ(walked_channels(log), (std::vector<std::string>{"ch", "ch", "ch"}));
}
