// vestrel --once and vestrel --status, run as the real binary against the
// scripted upstream: each exit status, the lock shared with a running
// daemon, what standard error shows on a terminal and elsewhere, and the
// check read from the state alone.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/served_dir.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

const std::string kDaily = "[A]\nfile=a.bin\nsize=5\n[B]\nfile=b.bin\nsize=3\n";

class Once : public ServedDir {
 protected:
  void SetUp() override {
    ServedDir::SetUp();
    serve("daily/update.ver", kDaily);
    serve("daily/a.bin", "aaaaa");
    serve("daily/b.bin", "bbb");
  }

  // The binary with these arguments to its end: its status; what it
  // printed (both streams) into *out.
  int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {dir_ / "vestrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string path = dir_ / "out.txt";
    unlink(path.c_str());
    pid_t pid = spawn(VESTREL_BINARY, argv, path);
    int raw = 0;
    waitpid(pid, &raw, 0);
    if (out != nullptr) *out = read_file(path);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
  }
};

bool requested(const Upstream& upstream, const std::string& path) {
  for (const std::string& r : upstream.requests()) {
    if (request_path(r) == path) return true;
  }
  return false;
}

// Every exit status of a run, and what standard error says of each
// channel: one line each, the failed ones named with their failed files.
TEST_F(Once, ExitStatusSaysWhetherEveryChannelCompleted) {
  struct Case {
    const char* what;
    std::string updates;
    std::string server;  // "" for the scripted upstream
    int status;
    std::vector<std::string> lines;  // each a part of one line of output, in order
  };
  serve("broken/update.ver", "[OK]\nfile=ok.bin\nsize=2\n[GONE]\nfile=gone.bin\nsize=4\n");
  serve("broken/ok.bin", "ok");
  const std::vector<Case> cases = {
      {"complete", "daily", "", 0, {"daily  2/2 files  100%  52 B  "}},
      {"a listed file 404", "daily,broken", "", 1,
       {"daily  2/2 files  100%", "broken  2/2 files  100%  54 B"}},
      {"an index 404", "missing", "", 1, {"missing  not complete: no new index, 0 files failed"}},
      {"an unreachable upstream", "daily", "http://127.0.0.1:9", 1,
       {"daily  not complete: no new index"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure("updates=" + c.updates + "\n", c.server);
    std::string out;
    EXPECT_EQ(run({"--once"}, &out), c.status) << out;
    std::vector<std::string> lines = split_lines(out, "\n");
    ASSERT_EQ(lines.size(), c.lines.size()) << out;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
    }
    EXPECT_EQ(out.find('\r'), std::string::npos) << "no redraw off a terminal";
    if (c.updates == "daily,broken") {
      EXPECT_NE(lines[0].find("  complete"), std::string::npos);
      EXPECT_NE(lines[1].find("not complete: 1 files failed"), std::string::npos) << lines[1];
    }
  }
  std::string log = read_file(dir_ / "vestrel.log");
  EXPECT_EQ(log.find("minihttp("), std::string::npos) << "no LAN server";
  EXPECT_NE(read_file(dir_ / "vestrel.prom").find("vestrel_channel_pass_complete{channel=\"daily\"}"),
            std::string::npos);
  EXPECT_NE(read_file(dir_ / "vestrel.pass").find(" daily\n"), std::string::npos);
}

TEST_F(Once, CannotStartOrWrongCommandLine) {
  std::string out;
  EXPECT_EQ(run({"--once"}, &out), 3) << "no configuration: " << out;
  configure("updates=daily\n");
  EXPECT_EQ(run({"--once", "--strict"}, &out), 2) << out;
  EXPECT_EQ(run({"--once", "--statepath", "/tmp"}, &out), 2) << out;
  EXPECT_EQ(run({"--once", "--once"}, &out), 2) << out;
  EXPECT_FALSE(requested(upstream_, "/daily/update.ver"));
}

// The run waits for the hooks its passes started: one that fails is named
// on standard error and makes the status 1. A dry run of pruning logs what
// would go and deletes nothing; it goes only with --once.
TEST_F(Once, WaitsForItsHooksAndPrunesOnlyInEarnestWithoutTheDryRun) {
  std::string out;
  configure("updates=daily\nonchange=/bin/false\n");
  EXPECT_EQ(run({"--once"}, &out), 1) << out;
  EXPECT_NE(out.find("vestrel: daily: the onchange program failed"), std::string::npos) << out;
  EXPECT_NE(out.find("daily  2/2 files  100%"), std::string::npos) << out;

  // b.bin leaves the index: with prune=0 it is due at once.
  serve("daily/update.ver", "[A]\nfile=a.bin\nsize=5\n");
  configure("updates=daily\nprune=0\nprunemax=100\n");
  EXPECT_EQ(run({"--prune-dry-run"}, &out), 2) << out;
  EXPECT_EQ(run({"--check-config", "--prune-dry-run"}, &out), 2) << out;
  ASSERT_EQ(run({"--once"}, &out), 0) << out;  // the record starts from this index
  serve("daily/update.ver", kDaily);
  ASSERT_EQ(run({"--once"}, &out), 0) << out;
  serve("daily/update.ver", "[A]\nfile=a.bin\nsize=5\n");
  EXPECT_EQ(run({"--once", "--prune-dry-run"}, &out), 0) << out;
  EXPECT_TRUE(file_exists(dir_ / "mirror/daily/b.bin")) << read_file(dir_ / "vestrel.log");
  EXPECT_EQ(run({"--once"}, &out), 0) << out;
  EXPECT_FALSE(file_exists(dir_ / "mirror/daily/b.bin")) << read_file(dir_ / "vestrel.log");
  EXPECT_TRUE(file_exists(dir_ / "mirror/daily/a.bin"));
}

// A stop ends the run with 1, and what it did not reach is fetched by
// the next run, which completes.
TEST_F(Once, AStopEndsItIncompleteAndTheNextRunFetchesTheRest) {
  upstream_.on("/daily/a.bin", Reply::ok_after(3, "aaaaa"));
  configure("updates=daily\nconnections=1\n");
  Daemon once(dir_.path(), "", {"--once"});
  ASSERT_TRUE(wait_until(20, [&] { return requested(upstream_, "/daily/a.bin"); }));
  kill(once.pid(), SIGTERM);
  EXPECT_EQ(once.wait(20), 1);
  EXPECT_NE(read_file(dir_ / "stdio.txt").find("daily  "), std::string::npos);
  EXPECT_NE(read_file(dir_ / "stdio.txt").find("  stopped"), std::string::npos);
  EXPECT_FALSE(file_exists(dir_ / "mirror/daily/a.bin"));

  upstream_.on("/daily/a.bin", Reply::ok("aaaaa"));
  std::string out;
  EXPECT_EQ(run({"--once"}, &out), 0) << out;
  EXPECT_EQ(read_file(dir_ / "mirror/daily/a.bin"), "aaaaa");
  EXPECT_EQ(read_file(dir_ / "mirror/daily/b.bin"), "bbb");
}

// A daemon in its pass holds the lock: a --once names it and exits 3.
// A daemon whose pass meets the lock of a --once waits, says so once and
// serves its LAN clients meanwhile, and passes once the lock is let go.
TEST_F(Once, TheLockKeepsADaemonAndAOnceRunApart) {
  upstream_.on("/daily/a.bin", Reply::ok_after(3, "aaaaa"));
  configure("updates=daily\nconnections=1\n");
  {
    Daemon daemon(dir_.path());
    ASSERT_TRUE(wait_until(20, [&] { return requested(upstream_, "/daily/a.bin"); }));
    std::string out;
    EXPECT_EQ(run({"--once"}, &out), 3);
    EXPECT_NE(out.find("held by process " + std::to_string(daemon.pid())), std::string::npos)
        << out;
    EXPECT_EQ(daemon.stop(), 0);
  }

  upstream_.on("/daily/a.bin", Reply::ok_after(4, "aaaaa"));
  unlink((dir_ / "mirror/daily/a.bin").c_str());
  Daemon once(dir_.path(), "", {"--once"});
  ASSERT_TRUE(wait_until(20, [&] { return count_of(read_file(dir_ / "vestrel.log"),
                                                   "Doing a single update") == 1; }));
  Daemon daemon(dir_.path());
  ASSERT_TRUE(daemon.wait_for_log("is held by process " + std::to_string(once.pid()) +
                                  "; waiting for it."))
      << daemon.log();
  EXPECT_TRUE(wait_for_port(port_, 10)) << "the LAN server serves while the pass waits";
  EXPECT_EQ(once.wait(20), 0);
  ASSERT_TRUE(daemon.wait_for_log("Waiting for update time..", 30));
  std::string log = daemon.log();
  EXPECT_EQ(count_of(log, "; waiting for it."), 1) << log;
  EXPECT_EQ(count_of(log, "was let go."), 1) << log;
  EXPECT_EQ(daemon.stop(), 0);
}

// The progress line is redrawn in place on a terminal.
TEST_F(Once, ProgressIsRedrawnOnATerminal) {
  // b.bin is up to date and comes first: the line shows it done while
  // a.bin is on its way.
  const std::string index = "[B]\nfile=b.bin\nsize=3\n[A]\nfile=a.bin\nsize=5\n";
  serve("daily/update.ver", index);
  make_dir(dir_ / "mirror/daily");
  write_file(dir_ / "mirror/daily/update.ver", index);
  write_file(dir_ / "mirror/daily/b.bin", "bbb");
  upstream_.on("/daily/a.bin", Reply::ok_after(1, "aaaaa"));
  configure("updates=daily\nconnections=1\n");
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string argv0 = dir_ / "vestrel";
    execl(VESTREL_BINARY, argv0.c_str(), "--once", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has gone
    seen.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int raw = 0;
  waitpid(pid, &raw, 0);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
  EXPECT_NE(seen.find("\rdaily  fetching the index\033[K"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rdaily  1/2 files  50%"), std::string::npos) << seen;
  EXPECT_NE(seen.find(" left\033[K"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rdaily  2/2 files  100%  49 B  "), std::string::npos) << seen;
  EXPECT_NE(seen.find("  complete\033[K\r\n"), std::string::npos) << seen;
}

// --- the status check ---------------------------------------------------------

class Status : public Once {
 protected:
  // The record as a daemon writes it, with these channel lines.
  void record(const std::string& channels, const std::string& schedule = "04:30 16:30") {
    write_file(dir_ / "state/vestrel.status", "vestrel-status 1\nwritten 1\nupdateat " +
                                                  schedule + "\n" + channels);
  }
  std::string ago(long hours) { return std::to_string(time(nullptr) - hours * 3600); }
};

TEST_F(Status, AfterARunAndWithoutState) {
  configure("updates=daily\nupdateat=02:00,08:00\n");
  std::string out;
  EXPECT_EQ(run({"--status"}, &out), 2) << out;
  EXPECT_EQ(out.rfind("VESTREL CRITICAL - no state yet", 0), 0u) << out;
  ASSERT_EQ(run({"--once"}), 0);
  EXPECT_EQ(run({"--status"}, &out), 0) << out;
  // The longest gap is 18 h: 19 h to WARNING, 38 h to CRITICAL.
  EXPECT_EQ(out.rfind("VESTREL OK - 1 channel current | daily_age=", 0), 0u) << out;
  EXPECT_NE(out.find("s;68400;136800;0\ndaily: last complete pass "), std::string::npos) << out;
  EXPECT_NE(out.find(", 2 files\n"), std::string::npos) << out;
  // The configuration unreadable to the check: the same state, found in
  // the default place.
  chmod((dir_ / "vestrel.conf").c_str(), 0);
  if (access((dir_ / "vestrel.conf").c_str(), R_OK) != 0) {
    EXPECT_EQ(run({"--status"}, &out), 0) << out;
  }
}

TEST_F(Status, AgesAgainstTheLimits) {
  make_dir(dir_ / "state");
  struct Case {
    const char* what;
    std::string channels;
    std::vector<std::string> args;
    int status;
    std::string first;  // how the first line begins
  };
  const std::vector<Case> cases = {
      {"current", "channel " + ago(1) + " 5 0 0 daily\n", {}, 0, "VESTREL OK - 1 channel current"},
      {"past the default warning of 13 h", "channel " + ago(14) + " 5 0 0 daily\n", {}, 1,
       "VESTREL WARNING - 1 of 1 channels not current: daily | daily_age=Ns;46800;93600;0"},
      {"past the default critical", "channel " + ago(27) + " 5 0 0 daily\n", {}, 2,
       "VESTREL CRITICAL - 1 of 1 channels not current: daily"},
      {"--warning", "channel " + ago(3) + " 5 0 0 daily\n", {"--warning", "2"}, 1,
       "VESTREL WARNING - 1 of 1 channels not current: daily | daily_age=Ns;7200;14400;0"},
      {"--critical", "channel " + ago(3) + " 5 0 0 daily\n", {"--critical", "2"}, 2,
       "VESTREL CRITICAL"},
      {"no complete pass", "channel " + ago(1) + " 5 0 0 daily\nchannel 0 0 9 0 new one\n", {}, 2,
       "VESTREL CRITICAL - 1 of 2 channels not current: new one | daily_age="},
      {"no channel", "", {}, 2, "VESTREL CRITICAL - no channel in the state"},
      {"a bad --warning", "", {"--warning", "1.5"}, 3, "VESTREL UNKNOWN - --warning takes"},
      {"a wrong command line", "", {"--critical"}, 3, "VESTREL UNKNOWN - wrong command line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record(c.channels);
    std::vector<std::string> args = {"--status", "--statepath", dir_ / "state"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(run(args, &out), c.status) << out;
    // A second may pass between the record and the check: the age's
    // figure is not compared.
    std::string first = std::regex_replace(out, std::regex("_age=[0-9]+s;"), "_age=Ns;");
    EXPECT_EQ(first.rfind(c.first, 0), 0u) << out;
  }
  std::string out;
  record("channel 0 0 9 0 new one\n");
  run({"--status", "--statepath", dir_ / "state"}, &out);
  EXPECT_NE(out.find("| 'new one'_age=U;46800;93600;0\n"), std::string::npos) << out;

  write_file(dir_ / "state/vestrel.status", "not a record\n");
  EXPECT_EQ(run({"--status", "--statepath", dir_ / "state"}, &out), 3) << out;
  EXPECT_EQ(out.rfind("VESTREL UNKNOWN - cannot read ", 0), 0u) << out;
}

}  // namespace
