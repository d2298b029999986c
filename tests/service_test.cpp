// The real vestrel binary as a service manager drives it: the command
// line, exit statuses, where the configuration, log and state live, and
// SIGHUP's reload and log reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

constexpr char kWaiting[] = "Waiting for update time..";
constexpr char kEnded[] = "========= vestrel ended =========";
constexpr char kReloading[] = "Reloading config..";
constexpr char kSighup[] = "reload_if_requested(): SIGHUP received, reloading.";

// The names in a directory, sorted.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool file_holds(const std::string& path, const std::string& needle, double timeout_s = 20) {
  return wait_until(timeout_s, [&] { return read_file(path).find(needle) != std::string::npos; });
}

}  // namespace

// Run as root, an option taken for a run would leave a mirror, a log and
// metrics owned by root: every option that is not a run touches nothing.
TEST(CommandLine, VersionHelpAndWrongArgumentsRunNothing) {
  const std::string kUsage =
      "usage: vestrel [--config FILE] [--check-config [FILE] [--strict]] | --version | --help\n"
      "       vestrel [--config FILE] --once [--prune-dry-run]\n"
      "       vestrel [--config FILE] --status [--statepath DIR] [--warning HOURS] [--critical HOURS]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // the whole output, or its start when it ends in "..."
  } cases[] = {
      {{"--version"}, 0, "vestrel ..."},
      {{"--help"}, 0, kUsage + "..."},
      {{"--bogus"}, 2, kUsage},
      {{"-v"}, 2, kUsage},
      {{"extra"}, 2, kUsage},
      {{"--version", "--help"}, 2, kUsage},
      {{"--config"}, 2, kUsage},
      {{"--config", "a", "--config", "b"}, 2, kUsage},
      {{"--check-config", "a", "b"}, 2, kUsage},
      {{"--check-config", "--check-config"}, 2, kUsage},
      {{"--config", std::string(600, 'c')}, 2,
       "vestrel: the configuration's path is longer than 510 characters\n"},
  };
  TempDir dir;
  write_file(dir / "vestrel.conf", minimal_config(dir.path()));
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a.substr(0, 20) + " ";
    SCOPED_TRACE(shown);
    Outcome o = run_vestrel(dir, c.args);
    EXPECT_EQ(o.status, c.status);
    if (c.output.size() > 3 && c.output.substr(c.output.size() - 3) == "...") {
      std::string start = c.output.substr(0, c.output.size() - 3);
      EXPECT_EQ(o.output.substr(0, start.size()), start) << o.output;
      EXPECT_GT(o.output.size(), start.size() + 1);
    } else {
      EXPECT_EQ(o.output, c.output);
    }
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"stdio.txt", "vestrel.conf"}));
  }
}

TEST(CommandLine, CheckConfigNamesEveryProblemAndTouchesNothing) {
  TempDir dir;
  std::string broken = minimal_config(dir.path(), "allowsubnet=10.9.9.0/255.255.255.0\n"
                                                  "mirrormode=644\n");
  broken.erase(broken.find("updateat="), strlen("updateat=00:00\n"));
  write_file(dir / "vestrel.conf", broken);
  write_file(dir / "sound.conf", minimal_config("relative", "statepath=state\n"));

  Outcome o = run_vestrel(dir, {"--check-config"});
  EXPECT_EQ(o.status, 1);
  std::vector<std::string> expected = {
      "config_load(): line 11: unknown key \"allowsubnet\", ignored.",
      "config_load(): line 12: mirrormode=644 is not octal permission bits with 0700, 0770 stays.",
      "config_load(): no update time, no later pass will run.",
      "config_load(): no valid updateat line.",
      "config_load(): incomplete config.",
      "vestrel: " + dir.path() + "/vestrel.conf: 5 problem(s)",
  };
  EXPECT_EQ(split_lines(o.output, "\n"), expected);

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--check-config", dir / "sound.conf"},
           {"--config", dir / "sound.conf", "--check-config"},
           {"--check-config", "--config", dir / "sound.conf"}}) {
    o = run_vestrel(dir, args);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(o.output, "vestrel: " + dir.path() + "/sound.conf: configuration OK\n");
  }
  // Found through PATH, as typed at a prompt: the check still knows where
  // the program lives.
  {
    Daemon typed(dir.path(), "vestrel", {"--check-config", dir / "sound.conf"});
    EXPECT_EQ(typed.wait(20), 0);
    EXPECT_EQ(read_file(dir / "stdio.txt"), "vestrel: " + dir.path() + "/sound.conf: configuration OK\n");
  }
  o = run_vestrel(dir, {"--check-config", dir / "missing.conf"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(split_lines(o.output, "\n"),
            (std::vector<std::string>{"config_load(): cannot open " + dir / "missing.conf" +
                                          ": No such file or directory.",
                                      "config_load(): incomplete config.",
                                      "vestrel: " + dir / "missing.conf" + ": 2 problem(s)"}));

  // No log, no metrics, no pass record, no directory of the settings.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"sound.conf", "stdio.txt", "vestrel.conf"}));
}

// The packaged layout: the program in one directory, its configuration in
// another, the log and the state in directories of their own.
TEST(CommandLine, ConfigOptionAndPathKeysPlaceEveryFile) {
  TempDir dir;
  for (const char* sub : {"bin", "etc", "log", "state"}) make_dir(dir / sub);
  write_file(dir / "etc/vestrel.conf",
             minimal_config(dir.path(), "logpath=" + dir / "log" + "\nstatepath=../state\n"));
  Daemon daemon(dir / "bin", dir / "bin/vestrel", {"--config", dir / "etc/vestrel.conf"});
  ASSERT_TRUE(file_holds(dir / "log/vestrel.log", kWaiting)) << read_file(dir / "bin/stdio.txt");
  EXPECT_TRUE(file_exists(dir / "state/vestrel.prom"));
  EXPECT_EQ(daemon.stop(), 0);
  std::string log = read_file(dir / "log/vestrel.log");
  EXPECT_NE(log.find("Logfile:   " + dir / "log/vestrel.log\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("StatePath: " + dir / "bin/../state\r\n"), std::string::npos) << log;
  EXPECT_EQ(listing(dir / "bin"), std::vector<std::string>{"stdio.txt"});
  EXPECT_EQ(read_file(dir / "bin/stdio.txt"), "");
}

// Without its log the daemon would be silent: it says so where the
// service manager's journal sees it, and runs on.
TEST(CommandLine, LogDirectoryThatCannotBeOpenedIsSaidOnStandardError) {
  TempDir dir;
  write_file(dir / "vestrel.conf", minimal_config(dir.path(), "logpath=nowhere\n"));
  Daemon daemon(dir.path());
  ASSERT_TRUE(wait_until(20, [&] { return !read_file(dir / "stdio.txt").empty(); }));
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(read_file(dir / "stdio.txt"), "vestrel: cannot open the log in " + dir / "nowhere\n");
}

// logrotate renames the file and sends SIGHUP: the daemon lets the old
// file go at once, and reloads the configuration between passes, never
// within one. A key taken out of the file takes its default again.
TEST(Reload, SighupReopensTheLogAndReloadsAfterThePass) {
  TempDir dir;
  Upstream upstream;
  ASSERT_TRUE(upstream.started());
  make_dir(dir / "upstream/slow");
  make_dir(dir / "mirror");
  write_file(dir / "upstream/slow/update.ver", "[S]\nfile=s.bin\nsize=1\n");
  upstream.serve_directory(dir / "upstream");
  upstream.on("/slow/s.bin", Reply::ok_after(2, "s"));
  std::string conf =
      minimal_config(dir.path(), "updates=slow\nstartup_server=" + upstream.url() + "\n");
  write_file(dir / "vestrel.conf", conf);
  Daemon daemon(dir.path());
  ASSERT_TRUE(wait_until(20, [&] {
    for (const std::string& r : upstream.requests()) {
      if (request_path(r) == "/slow/s.bin") return true;
    }
    return false;
  }));
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.wait_for_log(kSighup)) << daemon.log();
  std::string log = daemon.log();
  EXPECT_LT(log.find("------- \"slow\" update ended  -------"), log.find(kSighup));
  EXPECT_EQ(count_of(log, kReloading), 2);

  // Rotated away: the new file takes the reload; the renamed one ends.
  ASSERT_EQ(rename((dir / "vestrel.log").c_str(), (dir / "vestrel.log.1").c_str()), 0);
  write_file(dir / "vestrel.conf", conf + "proxy=cache:1\n");
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(file_holds(dir / "vestrel.log", "Update times: ")) << daemon.log();
  EXPECT_EQ(count_of(daemon.log(), "Proxy:     cache:1\r\n"), 1);
  EXPECT_EQ(read_file(dir / "vestrel.log.1").find("cache:1"), std::string::npos);

  write_file(dir / "vestrel.conf", conf);
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.wait_for_log(kReloading, 20, 2)) << daemon.log();
  ASSERT_TRUE(daemon.wait_for_log("Update times: ", 20, 2));
  EXPECT_EQ(count_of(daemon.log(), "Proxy:"), 1) << "the removed proxy line took its default";
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(split_lines(daemon.log()).back().substr(20), kEnded);
  EXPECT_EQ(read_file(dir / "stdio.txt"), "");  // where a sanitizer would report
}

// The directories the pass creates take mirrormode less the umask, so a
// local web server may be let read the tree.
TEST(MirrorMode, DirectoriesThePassCreatesTakeIt) {
  struct Case {
    std::string line;
    mode_t mode;
  } cases[] = {{"", 0750}, {"mirrormode=0755\n", 0755}, {"mirrormode=0700\n", 0700}};
  mode_t previous = umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    Upstream upstream;
    ASSERT_TRUE(upstream.started());
    make_dir(dir / "upstream/daily/sub");
    write_file(dir / "upstream/daily/update.ver", "[A]\nfile=sub/a.bin\nsize=1\n");
    write_file(dir / "upstream/daily/sub/a.bin", "a");
    upstream.serve_directory(dir / "upstream");
    make_dir(dir / "mirror");
    make_dir(dir / "tmp");
    write_file(dir / "vestrel.conf",
               minimal_config(dir.path(), "updates=daily\nstartup_server=" + upstream.url() +
                                              "\n" + c.line));
    Daemon daemon(dir.path());
    ASSERT_TRUE(daemon.wait_for_log(kWaiting)) << daemon.log();
    EXPECT_EQ(daemon.stop(), 0);
    ASSERT_EQ(read_file(dir / "mirror/daily/sub/a.bin"), "a") << daemon.log();
    for (const char* made : {"mirror/daily", "mirror/daily/sub"}) {
      struct stat st;
      ASSERT_EQ(stat((dir / made).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << made;
    }
  }
  umask(previous);
}
