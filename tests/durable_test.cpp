// The real daemon when the disk fails it: a mirror and temporary tree on
// a small tmpfs that fills up, the order in which a pass brings its files,
// its refetch list and its index to the disk (seen with strace), what a
// pass leaves in temppath, and a restart after the daemon was killed in
// the middle of a pass. The tmpfs is mounted in a mount namespace of the
// test process's own, which the daemon inherits and which ends with the
// process: nothing stays mounted. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/prom.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

constexpr char kPassEnded[] = "update ended";
constexpr char kWaiting[] = "Waiting for update time..";

// Writes until the file system refuses another byte.
void fill_up(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  std::string chunk(64 * 1024, 'f');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  close(fd);
}

std::string complete_series(const std::string& channel) {
  return "vestrel_channel_pass_complete{channel=\"" + channel + "\"}";
}

class DurableDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(upstream_.started());
    upstream_.serve_directory(dir_ / "upstream");
    make_dir(dir_ / "upstream/daily");
    make_dir(fs_);
  }

  void TearDown() override {
    if (mounted_) umount2(fs_.c_str(), MNT_DETACH);
  }

  // A tmpfs of size bytes at fs_, seen by this process and its children.
  void mount_small_disk(const std::string& size) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", fs_.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0) << strerror(errno);
    mounted_ = true;
  }

  void serve(const std::string& name, const std::string& content) {
    write_file(dir_ / ("upstream/daily/" + name), content);
  }

  std::string mirror(const std::string& path) const { return fs_ + "/mirror/" + path; }
  std::string temp(const std::string& path) const { return fs_ + "/tmp/" + path; }

  void configure(const std::string& extra = "") {
    write_file(dir_ / "vestrel.conf",
               minimal_config(dir_.path(), "basepath=" + fs_ + "/mirror\ntemppath=" + fs_ +
                                               "/tmp\nupdates=daily\nstartup_server=" +
                                               upstream_.url() + "\n" + extra));
  }

  // Starts the daemon, lets it run its start-up pass and stops it.
  void run_one_pass() {
    int before = count_of(read_log(), kPassEnded);
    Daemon daemon(dir_.path());
    ASSERT_TRUE(daemon.wait_for_log(kWaiting, 30, before + 1)) << read_log();
    EXPECT_EQ(count_of(read_log(), kPassEnded), before + 1);
    EXPECT_EQ(daemon.stop(), 0);
  }

  std::string read_log() const {
    return file_exists(dir_ / "vestrel.log") ? read_file(dir_ / "vestrel.log") : "";
  }
  double pass_complete(const std::string& state = "") const {
    return metric_value(read_file((state.empty() ? dir_.path() : state) + "/vestrel.prom"),
                        complete_series("daily"));
  }

  Lines temp_entries() const { return entries(fs_ + "/tmp"); }

  // The pass's own files in the state directory (the program's, unless
  // statepath says otherwise).
  Lines state_files(const std::string& dir = "") const {
    Lines names;
    for (const std::string& name : entries(dir.empty() ? dir_.path() : dir)) {
      if (name.rfind("vestrel.refetch", 0) == 0 || name.rfind("vestrel.placed", 0) == 0 ||
          name == "vestrel.downloads") {
        names.push_back(name);
      }
    }
    return names;
  }

  // The files of channel ch requested since the first seen requests,
  // the index left out, sorted: downloads run side by side, and their
  // requests come in any order.
  Lines fetched_since(size_t seen, const std::string& ch) const {
    Lines fetched;
    Lines all = upstream_.requests();
    for (size_t i = seen; i < all.size(); ++i) {
      std::string path = request_path(all[i]);
      if (path != "/" + ch + "/update.ver") fetched.push_back(path.substr(ch.size() + 2));
    }
    std::sort(fetched.begin(), fetched.end());
    return fetched;
  }

  static Lines entries(const std::string& dir) {
    Lines names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::string fs_ = dir_ / "fs";
  bool mounted_ = false;
  Upstream upstream_;
};

// A changed file of the same length cannot be downloaded and the refetch
// list cannot be saved: the new index must not be installed, or the next
// passes would find the section unchanged and the old bytes of the right
// length, and call them up to date for ever.
TEST_F(DurableDaemon, FullDiskKeepsTheStoredIndexUntilTheFileIsPlaced) {
  mount_small_disk("1m");
  const std::string stored = "[X]\r\nversion=1\r\nfile=x.bin\r\nsize=65536\r\n";
  const std::string index = "[X]\r\nversion=2\r\nfile=x.bin\r\nsize=65536\r\n";
  serve("update.ver", index);
  serve("x.bin", std::string(65536, 'N'));
  make_dir(mirror("daily"));
  make_dir(fs_ + "/tmp");
  write_file(mirror("daily/update.ver"), stored);
  write_file(mirror("daily/x.bin"), std::string(65536, 'o'));
  // The last pass's download of the index keeps the page that the new
  // one needs; everything else is taken.
  write_file(temp("update.ver"), stored);
  // The state directory shares the disk: its list cannot be saved either.
  const std::string state = fs_ + "/state";
  make_dir(state);
  fill_up(fs_ + "/filler");
  configure("statepath=" + state + "\n");

  run_one_pass();
  std::string log = read_log();
  EXPECT_EQ(read_file(mirror("daily/update.ver")), stored) << log;
  EXPECT_EQ(read_file(mirror("daily/x.bin")), std::string(65536, 'o'));
  EXPECT_NE(log.find("sync_channel(): failed to save " + state + "/vestrel.refetch-6461696c79" +
                     " (No space left on device).\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("sync_channel(): the new update.ver is not installed, the stored index stays.\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(temp_entries(), Lines{"update.ver"}) << "no partial download";
  EXPECT_EQ(state_files(state), Lines{}) << "no work file";
  EXPECT_FALSE(file_exists(state + "/vestrel.prom")) << "nor room for the metrics";

  // With room again, the next pass compares against the old index.
  unlink((fs_ + "/filler").c_str());
  run_one_pass();
  log = read_log();
  EXPECT_EQ(read_file(mirror("daily/x.bin")), std::string(65536, 'N')) << log;
  EXPECT_EQ(read_file(mirror("daily/update.ver")), index);
  EXPECT_EQ(pass_complete(state), 1);
  EXPECT_EQ(count_of(log, "x.bin: is up-to-date."), 0) << log;
}

// The quoted strings of a line of strace's, in order.
Lines quoted_in(const std::string& line) {
  Lines quoted;
  for (size_t at = line.find('"'); at != std::string::npos;) {
    size_t end = line.find('"', at + 1);
    if (end == std::string::npos) break;
    quoted.push_back(line.substr(at + 1, end - at - 1));
    at = line.find('"', end + 1);
  }
  return quoted;
}

// What strace saw of a pass, in order: "create {path}" for a file opened
// with O_CREAT, "sync {path}" for fsync and fdatasync, "syncfs" for a sync
// of the whole file system, "rename {from} {to}".
Lines disk_events(const std::string& trace) {
  Lines events;
  for (const std::string& line : split_lines(read_file(trace), "\n")) {
    if (line.find("openat(") != std::string::npos) {
      if (line.find("O_CREAT") != std::string::npos && line.find(") = -") == std::string::npos &&
          !quoted_in(line).empty()) {
        events.push_back("create " + quoted_in(line)[0]);
      }
      continue;
    }
    if (line.find(") = 0") == std::string::npos) continue;
    if (line.find("syncfs(") != std::string::npos) {
      events.push_back("syncfs");
    } else if (line.find("sync(") != std::string::npos) {
      size_t open = line.find('<'), close = line.find(">)");
      if (open != std::string::npos && close != std::string::npos) {
        events.push_back("sync " + line.substr(open + 1, close - open - 1));
      }
    } else if (line.find("rename") != std::string::npos) {
      Lines quoted = quoted_in(line);
      if (quoted.size() == 2) events.push_back("rename " + quoted[0] + " " + quoted[1]);
    }
  }
  return events;
}

// Position of the first event equal to want at or after from; npos if none.
size_t find_event(const Lines& events, const std::string& want, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i] == want) return i;
  }
  return std::string::npos;
}

// True when a sync of path, or of the whole file system, comes between
// the last creation of path before the event at `before` and that event.
bool synced_since_written(const Lines& events, const std::string& path, size_t before) {
  for (size_t i = before; i-- > 0;) {
    if (events[i] == "create " + path) return false;
    if (events[i] == "sync " + path || events[i] == "syncfs") return true;
  }
  return false;
}

// Data before name, name before index: each download is synced before it
// is renamed into the mirror, the directories that received files are
// synced once each before the index goes in, the refetch list is synced,
// renamed and its directory synced before that too, and the index's own
// directory after it.
TEST_F(DurableDaemon, PassBringsDataThenNamesThenTheIndexToTheDisk) {
  serve("update.ver", "[A]\r\nfile=a.bin\r\nsize=1\r\n[B]\r\nfile=sub/b.bin\r\nsize=1\r\n"
                      "[C]\r\nfile=c.bin\r\nsize=1\r\n[D]\r\nfile=d.bin\r\nsize=1\r\n");
  serve("a.bin", "a");
  make_dir(dir_ / "upstream/daily/sub");
  serve("sub/b.bin", "b");
  serve("d.bin", "d");  // c.bin is missing upstream: the list is saved
  configure();
  std::filesystem::create_symlink(VESTREL_BINARY, dir_ / "vestrel");
  std::string trace = dir_ / "trace.txt";
  pid_t tracer = spawn("strace", {"strace", "-f", "-y", "-qq", "-o", trace, "-e",
                                  "trace=openat,fsync,fdatasync,syncfs,rename,renameat,renameat2",
                                  dir_ / "vestrel"});
  ASSERT_GT(tracer, 0);
  pid_t daemon = -1;
  bool waited = wait_until(30, [&] { return count_of(read_log(), kWaiting) > 0; });
  std::string children = read_file("/proc/" + std::to_string(tracer) + "/task/" +
                                   std::to_string(tracer) + "/children");
  daemon = atoi(children.c_str());
  if (daemon > 0) kill(daemon, SIGTERM);
  end_process(tracer, 10);
  ASSERT_TRUE(waited) << read_log();

  Lines events = disk_events(trace);
  std::string text;
  for (const std::string& e : events) text += e + "\n";
  const std::string tmp = fs_ + "/tmp", daily = fs_ + "/mirror/daily";
  size_t index_in = find_event(events, "rename " + tmp + "/update.ver " + daily + "/update.ver");
  ASSERT_NE(index_in, std::string::npos) << text;
  for (const char* name : {"a.bin", "sub/b.bin", "d.bin"}) {
    SCOPED_TRACE(name);
    std::string from = tmp + "/" + std::string(name).substr(std::string(name).rfind('/') + 1);
    size_t placed = find_event(events, "rename " + from + " " + daily + "/" + name);
    ASSERT_NE(placed, std::string::npos) << text;
    EXPECT_TRUE(synced_since_written(events, from, placed)) << text;
  }
  EXPECT_TRUE(synced_since_written(events, tmp + "/update.ver", index_in)) << text;
  for (const std::string& dir : {daily, daily + "/sub"}) {
    size_t synced = find_event(events, "sync " + dir);
    EXPECT_LT(synced, index_in) << dir << "\n" << text;
    EXPECT_EQ(find_event(events, "sync " + dir, synced + 1), find_event(events, "sync " + dir, index_in))
        << "one sync of " << dir << " before the index\n" << text;
  }
  const std::string state = dir_.path();
  size_t list_in =
      find_event(events, "rename " + state + "/vestrel.refetch.new " + state + "/vestrel.refetch-6461696c79");
  ASSERT_NE(list_in, std::string::npos) << text;
  size_t list_dir = find_event(events, "sync " + state, list_in);
  EXPECT_TRUE(synced_since_written(events, state + "/vestrel.refetch.new", list_in)) << text;
  EXPECT_LT(list_in, list_dir) << text;
  EXPECT_LT(list_dir, index_in) << text;
  EXPECT_NE(find_event(events, "sync " + daily, index_in), std::string::npos) << text;
  // The record of passes (here written as the channel's first pass starts,
  // since c.bin keeps this one from completing): data, name, directory.
  size_t record_in = find_event(events, "rename " + state + "/vestrel.pass.tmp " + state + "/vestrel.pass");
  ASSERT_NE(record_in, std::string::npos) << text;
  EXPECT_TRUE(synced_since_written(events, state + "/vestrel.pass.tmp", record_in)) << text;
  EXPECT_NE(find_event(events, "sync " + state, record_in), std::string::npos) << text;
}

// What a pass leaves in temppath goes: downloads of names either index
// lists, the files of a channel that updates no longer names, the work
// files of a crash or a failed unpacking; what the daemon cannot have made
// stays. Mirror files are data, not programs.
TEST_F(DurableDaemon, PassSweepsOnlyItsOwnLeftoversFromTemppath) {
  const std::string stored = "[A]\r\nfile=a.bin\r\nsize=1\r\n[G]\r\nfile=sub/gone.bin\r\nsize=1\r\n";
  const std::string index = "[A]\r\nfile=a.bin\r\nsize=1\r\n[N]\r\nfile=new.bin\r\nsize=1\r\n"
                            "[M]\r\nfile=missing.bin\r\nsize=1\r\n[EXPIRE]\r\nExpireList=exp.lst\r\n";
  serve("update.ver", index);
  serve("new.bin", "n");  // missing.bin and exp.lst are not upstream
  make_dir(mirror("daily"));
  write_file(mirror("daily/update.ver"), stored);
  write_file(mirror("daily/a.bin"), "a");
  make_dir(fs_ + "/tmp/keep.d");
  // An earlier version's files of a channel no longer named ("old") go
  // from temppath, and so do this version's from the state directory.
  const Lines left = {"a.bin", "gone.bin", "exp.lst", "$tempf$", "$r.new$", "$r6f6c64$", "$p6f6c64$"};
  const Lines kept = {"$p6F6C64$", "$rzz$", "keep.d", "notes.txt"};
  const Lines state_left = {"vestrel.refetch-6f6c64", "vestrel.placed-6f6c64", "vestrel.refetch.new"};
  // This channel's refetch list names missing.bin after the pass.
  const Lines state_kept = {"vestrel.refetch-6461696c79", "vestrel.refetch-6F6C64", "vestrel.refetch-zz"};
  for (const std::string& name : left) write_file(temp(name), "x");
  for (const std::string& name : kept) {
    if (name != "keep.d") write_file(temp(name), "x");
  }
  for (const std::string& name : state_left) write_file(dir_ / name, "x");
  for (const std::string& name : state_kept) {
    if (name != state_kept[0]) write_file(dir_ / name, "x");
  }
  configure();
  umask(022);
  run_one_pass();

  EXPECT_EQ(temp_entries(), kept) << read_log();
  EXPECT_EQ(state_files(), state_kept);
  EXPECT_EQ(read_file(dir_ / state_kept[0]), "missing.bin\n");
  struct stat st;
  ASSERT_EQ(stat(mirror("daily/new.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "0666 less the umask";

  // Where temppath lies inside the mirror, a listed name's download path
  // may be a mirror file: nothing listed is swept there.
  configure("temppath=" + fs_ + "/mirror/daily\n");
  run_one_pass();
  EXPECT_TRUE(file_exists(mirror("daily/a.bin")));
  EXPECT_TRUE(file_exists(mirror("daily/new.bin")));
}

// A pass killed in the middle leaves the record of what it placed: started
// again under the same index, the daemon fetches only the rest, and a file
// that was replaced since is fetched again. Under an index that changed in
// between, or with the record lost, everything is fetched again.
TEST_F(DurableDaemon, RestartAfterAKillFetchesOnlyWhatWasNotPlaced) {
  struct Case {
    const char* channel;
    bool index_changes;
    bool record_lost;
    Lines fetched_after_restart;
  } cases[] = {
      {"same", false, false, {"b.bin", "d.bin"}},
      {"changed", true, false, {"a.bin", "b.bin", "c.bin", "d.bin"}},
      {"lost", false, true, {"a.bin", "b.bin", "c.bin", "d.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    const std::string ch = c.channel;
    const std::string index = "[A]\r\nfile=a.bin\r\nsize=1\r\n[B]\r\nfile=b.bin\r\nsize=1\r\n"
                              "[C]\r\nfile=c.bin\r\nsize=1\r\n[D]\r\nfile=d.bin\r\nsize=1\r\n";
    make_dir(dir_ / ("upstream/" + ch));
    write_file(dir_ / ("upstream/" + ch + "/update.ver"), index);
    write_file(dir_ / ("upstream/" + ch + "/a.bin"), "a");
    write_file(dir_ / ("upstream/" + ch + "/b.bin"), "b");
    // c.bin comes late enough for a and b to be placed before d.bin's
    // download, which hangs until the kill.
    upstream_.on("/" + ch + "/c.bin", Reply::ok_after(1.5, "c"));
    upstream_.on("/" + ch + "/d.bin", Reply::ok_after(60, "d"));
    configure("updates=" + ch + "\n");
    std::string mirror_dir = fs_ + "/mirror/" + ch + "/";
    {
      Daemon daemon(dir_.path());
      EXPECT_TRUE(wait_until(30, [&] { return file_exists(mirror_dir + "c.bin"); })) << read_log();
      kill(daemon.pid(), SIGKILL);
      daemon.wait();
    }
    ASSERT_TRUE(file_exists(mirror_dir + "a.bin"));
    ASSERT_FALSE(file_exists(mirror_dir + "update.ver"));
    // Another file of the same length takes b.bin's place.
    write_file(mirror_dir + "b.new", "x");
    rename((mirror_dir + "b.new").c_str(), (mirror_dir + "b.bin").c_str());
    if (c.index_changes) write_file(dir_ / ("upstream/" + ch + "/update.ver"), "[INFO]\r\nserial=2\r\n" + index);
    if (c.record_lost) {
      for (const std::string& name : state_files()) {
        if (name.rfind("vestrel.placed-", 0) == 0) write_file(dir_ / name, "");
      }
    }
    upstream_.on("/" + ch + "/d.bin", Reply::ok("d"));
    size_t seen = upstream_.requests().size();

    run_one_pass();
    EXPECT_EQ(fetched_since(seen, ch), c.fetched_after_restart) << read_log();
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
      EXPECT_EQ(read_file(mirror_dir + name), std::string(1, name[0])) << name;
    }
    EXPECT_TRUE(file_exists(mirror_dir + "update.ver"));
    EXPECT_EQ(temp_entries(), Lines{});
    EXPECT_EQ(state_files(), Lines{}) << "the record goes once the index is in place";
  }
}

// A slow download is placed in a later batch than files listed after it,
// so the record holds its line out of the walk's order: restarted after a
// kill, the pass still finds every file that was placed, and fetches only
// the one whose download the kill cut.
TEST_F(DurableDaemon, RestartAfterAKillFindsFilesPlacedOutOfTheWalksOrder) {
  const std::string index = "[A]\r\nfile=a.bin\r\nsize=1\r\n[B]\r\nfile=b.bin\r\nsize=1\r\n"
                            "[C]\r\nfile=c.bin\r\nsize=1\r\n[D]\r\nfile=d.bin\r\nsize=1\r\n";
  serve("update.ver", index);
  serve("a.bin", "a");
  serve("c.bin", "c");
  // a.bin and c.bin are placed a second after they arrive, while b.bin is
  // still on its way; d.bin hangs until the kill.
  upstream_.on("/daily/b.bin", Reply::ok_after(1.5, "b"));
  upstream_.on("/daily/d.bin", Reply::ok_after(60, "d"));
  configure();
  const std::string daily = fs_ + "/mirror/daily/";
  {
    Daemon daemon(dir_.path());
    EXPECT_TRUE(wait_until(30, [&] { return file_exists(daily + "b.bin"); })) << read_log();
    kill(daemon.pid(), SIGKILL);
    daemon.wait();
  }
  ASSERT_TRUE(file_exists(daily + "c.bin"));
  ASSERT_FALSE(file_exists(daily + "update.ver"));
  upstream_.on("/daily/d.bin", Reply::ok("d"));
  size_t seen = upstream_.requests().size();

  run_one_pass();
  EXPECT_EQ(fetched_since(seen, "daily"), Lines{"d.bin"}) << read_log();
  EXPECT_EQ(count_of(read_log(), "b.bin: placed before under this index."), 1);
  EXPECT_EQ(read_file(daily + "update.ver"), index);
}

// A download cut by a kill is the daemon's own, named in its journal: the
// next pass removes it, the index that listed it replaced by one that
// lists it no more, and nothing that the daemon did not create. A journal
// that was lost, or one for another temppath, costs the leftover only.
TEST_F(DurableDaemon, DownloadCutByAKillIsRemovedByTheNextPassWhenListedNoMore) {
  struct Case {
    const char* channel;
    bool journal_lost;
    bool temppath_moved;
  } cases[] = {
      {"kept", false, false},
      {"lost", true, false},
      {"moved", false, true},  // last: the others use the first temppath
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    const std::string ch = c.channel;
    make_dir(dir_ / ("upstream/" + ch));
    // Each download stores a few bytes, then waits for the rest.
    Reply cut = Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'p'));
    cut.hold_s = 60;
    upstream_.on("/" + ch + "/update.ver", Reply::ok("[E]\r\nfile=engine-1.bin\r\n[S]\r\nfile=sub\\part-1.bin\r\n"));
    upstream_.on("/" + ch + "/engine-1.bin", cut);
    upstream_.on("/" + ch + "/sub\\part-1.bin", cut);
    configure("updates=" + ch + "\n");
    {
      Daemon daemon(dir_.path());
      EXPECT_TRUE(wait_until(30, [&] { return file_exists(temp("engine-1.bin")) && file_exists(temp("sub/part-1.bin")); }))
          << read_log();
      kill(daemon.pid(), SIGKILL);
      daemon.wait();
    }
    // The next version of the engine replaces the one that was cut.
    upstream_.on("/" + ch + "/update.ver", Reply::ok("[E]\r\nfile=engine-2.bin\r\n"));
    upstream_.on("/" + ch + "/engine-2.bin", Reply::ok("2"));
    write_file(temp("notes.txt"), "the operator's");
    write_file(temp("engine-0.bin"), "named like an engine, not downloaded");
    if (c.journal_lost) unlink((dir_ / "vestrel.downloads").c_str());
    std::string other = fs_ + "/tmp2";
    if (c.temppath_moved) {
      make_dir(other + "/sub");
      write_file(other + "/engine-1.bin", "another temppath's");
      write_file(other + "/sub/part-1.bin", "another temppath's");
      configure("updates=" + ch + "\ntemppath=" + other + "\n");
    }

    run_one_pass();
    EXPECT_EQ(read_file(fs_ + "/mirror/" + ch + "/engine-2.bin"), "2") << read_log();
    bool removed = !c.journal_lost && !c.temppath_moved;
    EXPECT_EQ(file_exists(temp("engine-1.bin")), !removed);
    EXPECT_EQ(file_exists(temp("sub/part-1.bin")), !removed);
    EXPECT_EQ(read_file(temp("notes.txt")), "the operator's");
    EXPECT_EQ(read_file(temp("engine-0.bin")), "named like an engine, not downloaded");
    if (c.temppath_moved) {
      EXPECT_EQ(read_file(other + "/engine-1.bin"), "another temppath's");
      EXPECT_EQ(read_file(other + "/sub/part-1.bin"), "another temppath's");
    }
    EXPECT_EQ(state_files(), Lines{}) << "the journal goes with the pass";
    unlink(temp("engine-1.bin").c_str());
    unlink(temp("sub/part-1.bin").c_str());
  }
}

// With temppath on another file system than basepath, a rename cannot
// place a download: the failure says so.
TEST_F(DurableDaemon, PlacementAcrossFileSystemsNamesTheReason) {
  mount_small_disk("1m");
  make_dir(fs_ + "/tmp");
  serve("update.ver", "[A]\r\nfile=a.bin\r\nsize=1\r\n");
  serve("a.bin", "a");
  write_file(dir_ / "vestrel.conf",
             minimal_config(dir_.path(), "temppath=" + fs_ + "/tmp\nupdates=daily\nstartup_server=" +
                                             upstream_.url() + "\n"));
  run_one_pass();
  EXPECT_EQ(count_of(read_log(), "MoveFileEx(" + temp("a.bin") + "," + dir_.path() +
                                     "/mirror/daily/a.bin) failed (Invalid cross-device link). "
                                     "ClientIsDownloading=0.\r\n"),
            1)
      << read_log();
}

}  // namespace
