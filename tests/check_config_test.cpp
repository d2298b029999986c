// The real binary's --check-config against the real daemon's start and
// reload on the same files: the check fails exactly where a start or a
// pass would, and a file the daemon runs on passes with its warnings.
#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/support.h"

using namespace testing_support;

namespace {

constexpr char kWaiting[] = "Waiting for update time..";
constexpr char kSighup[] = "reload_if_requested(): SIGHUP received, reloading.";

// With CR LF line ends, as Notepad saves.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// "c100,c101,...": count channels of four characters.
std::string channel_list(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i > 0 ? "," : "") + std::string("c") + std::to_string(100 + i);
  return list;
}

}  // namespace

// The unit runs the check before every start: it must pass every file a
// start runs on and fail every file a start or each pass refuses, so
// each case runs both the check and the daemon on the one file.
TEST(CheckConfig, FailsExactlyWhereAStartOrAPassWouldAndStrictFailsOnWarnings) {
  TempDir dir;
  const std::string conf = dir / "vestrel.conf";
  struct Case {
    std::string name;
    std::string text;  // empty: conf is made by the case's name
    int status;
    std::vector<std::string> output;  // lines that the check must print
    int channels = 0;                 // that the daemon's first pass walks
  } cases[] = {
      {"sound, with a byte order mark, CR LF and 800 channels",
       "\xEF\xBB\xBF" + crlf(minimal_config(dir.path(), "updates=" + channel_list(800) + "\n")), 0,
       {"vestrel: " + conf + ": configuration OK"}, 800},
      {"a typo'd key and an unreadable subnet",
       minimal_config(dir.path(), "allowsubnet=10.0.0.0/255.0.0.0\nallowedsubnet=10.0.0.0/8x\n"), 0,
       {"config_load(): line 12: unknown key \"allowsubnet\", ignored.",
        "config_load(): line 13: allowedsubnet \"10.0.0.0/8x\" is not an address, network/mask or "
        "network/prefix length. Nobody is admitted.",
        "vestrel: " + conf + ": configuration usable, 2 warning(s)"}},
      {"update_ver with a directory", minimal_config(dir.path(), "update_ver=v5/update.ver\n"), 1,
       {"config_load(): update_ver \"v5/update.ver\" is not a plain file name; every pass would "
        "refuse to run.",
        "config_load(): incomplete config.", "vestrel: " + conf + ": 2 problem(s)"}},
      {"a line longer than 4095 characters",
       minimal_config(dir.path(), "updates=" + channel_list(900) + "," + std::string(500, 'x') + "\n"), 1,
       {"config_load(): line 12 is longer than 4095 characters."}},
      {"statepath inside temppath", minimal_config(dir.path(), "statepath=" + dir / "tmp/state\n"), 1,
       {"config_load(): statepath " + dir / "tmp/state lies inside temppath " + dir / "tmp" +
        ", where a download could take the name of one of the daemon's records; put it elsewhere."}},
      {"missing", "", 1,
       {"config_load(): cannot open " + conf + ": No such file or directory.",
        "config_load(): incomplete config."}},
      {"fifo", "", 1, {"config_load(): " + conf + " is not a regular file."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(conf.c_str());
    unlink((dir / "vestrel.log").c_str());
    if (c.name == "fifo") {
      ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
    } else if (!c.text.empty()) {
      write_file(conf, c.text);
    }
    Outcome o = run_vestrel(dir, {"--check-config"});
    EXPECT_EQ(o.status, c.status) << o.output;
    std::vector<std::string> lines = split_lines(o.output, "\n");
    for (const std::string& line : c.output) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << o.output;
    }
    if (c.status == 0) {
      // A warning fails the strict check only.
      bool warned = o.output.find("warning(s)") != std::string::npos;
      Outcome strict = run_vestrel(dir, {"--check-config", "--strict"});
      EXPECT_EQ(strict.status, warned ? 1 : 0) << strict.output;
      if (warned) {
        EXPECT_NE(strict.output.find("vestrel: " + conf + ": 2 warning(s), refused by --strict\n"),
                  std::string::npos)
            << strict.output;
      }
    }
    Daemon daemon(dir.path());
    if (c.status == 0) {
      // 800 channels each go on record as their first pass starts, a synced
      // write apiece: slow under a sanitizer on a busy machine.
      EXPECT_TRUE(daemon.wait_for_log(kWaiting, 300)) << daemon.log();
      EXPECT_EQ(daemon.stop(), 0);
      EXPECT_EQ(count_of(daemon.log(), "\" update started -------"), c.channels);
    } else {
      EXPECT_EQ(daemon.wait(20), 1) << daemon.log();
      EXPECT_NE(daemon.log().find(c.output[0]), std::string::npos) << daemon.log();
      EXPECT_EQ(read_file(dir / "stdio.txt"),
                "vestrel: the configuration does not load; the log (" + dir / "vestrel.log" +
                    ") says why, and vestrel --check-config prints it\n");
    }
  }
}

TEST(CheckConfig, StrictGoesOnlyWithTheCheck) {
  TempDir dir;
  write_file(dir / "vestrel.conf", minimal_config(dir.path()));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--strict"}, {"--config", dir / "vestrel.conf", "--strict"},
           {"--check-config", "--strict", "--strict"}}) {
    Outcome o = run_vestrel(dir, args);
    EXPECT_EQ(o.status, 2) << o.output;
    EXPECT_EQ(o.output.rfind("usage: vestrel ", 0), 0u) << o.output;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--strict", "--check-config"}, {"--check-config", dir / "vestrel.conf", "--strict"}}) {
    Outcome o = run_vestrel(dir, args);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(o.output, "vestrel: " + dir / "vestrel.conf" + ": configuration OK\n");
  }
}

// A check whose output nobody reads waits once the pipe is full; the
// stop signals end it there, as they end any command that waits.
TEST(CheckConfig, StopSignalsEndACheckThatWaits) {
  TempDir dir;
  std::string text = minimal_config(dir.path());
  for (int i = 0; i < 20000; ++i) text += "typo=1\n";  // a warning line each, 1 MB in all
  write_file(dir / "vestrel.conf", text);
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string argv0 = dir / "vestrel";
    char* argv[] = {argv0.data(), const_cast<char*>("--check-config"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, VESTREL_BINARY, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    int status = 0;
    // Still there: it waits to write, the pipe full.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0);
    kill(pid, signal_number);
    bool ended = wait_until(10, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(out[0]);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
  }
}

// A rename fails across two mounts even of one file system (a bind
// mount, or a unit's ReadWritePaths): the check says so for a temppath
// that will be made on another mount than basepath's.
TEST(CheckConfig, TemppathOnAnotherMountIsAWarning) {
  TempDir dir;
  make_dir(dir / "mirror");
  make_dir(dir / "elsewhere");
  make_dir(dir / "mounted");
  std::string conf = dir / "vestrel.conf";
  write_file(conf, minimal_config(dir.path(), "temppath=" + dir / "mounted/tmp\n"));
  std::string script = "mount --make-rprivate / && mount --bind '" + dir / "elsewhere' '" +
                       dir / "mounted' && exec " VESTREL_BINARY " --check-config '" + conf + "'";
  int status = run_command({"unshare", "-m", "sh", "-c", script}, dir / "out.txt");
  std::string said = read_file(dir / "out.txt");
  if (said.find("vestrel: ") == std::string::npos) GTEST_SKIP() << "no mount namespace: " << said;
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("config_load(): temppath " + dir / "mounted/tmp and basepath " + dir / "mirror" +
                      " lie on different file systems."),
            std::string::npos)
      << said;
  // Outside that namespace both lie on one mount.
  Outcome o = run_vestrel(dir, {"--check-config"});
  EXPECT_EQ(o.output, "vestrel: " + conf + ": configuration OK\n");
}

// A reload that meets a line it cannot read whole keeps every value in
// force: the channels of the list stay, none lost at its end.
TEST(Reload, FileThatCannotBeReadWholeKeepsTheValuesInForce) {
  TempDir dir;
  std::string list = channel_list(300);
  std::string conf = minimal_config(dir.path(), "updates=" + list + "\n");
  write_file(dir / "vestrel.conf", conf);
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_for_log(kWaiting, 60)) << daemon.log();
  EXPECT_EQ(count_of(daemon.log(), "\" update started -------"), 300);
  EXPECT_EQ(count_of(daemon.log(), "------- \"c399\" update started -------"), 1);

  write_file(dir / "vestrel.conf",
             minimal_config(dir.path(), "updates=" + list + "," + channel_list(800) + "\nproxy=p:1\n"));
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.wait_for_log("Update times: ", 20, 2)) << daemon.log();
  unlink((dir / "vestrel.conf").c_str());
  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.wait_for_log("Update times: ", 20, 3)) << daemon.log();
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(daemon.stop(), 0);

  std::string log = daemon.log();
  EXPECT_EQ(count_of(log, kSighup), 2);
  EXPECT_EQ(count_of(log, "config_load(): line 12 is longer than 4095 characters.\r\n"), 1);
  EXPECT_EQ(count_of(log, "config_load(): cannot open " + dir / "vestrel.conf" +
                              ": No such file or directory.\r\n"),
            1);
  EXPECT_EQ(count_of(log, "config_load(): incomplete config.\r\n"), 2);
  EXPECT_EQ(count_of(log, "Updates:   " + list + "\r\n"), 3);
  EXPECT_EQ(count_of(log, "Proxy:"), 0);
}
