// The channel pass, run in-process against the scripted upstream, which
// can answer a path one way and then another: a failed file fetched again
// until it is placed, a stop at each point of the pass, downloads that
// overlap, and the lists an earlier version left in temppath.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/stop.h"
#include "mirror/sync.h"
#include "support/rar_fixtures.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

// Passes against the scripted upstream, which can answer a path one way
// and then another; StoppedPass raises a stop while it holds back a reply.
class ScriptedPass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(upstream_.started());
    use_exe_dir(dir_.path());
    write_file(dir_ / "vestrel.conf", minimal_config(dir_.path(), "startup_server=" + upstream_.url() + "\n"));
    ASSERT_EQ(config_load(), 0);
    log_start(dir_.path().c_str());
    make_dir(dir_ / "upstream/daily");
    upstream_.serve_directory(dir_ / "upstream");
  }

  // Raises the stop state once the upstream has accepted `connections`.
  std::thread stop_at_connection(int connections) {
    return std::thread([this, connections] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (upstream_.connections() < connections && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      stop_state.store(kStopRequested);
    });
  }

  Lines paths_requested() const {
    Lines paths;
    for (const std::string& r : upstream_.requests()) paths.push_back(request_path(r));
    return paths;
  }

  // Lists left in the state directory (the program's, here) for the next pass.
  Lines refetch_lists() const {
    Lines found;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (name.rfind("vestrel.refetch-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  TempDir dir_;
  Upstream upstream_;
};

using StoppedPass = ScriptedPass;

}  // namespace

TEST_F(ScriptedPass, FailedFileIsFetchedAgainUntilItIsPlaced) {
  // The section changes, the length does not: once the index is
  // installed, only the memory of the failure gets e.bin fetched.
  std::string stored = "[E]\r\nversion=41\r\nfile=e.bin\r\nsize=3\r\n";
  std::string index = "[E]\r\nversion=42\r\nfile=e.bin\r\nsize=3\r\n";
  Reply not_found = Reply::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    const char* what;
    Reply first_answer;
    bool directory_in_the_way;
  } cases[] = {
      {"the download failed", not_found, false},
      {"the placement failed", Reply::ok("new"), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string channel = "c" + std::to_string(++n);
    std::string local = dir_ / ("mirror/" + channel + "/e.bin");
    make_dir(dir_ / ("mirror/" + channel));
    write_file(dir_ / ("mirror/" + channel + "/update.ver"), stored);
    if (c.directory_in_the_way) {
      make_dir(local + "/in-the-way");
    } else {
      write_file(local, "old");
    }
    make_dir(dir_ / ("upstream/" + channel));
    write_file(dir_ / ("upstream/" + channel + "/update.ver"), index);
    upstream_.on("/" + channel + "/e.bin", c.first_answer);

    size_t seen = upstream_.requests().size();
    auto requested_since = [&] {
      Lines all = paths_requested();
      Lines fresh(all.begin() + static_cast<long>(seen), all.end());
      seen = all.size();
      return fresh;
    };
    std::string e_bin = "/" + channel + "/e.bin";
    std::string update_ver = "/" + channel + "/update.ver";

    sync_channel(channel.c_str());
    EXPECT_EQ(requested_since(), (Lines{update_ver, e_bin}));
    EXPECT_EQ(read_file(dir_ / ("mirror/" + channel + "/update.ver")), index) << "installed all the same";
    EXPECT_EQ(refetch_lists().size(), 1u);

    // Between the passes the obstacle goes and an old copy of the right
    // length appears: only the list can tell that it is stale.
    std::filesystem::remove_all(local);
    write_file(local, "old");
    upstream_.on(e_bin, Reply::ok("new"));
    sync_channel(channel.c_str());
    EXPECT_EQ(requested_since(), (Lines{update_ver, e_bin}));
    EXPECT_EQ(read_file(local), "new");
    EXPECT_EQ(refetch_lists(), Lines{});

    sync_channel(channel.c_str());
    EXPECT_EQ(requested_since(), Lines{update_ver}) << "treated normally again";
  }
  std::string text = read_file(dir_ / "vestrel.log");
  EXPECT_EQ(count_of(text, "e.bin: fetching again.\r\n"), 2) << text;
  EXPECT_EQ(count_of(text, "e.bin: is up-to-date.\r\n"), 2) << text;
}

TEST_F(StoppedPass, StopDuringTheWalkStillInstallsTheIndex) {
  std::string index = "[A]\r\nfile=a.bin\r\nsize=1\r\n[B]\r\nfile=b.bin\r\nsize=1\r\n"
                      "[C]\r\nfile=c.bin\r\nsize=1\r\n[D]\r\nfile=d.bin\r\nsize=1\r\n";
  write_file(dir_ / "upstream/daily/update.ver", index);
  for (const char* name : {"a.bin", "c.bin", "d.bin"}) write_file(dir_ / "upstream/daily/" + name, "x");
  // b.bin is held back long enough for the stop to arrive during it.
  upstream_.on("/daily/b.bin", Reply::ok_after(1, "b"));
  make_dir(dir_ / "mirror/daily");
  write_file(dir_ / "mirror/daily/d.bin", "d");  // already of the right length
  // One download at a time, so the stop finds the walk at b.bin.
  write_file(dir_ / "vestrel.conf",
             minimal_config(dir_.path(), "startup_server=" + upstream_.url() + "\nconnections=1\n"));
  ASSERT_EQ(config_load(), 0);

  std::thread stopper = stop_at_connection(3);
  sync_channel("daily");
  stopper.join();

  // The stop may end b.bin's download before its request was sent.
  Lines first = paths_requested();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(Lines(first.begin(), first.begin() + 2), (Lines{"/daily/update.ver", "/daily/a.bin"}));
  EXPECT_TRUE(first[2] == "/daily/b.bin" || first[2].empty()) << first[2];
  EXPECT_FALSE(file_exists(dir_ / "mirror/daily/b.bin")) << "the download under way was stopped";
  EXPECT_EQ(read_file(dir_ / "mirror/daily/update.ver"), index);

  // The next pass finds every section unchanged, but fetches the files
  // that the stopped walk would have fetched: b.bin was stopped, c.bin is
  // missing, and d.bin, though of the right length, was not in the older
  // index.
  stop_state.store(kRunning);
  sync_channel("daily");
  Lines all = paths_requested();
  Lines second(all.begin() + 3, all.end());
  EXPECT_EQ(second, (Lines{"/daily/update.ver", "/daily/b.bin", "/daily/c.bin", "/daily/d.bin"}));
  EXPECT_EQ(read_file(dir_ / "mirror/daily/b.bin"), "b");
  EXPECT_EQ(read_file(dir_ / "mirror/daily/d.bin"), "x");

  sync_channel("daily");
  all = paths_requested();
  EXPECT_EQ(Lines(all.begin() + 7, all.end()), Lines{"/daily/update.ver"}) << "all up to date";
}

TEST_F(StoppedPass, StopBeforeTheWalkRemembersOnlyWhatNeededFetching) {
  std::string stored = "[A]\r\nfile=a.bin\r\nsize=1\r\n[B]\r\nversion=1\r\nfile=b.bin\r\nsize=1\r\n";
  std::string index = "[A]\r\nfile=a.bin\r\nsize=1\r\n[B]\r\nversion=2\r\nfile=b.bin\r\nsize=1\r\n";
  make_dir(dir_ / "mirror/daily");
  write_file(dir_ / "mirror/daily/update.ver", stored);
  write_file(dir_ / "mirror/daily/a.bin", "a");
  write_file(dir_ / "mirror/daily/b.bin", "b");
  write_file(dir_ / "upstream/daily/a.bin", "A");
  write_file(dir_ / "upstream/daily/b.bin", "B");
  upstream_.on("/daily/update.ver", Reply::ok_after(1, index));
  std::thread stopper = stop_at_connection(1);
  sync_channel("daily");
  stopper.join();
  stop_state.store(kRunning);
  // The stop ended the index's download: the stored index stays.
  EXPECT_EQ(read_file(dir_ / "mirror/daily/update.ver"), stored);

  // A was up to date and stays so; B had changed.
  upstream_.on("/daily/update.ver", Reply::ok(index));
  sync_channel("daily");
  Lines all = paths_requested();
  EXPECT_EQ(Lines(all.begin() + 1, all.end()), (Lines{"/daily/update.ver", "/daily/b.bin"}));
  EXPECT_EQ(read_file(dir_ / "mirror/daily/a.bin"), "a");
  EXPECT_EQ(read_file(dir_ / "mirror/daily/b.bin"), "B");
}

TEST_F(StoppedPass, StopDuringTheIndexDownloadEndsBeforeTheFirstSection) {
  std::string index = "[A]\r\nfile=a.bin\r\n";
  write_file(dir_ / "upstream/daily/a.bin", "a");
  upstream_.on("/daily/update.ver", Reply::ok_after(1, index));
  std::thread stopper = stop_at_connection(1);
  sync_channel("daily");
  stopper.join();
  // The stop may end the download before its request was sent.
  Lines requested = paths_requested();
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_TRUE(requested[0] == "/daily/update.ver" || requested[0].empty()) << requested[0];
  EXPECT_FALSE(file_exists(dir_ / "mirror/daily/update.ver")) << "the index's download was stopped";
  EXPECT_EQ(count_of(read_file(dir_ / "vestrel.log"), "httpget(): stopped.\r\n"), 1);
}

TEST_F(StoppedPass, StopBeforeThePackedIndexIsUnpackedEndsThePass) {
  // The stop arrives while the packed index is on its way: the unpacking
  // that follows is stopped, and nothing of the new index is installed.
  std::string stored = "[A]\r\nfile=a.bin\r\nsize=1\r\n";
  make_dir(dir_ / "mirror/daily");
  write_file(dir_ / "mirror/daily/update.ver", stored);
  make_dir(dir_ / "packing");
  write_file(dir_ / "packing/update.ver", "[B]\r\nfile=b.bin\r\n");
  ASSERT_TRUE(make_rar(dir_ / "packing", "packed.rar", {"update.ver"}, {"-m0"}));
  upstream_.on("/daily/update.ver", Reply::ok_after(1, read_file(dir_ / "packing/packed.rar")));
  std::thread stopper = stop_at_connection(1);
  sync_channel("daily");
  stopper.join();
  stop_state.store(kRunning);

  // The stop may end the download before its request was sent.
  Lines requested = paths_requested();
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_TRUE(requested[0] == "/daily/update.ver" || requested[0].empty()) << requested[0];
  EXPECT_EQ(read_file(dir_ / "mirror/daily/update.ver"), stored);
  EXPECT_FALSE(file_exists(dir_ / "tmp/update.ver")) << "not unpacked";
}

// With connections above 1 the walk goes on while downloads wait on the
// upstream; each download's lines carry its slot's tag.
TEST_F(ScriptedPass, ConcurrentDownloadsOverlapAndTagTheirLines) {
  std::string index = "[A]\r\nfile=one/x.bin\r\nsize=3\r\n[B]\r\nfile=a.bin\r\nsize=1\r\n"
                      "[C]\r\nfile=b.bin\r\nsize=1\r\n[D]\r\nfile=two/x.bin\r\nsize=4\r\n";
  write_file(dir_ / "upstream/daily/update.ver", index);
  write_file(dir_ / "upstream/daily/a.bin", "a");
  write_file(dir_ / "upstream/daily/b.bin", "b");
  make_dir(dir_ / "upstream/daily/two");
  write_file(dir_ / "upstream/daily/two/x.bin", "two!");
  // Held back: a.bin and b.bin arrive meanwhile, while two/x.bin, which
  // lands at the same temporary path, has to wait for it.
  upstream_.on("/daily/one/x.bin", Reply::ok_after(2, "one"));

  sync_channel("daily");

  EXPECT_EQ(read_file(dir_ / "mirror/daily/one/x.bin"), "one");
  EXPECT_EQ(read_file(dir_ / "mirror/daily/two/x.bin"), "two!") << read_file(dir_ / "vestrel.log");
  EXPECT_EQ(read_file(dir_ / "mirror/daily/a.bin"), "a");
  EXPECT_EQ(read_file(dir_ / "mirror/daily/update.ver"), index);
  Lines requested = paths_requested();
  ASSERT_EQ(requested.size(), 5u);
  EXPECT_EQ(requested.back(), "/daily/two/x.bin");

  // Each download's lines carry one tag, "[1] " to "[4] ", from its first
  // line to its last; the index's carry none.
  Lines lines = log_messages(read_file(dir_ / "vestrel.log"));
  auto line_of = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return i;
    return lines.size();
  };
  auto tag_of = [&](size_t i) { return i < lines.size() ? lines[i].substr(0, 4) : std::string(); };
  std::string base = upstream_.url() + "/daily/";
  size_t index_done = line_of(base + "update.ver downloaded (");
  ASSERT_LT(index_done, lines.size());
  EXPECT_EQ(lines[index_done].rfind("http://", 0), 0u) << lines[index_done];
  for (const char* name : {"one/x.bin", "a.bin", "b.bin", "two/x.bin"}) {
    SCOPED_TRACE(name);
    size_t first = line_of(std::string("/daily/") + name + "]");
    size_t last = line_of(base + name + " downloaded (");
    ASSERT_LT(last, lines.size());
    std::string tag = tag_of(first);
    EXPECT_TRUE(tag.size() == 4 && tag[0] == '[' && tag[1] >= '1' && tag[1] <= '4' && tag[2] == ']')
        << lines[first];
    EXPECT_EQ(tag_of(last), tag) << lines[last];
  }
  // a.bin was fetched while one/x.bin was held back, and two/x.bin only
  // started once one/x.bin had arrived.
  EXPECT_LT(line_of(base + "a.bin downloaded ("), line_of(base + "one/x.bin downloaded ("));
  EXPECT_LT(line_of(base + "one/x.bin downloaded ("), line_of("/daily/two/x.bin]"));

  sync_channel("daily");
  requested = paths_requested();
  EXPECT_EQ(Lines(requested.begin() + 5, requested.end()), Lines{"/daily/update.ver"})
      << "all up to date";
}

// A stop while several downloads are out: each ends, nothing half-arrived
// is placed, the index is installed, and the next pass fetches exactly
// what is missing.
TEST_F(StoppedPass, StopWithDownloadsOutRemembersEachOfThem) {
  std::string index;
  for (char c = 'a'; c <= 'h'; ++c) {
    std::string name = std::string(1, c) + ".bin";
    index += "[" + std::string(1, static_cast<char>(c - 32)) + "]\r\nfile=" + name + "\r\nsize=1\r\n";
    upstream_.on("/daily/" + name, Reply::ok_after(3, std::string(1, c)));
  }
  write_file(dir_ / "upstream/daily/update.ver", index);
  std::thread stopper = stop_at_connection(4);
  sync_channel("daily");
  stopper.join();
  stop_state.store(kRunning);
  EXPECT_EQ(read_file(dir_ / "mirror/daily/update.ver"), index) << read_file(dir_ / "vestrel.log");
  EXPECT_FALSE(file_exists(dir_ / "mirror/daily/a.bin")) << "its download was stopped";
  EXPECT_EQ(refetch_lists().size(), 1u);

  for (char c = 'a'; c <= 'h'; ++c) upstream_.on("/daily/" + std::string(1, c) + ".bin",
                                                 Reply::ok(std::string(1, c)));
  sync_channel("daily");
  for (char c = 'a'; c <= 'h'; ++c) {
    EXPECT_EQ(read_file(dir_ / ("mirror/daily/" + std::string(1, c) + ".bin")), std::string(1, c));
  }
  size_t before = paths_requested().size();
  sync_channel("daily");
  EXPECT_EQ(paths_requested().size(), before + 1) << "all up to date";
}

// A listed file may bear any name, the names that the pass once gave its
// own files in temppath among them: each is mirrored byte for byte, beside
// an index that arrives packed, and the pass's lists and records stay
// apart from every download.
TEST_F(ScriptedPass, ListedNamesLikeThePassOwnFilesAreMirroredIntact) {
  const Lines names = {"$p6461696c79$", "$r6461696c79$", "$r.new$", "$tempf$", "vestrel.downloads"};
  std::string index;
  int n = 0;
  for (const std::string& name : names) {
    std::string body = "the listed file " + name + "\n";
    index += "[F" + std::to_string(++n) + "]\r\nfile=" + name + "\r\nsize=" + std::to_string(body.size()) + "\r\n";
    write_file(dir_ / ("upstream/daily/" + name), body);
  }
  // Not upstream: the pass writes its refetch list after every download.
  index += "[M]\r\nfile=missing.bin\r\nsize=1\r\n";
  make_dir(dir_ / "packing");
  write_file(dir_ / "packing/update.ver", index);
  ASSERT_TRUE(make_rar(dir_ / "packing", "packed.rar", {"update.ver"}));
  write_file(dir_ / "upstream/daily/update.ver", read_file(dir_ / "packing/packed.rar"));

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    size_t seen = upstream_.requests().size();
    sync_channel("daily");
    for (const std::string& name : names) {
      EXPECT_EQ(read_file(dir_ / ("mirror/daily/" + name)), "the listed file " + name + "\n") << name;
    }
    EXPECT_EQ(read_file(dir_ / "mirror/daily/update.ver"), index);
    EXPECT_EQ(read_file(dir_ / "vestrel.refetch-6461696c79"), "missing.bin\n");
    Lines all = paths_requested();
    if (pass == 2) {
      EXPECT_EQ(Lines(all.begin() + static_cast<long>(seen), all.end()),
                (Lines{"/daily/update.ver", "/daily/missing.bin"}))
          << "the others are up to date";
    }
  }
}

// An earlier version kept the refetch lists in temppath. The first pass
// takes over the list of every channel in force before its first
// download, so what it names is fetched again, and the old files go.
TEST_F(ScriptedPass, ListsThatAnEarlierVersionLeftInTemppathAreTakenOver) {
  write_file(dir_ / "vestrel.conf", minimal_config(dir_.path(), "startup_server=" + upstream_.url() +
                                                                   "\nupdates=daily,other\n"));
  ASSERT_EQ(config_load(), 0);
  const std::string index = "[E]\r\nfile=e.bin\r\nsize=3\r\n";
  make_dir(dir_ / "mirror/daily");
  write_file(dir_ / "mirror/daily/update.ver", index);
  write_file(dir_ / "mirror/daily/e.bin", "old");  // of the right length, and stale
  write_file(dir_ / "upstream/daily/update.ver", index);
  write_file(dir_ / "upstream/daily/e.bin", "new");
  make_dir(dir_ / "tmp");
  write_file(dir_ / "tmp/$r6461696c79$", "e.bin\n");          // daily's
  write_file(dir_ / "tmp/$r6f74686572$", "o.bin\n");          // other's
  write_file(dir_ / "vestrel.refetch-6f74686572", "p.bin\n");  // other's, this version's
  write_file(dir_ / "tmp/$p6461696c79$", "vestrel placed 1 0 0\n");
  write_file(dir_ / "tmp/$r.new$", "x\n");

  sync_channel("daily");
  EXPECT_EQ(read_file(dir_ / "mirror/daily/e.bin"), "new");
  EXPECT_EQ(count_of(read_file(dir_ / "vestrel.log"), "e.bin: fetching again.\r\n"), 1);
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "tmp")) {
    ADD_FAILURE() << "left in temppath: " << e.path();
  }
  EXPECT_EQ(read_file(dir_ / "vestrel.refetch-6f74686572"), "p.bin\no.bin\n");
  EXPECT_FALSE(file_exists(dir_ / "vestrel.refetch-6461696c79")) << "e.bin was placed";
}
