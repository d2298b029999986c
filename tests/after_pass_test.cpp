// What follows a channel's pass, with the real daemon: the onchange hook
// (once per change, its environment, its arguments, its time limit, the
// run owed across a restart) and pruning (what it may delete, its cap,
// nothing after a failed pass, the grace kept across restarts).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/config_ops.h"
#include "core/log.h"
#include "mirror/prune.h"
#include "support/prom.h"
#include "support/served_dir.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

constexpr char kWaiting[] = "Waiting for update time..";

class AfterPass : public ServedDir {
 protected:
  void SetUp() override {
    ServedDir::SetUp();
    make_dir(dir_ / "mirror/daily");
    make_dir(dir_ / "state");
  }

  // The daily index listing these names, each served with its content.
  void serve_index(const std::vector<std::string>& names, bool serve_files = true) {
    std::string index;
    for (const std::string& name : names) {
      index += "[" + name + "]\nfile=" + name + "\nsize=3\n";
      if (serve_files) serve("daily/" + name, "abc");
    }
    serve("daily/update.ver", index);
  }

  // One first-run pass of the daemon, which is then stopped; the log of
  // the whole test.
  std::string pass(const std::string& extra) {
    write_file(dir_ / "vestrel.conf",
               minimal_config(dir_.path(), "startup_server=" + upstream_.url() +
                                               "\nupdates=daily\nstatepath=" + (dir_ / "state") +
                                               "\n" + extra));
    std::string before = file_exists(dir_ / "vestrel.log") ? read_file(dir_ / "vestrel.log") : "";
    Daemon daemon(dir_.path());
    int waits = count_of(before, kWaiting) + 1;
    EXPECT_TRUE(daemon.wait_for_log(kWaiting, 20, waits)) << daemon.log();
    settle_(daemon);
    EXPECT_EQ(daemon.stop(), 0);
    return read_file(dir_ / "vestrel.log");
  }

  // What a test waits for after the pass, before the stop.
  std::function<void(Daemon&)> settle_ = [](Daemon&) {};
};

TEST_F(AfterPass, HookRunsOncePerChangeWithOnlyItsEnvironment) {
  serve_index({"a.bin"});
  setenv("LANG", "C.UTF-8", 1);
  setenv("VESTREL_LEAK", "secret", 1);
  int runs = 1;
  settle_ = [&](Daemon& d) {
    EXPECT_TRUE(d.wait_for_log("onchange \"daily\": exit status", 10, runs)) << d.log();
  };
  std::string log = pass("onchange=/usr/bin/env\n");
  const std::string at = "onchange \"daily\": ";
  EXPECT_NE(log.find(at + "VESTREL_CHANNEL=daily\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(at + "VESTREL_CHANNEL_DIR=" + dir_.path() + "/mirror/daily\r\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find(at + "VESTREL_BASEPATH=" + dir_.path() + "/mirror\r\n"), std::string::npos);
  EXPECT_NE(log.find(at + "VESTREL_PASS_COMPLETE=1\r\n"), std::string::npos);
  EXPECT_NE(log.find(at + "LANG=C.UTF-8\r\n"), std::string::npos);
  EXPECT_NE(log.find(at + "PATH="), std::string::npos);
  EXPECT_EQ(log.find("VESTREL_LEAK"), std::string::npos) << "only the named variables pass";
  EXPECT_EQ(count_of(log, at + "exit status 0"), 1);
  std::string prom = read_file(dir_ / "state/vestrel.prom");
  EXPECT_EQ(metric_value(prom, "vestrel_channel_hook_exit_status{channel=\"daily\"}"), 0) << prom;

  // The same index again: nothing changed, no run.
  settle_ = [](Daemon&) {};
  log = pass("onchange=/usr/bin/env\n");
  EXPECT_EQ(count_of(log, at + "running"), 1) << log;

  // A file that an earlier pass missed, placed under the same index, is a
  // change; the quotes keep an argument whole and go.
  serve_index({"a.bin", "b.bin"});
  runs = 1;
  settle_ = [&](Daemon& d) {
    EXPECT_TRUE(d.wait_for_log("exit status 0", 10, 2)) << d.log();
  };
  log = pass("onchange=/usr/bin/printf \"%s|\" \"two  words\" x\n");
  EXPECT_NE(log.find(at + "two  words|x|"), std::string::npos) << log;
}

TEST_F(AfterPass, HookOverItsLimitIsEndedAndOwedAcrossARestart) {
  serve_index({"a.bin"});
  settle_ = [](Daemon& d) {
    EXPECT_TRUE(d.wait_for_log("ended after its time limit of 1 s", 15)) << d.log();
  };
  std::string log = pass("onchange=/bin/sleep 60\nonchangetimeout=1\n");
  std::string prom = read_file(dir_ / "state/vestrel.prom");
  EXPECT_EQ(metric_value(prom, "vestrel_channel_hook_exit_status{channel=\"daily\"}"), -1) << prom;
  EXPECT_EQ(read_file(dir_ / "state/vestrel.hooks"), "daily\n");

  // No change, but the run is owed; a stop ends the one that still runs.
  settle_ = [](Daemon& d) { EXPECT_TRUE(d.wait_for_log("running /bin/sleep 60", 10, 2)); };
  log = pass("onchange=/bin/sleep 60\n");
  EXPECT_EQ(count_of(log, "onchange \"daily\": ended by the stop."), 1) << log;
  EXPECT_EQ(read_file(dir_ / "state/vestrel.hooks"), "daily\n");

  // A run that ends well pays the debt.
  settle_ = [](Daemon& d) { EXPECT_TRUE(d.wait_for_log("exit status 0", 10)) << d.log(); };
  pass("onchange=/bin/true\n");
  EXPECT_EQ(read_file(dir_ / "state/vestrel.hooks"), "");
}

// A change while the channel's hook runs starts it once more when it has
// ended, never two at once; a pass without a change adds nothing. The
// first run changes the upstream while weekly's slow index holds the
// cycle back, so the channel's next pass finds a new index.
TEST_F(AfterPass, ChangeWhileTheHookRunsIsHandedToItOnceItEnds) {
  serve_index({"a.bin"});
  serve("weekly/update.ver", "[W]\nfile=w.bin\nsize=3\n");
  serve("weekly/w.bin", "abc");
  upstream_.on("/weekly/update.ver", Reply::ok_after(2, "[W]\nfile=w.bin\nsize=3\n"));
  const std::string script = dir_ / "hook.sh";
  write_file(script,
             "if [ \"$VESTREL_CHANNEL\" = daily ] && [ ! -e " + (dir_ / "ran") + " ]; then\n"
             "  touch " + (dir_ / "ran") + "\n"
             "  printf abc > " + (dir_ / "upstream/daily/b.bin") + "\n"
             "  printf '[A]\\nfile=a.bin\\nsize=3\\n[B]\\nfile=b.bin\\nsize=3\\n' > " +
                 (dir_ / "upstream/daily/update.ver") + "\n"
             "  sleep 4\n"
             "fi\n"
             "echo run of $VESTREL_CHANNEL done\n");
  settle_ = [](Daemon& d) {
    EXPECT_TRUE(d.wait_for_log("onchange \"daily\": exit status 0.", 20, 2)) << d.log();
  };
  std::string log = pass("updates=daily,weekly,daily,daily\nonchange=/bin/sh " + script + "\n");
  EXPECT_EQ(count_of(log, "onchange \"daily\": running"), 2) << log;
  EXPECT_TRUE(file_exists(dir_ / "mirror/daily/b.bin"));
  // The second run starts only once the first has ended.
  size_t first_end = log.find("onchange \"daily\": exit status 0.");
  size_t second_start = log.find("onchange \"daily\": running", log.find("onchange \"daily\": running") + 1);
  EXPECT_LT(first_end, second_start) << log;
  EXPECT_EQ(count_of(log, "onchange \"weekly\": running"), 1) << log;
}

// A pass without a change while the hook runs is no reason to run it again.
TEST_F(AfterPass, PassWithoutAChangeWhileTheHookRunsAddsNoRun) {
  serve_index({"a.bin"});
  settle_ = [](Daemon& d) {
    EXPECT_TRUE(d.wait_for_log("onchange \"daily\": exit status 0.", 10)) << d.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  std::string log = pass("updates=daily,daily\nonchange=/bin/sleep 1\n");
  EXPECT_EQ(count_of(log, "------- \"daily\" update ended"), 2) << log;
  EXPECT_EQ(count_of(log, "onchange \"daily\": running"), 1) << log;
}

// The listing record's times moved back, as if days had passed.
void age_record(const std::string& state_dir, long seconds) {
  DIR* dir = opendir(state_dir.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind("vestrel.listed.", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
    std::string text;
    std::vector<std::string> lines = split_lines(read_file(state_dir + "/" + name), "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == 0) {
        text += lines[i] + "\n";
        continue;
      }
      size_t space = lines[i].find(' ');
      text += std::to_string(std::stoll(lines[i].substr(0, space)) - seconds) +
              lines[i].substr(space) + "\n";
    }
    write_file(state_dir + "/" + name, text);
  }
  closedir(dir);
}

TEST_F(AfterPass, PruneDeletesOnlyFilesAnIndexListedOnceAndNoLonger) {
  // A mirror from before: its stored index lists old.bin, and an admin's
  // note lies beside the files.
  serve_index({"a.bin", "shared.bin"});
  write_file(dir_ / "mirror/daily/update.ver",
             "[OLD]\nfile=sub/old.bin\nsize=3\n[X]\nExpireList=gone.lst\n");
  make_dir(dir_ / "mirror/daily/sub");
  write_file(dir_ / "mirror/daily/sub/old.bin", "old");
  write_file(dir_ / "mirror/daily/notes.txt", "mine");
  std::string log = pass("prune=0\nprunemax=100\nignorelist=IGN\n");
  EXPECT_FALSE(file_exists(dir_ / "mirror/daily/sub/old.bin")) << log;
  EXPECT_FALSE(file_exists(dir_ / "mirror/daily/sub")) << "the directory it left empty";
  EXPECT_TRUE(file_exists(dir_ / "mirror/daily/notes.txt"));
  EXPECT_TRUE(file_exists(dir_ / "mirror/daily/a.bin"));
  EXPECT_EQ(count_of(log, "prune \"daily\": deleted sub/old.bin"), 1) << log;

  // An ignored section still lists its file.
  write_file(dir_ / "mirror/daily/ign.bin", "abc");
  serve("daily/update.ver", "[IGN1]\nfile=ign.bin\nsize=3\n[A]\nfile=a.bin\nsize=3\n");
  pass("prune=0\nprunemax=100\nignorelist=IGN\n");
  serve("daily/update.ver", "[IGN1]\nfile=ign.bin\nsize=3\n");
  log = pass("prune=0\nprunemax=100\nignorelist=IGN\n");
  EXPECT_TRUE(file_exists(dir_ / "mirror/daily/ign.bin")) << log;
  EXPECT_FALSE(file_exists(dir_ / "mirror/daily/a.bin")) << log;
  EXPECT_TRUE(file_exists(dir_ / "mirror/daily/notes.txt"));
}

TEST_F(AfterPass, PruneWaitsForItsGraceAcrossRestartsAndACompletePass) {
  serve_index({"a.bin", "b.bin", "c.bin", "d.bin"});
  pass("prune=2\n");
  serve_index({"a.bin"});
  std::string log = pass("prune=2\n");
  EXPECT_TRUE(file_exists(dir_ / "mirror/daily/b.bin")) << "within its grace";

  // Three days on; but a pass with a failed file deletes nothing.
  age_record(dir_ / "state", 3 * 24 * 3600);
  serve("daily/update.ver", "[A]\nfile=a.bin\nsize=3\n[M]\nfile=missing.bin\nsize=3\n");
  log = pass("prune=2\n");
  for (const char* name : {"b.bin", "c.bin", "d.bin"}) {
    EXPECT_TRUE(file_exists(dir_ / ("mirror/daily/" + std::string(name)))) << log;
  }

  // Complete again: 10% of four files rounds to none, so one goes per pass.
  serve_index({"a.bin"});
  log = pass("prune=2\n");
  EXPECT_EQ(count_of(log, "prune \"daily\": deleted"), 1) << log;
  EXPECT_EQ(count_of(log, "2 more files are due and go in later passes (prunemax=10%)"), 1) << log;
  log = pass("prune=2\nprunemax=100\n");
  EXPECT_EQ(count_of(log, "prune \"daily\": deleted"), 3) << log;
  for (const char* name : {"b.bin", "c.bin", "d.bin"}) {
    EXPECT_FALSE(file_exists(dir_ / ("mirror/daily/" + std::string(name)))) << log;
  }
  EXPECT_TRUE(file_exists(dir_ / "mirror/daily/a.bin"));
}

TEST_F(AfterPass, UnreadablePruneValueLeavesPruningOff) {
  serve_index({"a.bin", "b.bin"});
  pass("prune=0\n");
  serve_index({"a.bin"});
  for (const char* value : {"", "abc", "-1", "1.5"}) {
    std::string log = pass(std::string("prune=") + value + "\n");
    EXPECT_NE(log.find(std::string("prune=") + value + " is not a whole number of days"),
              std::string::npos) << log;
    EXPECT_TRUE(file_exists(dir_ / "mirror/daily/b.bin")) << value;
  }
}

// The onchange line as the hook receives it: spaces split, double quotes
// keep a stretch whole and go, nothing else is special.
TEST(OnchangeCommand, SplitsAtSpacesAndKeepsQuotedStretchesWhole) {
  struct Case {
    const char* command;
    std::vector<std::string> argv;  // empty: refused
  } cases[] = {
      {"/bin/push  a b", {"/bin/push", "a", "b"}},
      {"/bin/push \"two  words\" x\"y z\"w", {"/bin/push", "two  words", "xy zw"}},
      {"p '$HOME' a\\b;c|d", {"p", "'$HOME'", "a\\b;c|d"}},
      {"p \"\"", {"p", ""}},
      {"p \"open", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    char storage[kSettingCapacity];
    char* argv[kHookArgsMax + 1];
    size_t argc = 0;
    bool split = hook_command_split(c.command, storage, sizeof storage, argv, &argc);
    EXPECT_EQ(split, !c.argv.empty()) << c.command;
    if (!split) continue;
    std::vector<std::string> got(argv, argv + argc);
    EXPECT_EQ(got, c.argv) << c.command;
    EXPECT_EQ(argv[argc], nullptr);
  }
  std::string many = "p";
  for (size_t i = 0; i < kHookArgsMax; ++i) many += " a";
  char storage[kSettingCapacity];
  char* argv[kHookArgsMax + 1];
  size_t argc = 0;
  EXPECT_FALSE(hook_command_split(many.c_str(), storage, sizeof storage, argv, &argc));
}

// Each bad value is a warning with its line; the daemon runs on the file.
TEST(OnchangeAndPruneKeys, CheckConfigReportsEachBadValueWithItsLine) {
  TempDir dir;
  write_file(dir / "vestrel.conf",
             minimal_config(dir.path(), "prune=\nprunemax=0\nonchangetimeout=1m\n"
                                        "onchange=/bin/x \"open\nprune=7\nPRUNEMAX=25\n"));
  Daemon check(dir.path(), "", {"--check-config"});
  EXPECT_EQ(check.wait(20), 0);
  std::string out = read_file(dir / "stdio.txt");
  for (const char* line :
       {"line 12: prune= is not a whole number of days, nothing is pruned.",
        "line 13: prunemax=0 is not a percentage from 1 to 100, 10 stays.",
        "line 14: onchangetimeout=1m is not a number of seconds from 1 to 86400, 600 stays.",
        "line 15: onchange is no program", "configuration usable, 4 warning(s)"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// The dry run names what would go, keeps it, and leaves the record able
// to delete it on the next real run; a channel that is basepath itself is
// never pruned.
TEST(PruneDryRun, NamesWhatWouldGoAndDeletesNothing) {
  TempDir dir;
  make_dir(dir / "mirror/daily");
  write_file(dir / "vestrel.conf", minimal_config(dir.path(), "prune=0\nprunemax=100\n"));
  use_exe_dir(dir.path());
  log_start(dir.path().c_str());
  ASSERT_EQ(config_load(), 0);
  write_file(dir / "mirror/daily/old.bin", "old");
  write_file(dir / "mirror/old.bin", "old");
  const char* stored = "[OLD]\nfile=old.bin\nsize=3\n";
  const char* index = "[A]\nfile=a.bin\nsize=3\n";
  prune_set_dry_run(true);
  prune_after_install("daily", stored, index, true);
  EXPECT_TRUE(file_exists(dir / "mirror/daily/old.bin"));
  EXPECT_NE(read_file(dir / "vestrel.log").find("prune \"daily\": would delete old.bin"),
            std::string::npos) << read_file(dir / "vestrel.log");
  prune_set_dry_run(false);
  prune_after_install("daily", index, index, true);
  EXPECT_FALSE(file_exists(dir / "mirror/daily/old.bin"));
  for (const char* channel : {".", "./", ""}) {
    prune_after_install(channel, stored, index, true);
    EXPECT_TRUE(file_exists(dir / "mirror/old.bin")) << "channel \"" << channel << "\"";
  }
  log_close();
}

}  // namespace
