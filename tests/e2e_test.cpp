// The real daemon against real peers: Debian's nginx with HTTP Basic
// authentication as the upstream, serving the demo's sample channels
// (weekly with a RAR-packed index); tinyproxy between them; a second
// vestrel mirroring the first one's LAN server; and the demo script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/lan.h"
#include "support/nginx.h"
#include "support/proxy.h"
#include "support/support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> bytes

constexpr char kUser[] = "mirror";
constexpr char kPassword[] = "s3cret pass";
// The channels run as updates=daily,weekly, so the tests take the weekly end line as the end of
// the whole pass.
constexpr char kWeeklyEnded[] = "------- \"weekly\" update ended  -------";
// A first pass of the sample takes well under a second.
constexpr double kPassTimeoutS = 60;

// Keys are paths below root: with root "/t/mirror" (9 characters), "/t/mirror/daily/a.bin" is cut
// at 10 and becomes "daily/a.bin", so root must not end in a slash. Only regular files count; an
// empty directory leaves no trace in a comparison. A missing root gives an empty tree, the same as
// a root without files.
Tree tree_of(const std::string& root) {
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    tree[entry.path().string().substr(root.size() + 1)] = read_file(entry.path().string());
  }
  return tree;
}

// What a complete mirror of the sample holds: every file but the ignored
// language file, the weekly index unpacked.
Tree expected_mirror() {
  Tree sample = tree_of(std::string(VESTREL_SOURCE_DIR) + "/demo/upstream");
  // This is the file that ignorelist=LANG_ in daemon_dir() keeps out of the mirror.
  sample.erase("daily/lang/fr.lng");
  return sample;
}

// Returns the shell's exit status, or -1 when the shell did not exit normally, so a comparison
// with 0 catches both kinds of failure.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets its own temporary directory, a private copy of the sample and its own nginx. A
// test writes a daemon directory with daemon_dir(), runs passes over it, then compares the mirror
// tree, the daemon's log and what nginx was asked for.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy, because tests rewrite upstream files and must not touch the source tree.
    fs::copy(std::string(VESTREL_SOURCE_DIR) + "/demo/upstream", upstream_, fs::copy_options::recursive);
    // The upstream serves the weekly index packed, under its own name.
    ASSERT_EQ(run("cd '" + upstream_ + "/weekly' && rar a -ep -idq packed.rar update.ver >/dev/null && "
                  "mv packed.rar update.ver"),
              0);
    // Started only once the tree is complete; a fatal failure here or above keeps the test body
    // from running.
    nginx_ = std::make_unique<Nginx>(dir_ / "nginx", upstream_, kUser, kPassword);
    ASSERT_TRUE(nginx_->started()) << read_file(dir_ / "nginx/error.log");
  }

  // A daemon directory with its vestrel.conf; extra lines win.
  std::string daemon_dir(const std::string& name, const std::string& extra, int port = 0) {
    // The caller's lines come last in the file, which is how "password=wrong" or another
    // startup_server overrides the defaults written before them.
    std::string dir = dir_ / name;
    make_dir(dir);
    write_file(dir + "/vestrel.conf",
               minimal_config(dir, "updates=daily,weekly\nignorelist=LANG_\nallowedsubnet=127.0.0.0/255.0.0.0\n"
                                   "startup_server=" + nginx_->url() + "\nuser=" + kUser + "\npassword=" +
                                       kPassword + "\nlistenport=" + std::to_string(port) + "\n" + extra));
    return dir;
  }

  // Starts the daemon, waits for its first pass, and stops it.
  void run_once(const std::string& dir) {
    // The log outlives a run, so end lines already in it must be discounted. On a second run one
    // is there and the wait is for the 2nd; waiting for the 1st would succeed at once and stop the
    // daemon in mid-pass.
    int passes = count_of(read_file(dir + "/vestrel.log"), kWeeklyEnded);
    Daemon daemon(dir);
    // A fatal assertion in a helper returns from the helper only; the calling test carries on with
    // its own checks.
    ASSERT_TRUE(daemon.wait_for_log(kWeeklyEnded, kPassTimeoutS, passes + 1)) << daemon.log();
    EXPECT_EQ(daemon.stop(), 0);
  }

  // Paths nginx answered since the last call, as "/daily/a.bin 200".
  std::vector<std::string> requests() {
    // The access log is read whole each time and seen_ marks where the last call stopped. A test
    // can therefore call this and drop the result to leave earlier traffic out of its next count.
    std::vector<std::string> all = split_lines(nginx_->access_log(), "\n");
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    // Drops the method: "GET /daily/a.bin 200" becomes "/daily/a.bin 200". The 4 fits GET alone.
    for (std::string& r : fresh) r = r.substr(4);
    return fresh;
  }

  // Must stay the first member: upstream_ is initialised from it, and since members are destroyed
  // in reverse order the directory outlives nginx_.
  TempDir dir_;
  std::string upstream_ = dir_ / "upstream";
  std::unique_ptr<Nginx> nginx_;
  // Number of access log lines that requests() has already handed out.
  size_t seen_ = 0;
};

}  // namespace

TEST_F(EndToEnd, MirrorsFromNginxWithBasicAuthThenFindsEverythingUpToDate) {
  std::string dir = daemon_dir("a", "");
  run_once(dir);
  EXPECT_EQ(tree_of(dir + "/mirror"), expected_mirror());
  std::vector<std::string> first = requests();
  // Two indexes, the Expire list and five files; those five are the ones the second pass reports
  // as up-to-date below.
  EXPECT_EQ(first.size(), 8u);
  for (const std::string& r : first) EXPECT_NE(r.find(" 200"), std::string::npos) << r;
  std::string log = read_file(dir + "/vestrel.log");
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "password in the log";
  EXPECT_EQ(log.find("bWgplk4lEbAbG7LunKXjITCt"), std::string::npos) << "credentials in the log";

  run_once(dir);
  EXPECT_EQ(requests(), (std::vector<std::string>{"/daily/update.ver 200", "/daily/expired.lst 200",
                                                  "/weekly/update.ver 200"}))
      << "a second pass fetches only the indexes and the Expire list";
  // The log covers both passes, so this also shows that the first pass called no file up-to-date.
  EXPECT_EQ(count_of(read_file(dir + "/vestrel.log"), ": is up-to-date."), 5);
}

TEST_F(EndToEnd, WrongPasswordMirrorsNothing) {
  std::string dir = daemon_dir("a", "password=wrong\n");
  // A refused login does not hang the pass: run_once() still needs the weekly end line and exit
  // status 0.
  run_once(dir);
  EXPECT_EQ(tree_of(dir + "/mirror"), Tree{});
  std::string log = read_file(dir + "/vestrel.log");
  EXPECT_NE(log.find("httpget(" + nginx_->url() + "/daily/update.ver): HTTP/1.1 401 Unauthorized"),
            std::string::npos)
      << log;
}

TEST_F(EndToEnd, ChangedFileIsReplacedWholeWhileAReaderKeepsTheOldOne) {
  std::string dir = daemon_dir("a", "");
  run_once(dir);
  std::string engine = dir + "/mirror/daily/engine.bin";
  std::string old_content = read_file(engine);
  // Opened before the update, so this descriptor stays on the old file even after another one
  // takes its name.
  int reader = open(engine.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  std::string new_content(5000, 'N');
  write_file(upstream_ + "/daily/engine.bin", new_content);
  std::string index = read_file(upstream_ + "/daily/update.ver");
  // The index has to state the size of the new bytes. The 8 is the length of "size=880"; if the
  // sample's size changes, find() fails and replace() throws.
  index.replace(index.find("size=880"), 8, "size=5000");
  write_file(upstream_ + "/daily/update.ver", index);
  // Drops the first pass's requests, so that the count at the end covers the second pass alone.
  requests();
  run_once(dir);

  EXPECT_TRUE(read_file(engine) == new_content) << "engine.bin not replaced";
  // Ten spare bytes expose a file that grew in place: an 880-byte file must still give 880, while
  // one overwritten with 5000 bytes would give 890.
  std::string held(old_content.size() + 10, '\0');
  EXPECT_EQ(pread(reader, held.data(), held.size(), 0), static_cast<ssize_t>(old_content.size()));
  held.resize(old_content.size());
  EXPECT_TRUE(held == old_content) << "the open file was written in place";
  close(reader);
  std::vector<std::string> fetched = requests();
  EXPECT_EQ(count_of(read_file(dir + "/vestrel.log"), "/daily/engine.bin downloaded (5000)."), 1);
  EXPECT_EQ(fetched.size(), 4u) << "two indexes, the Expire list and engine.bin";
}

TEST_F(EndToEnd, PageInPlaceOfAnIndexAndExtraArchiveEntriesReachNeitherTheLanNorTemppath) {
  int port = free_port();
  std::string dir = daemon_dir("a", "", port);
  run_once(dir);
  // Kept both as the text the LAN must still be served and to restore the upstream later.
  std::string daily_index = read_file(upstream_ + "/daily/update.ver");

  // A portal's page whose script holds a section, and a weekly archive
  // that holds, beside its index, 32 MiB of zeros packed into a few KiB.
  write_file(upstream_ + "/daily/update.ver",
             "<html><head><script>var hosts=[\"a\",\"b\"];</script></head><body>Log in</body></html>\n");
  // Packed outside the upstream tree, so that nginx never offers zeros.bin as a file of its own.
  std::string packing = dir_ / "packing";
  make_dir(packing);
  write_file(packing + "/update.ver", read_file(std::string(VESTREL_SOURCE_DIR) + "/demo/upstream/weekly/update.ver"));
  write_file(packing + "/zeros.bin", std::string(32 << 20, '\0'));
  // The unwanted entry is named ahead of the index, so the index is not simply the first thing
  // asked for.
  ASSERT_EQ(run("cd '" + packing + "' && rar a -m5 -md1m -idq packed.rar zeros.bin update.ver >/dev/null"), 0);
  fs::rename(packing + "/packed.rar", upstream_ + "/weekly/update.ver");
  requests();

  // Not run_once(), because the LAN server has to be queried while the daemon is still running.
  // The first run left one end line in the log, hence the wait for the 2nd.
  Daemon daemon(dir);
  ASSERT_TRUE(daemon.wait_for_log(kWeeklyEnded, kPassTimeoutS, 2)) << daemon.log();
  ASSERT_TRUE(daemon.wait_for_log("minihttp(): ready for clients.", 10));
  std::string served = http_exchange(port, "GET /daily/update.ver HTTP/1.0\r\n\r\n");
  EXPECT_EQ(daemon.stop(), 0);

  // Searched for rather than compared, since the reply carries its headers before the body.
  EXPECT_NE(served.find(daily_index), std::string::npos) << "the LAN is served the stored index: " << served;
  EXPECT_EQ(tree_of(dir + "/mirror"), expected_mirror());
  EXPECT_EQ(tree_of(dir + "/tmp").count("zeros.bin"), 0u);
  std::string log = read_file(dir + "/vestrel.log");
  EXPECT_EQ(count_of(log, "update.ver is no index (line 1: no section header before it), the stored index stays."),
            1)
      << log;

  // The real index again: nothing was lost, so nothing is fetched anew.
  write_file(upstream_ + "/daily/update.ver", daily_index);
  // The weekly archive with the extra entry is still upstream during this pass; only the daily
  // index was put back.
  requests();
  run_once(dir);
  EXPECT_EQ(requests(), (std::vector<std::string>{"/daily/update.ver 200", "/daily/expired.lst 200",
                                                  "/weekly/update.ver 200"}));
}

TEST_F(EndToEnd, MirrorsThroughTinyproxy) {
  make_dir(dir_ / "proxy");
  TinyProxy proxy(dir_ / "proxy");
  ASSERT_TRUE(proxy.started()) << proxy.log();
  std::string dir = daemon_dir("a", "proxy=" + proxy.address() + "\n");
  run_once(dir);
  EXPECT_EQ(tree_of(dir + "/mirror"), expected_mirror());
  // nginx sees the same eight requests as without a proxy; the log line below shows that the
  // daemon took the proxy.
  EXPECT_EQ(requests().size(), 8u);
  EXPECT_NE(read_file(dir + "/vestrel.log").find("httpget(): proxy: 127.0.0.1:" + std::to_string(proxy.port())),
            std::string::npos);
}

TEST_F(EndToEnd, ChainedMirrorCopiesTheFirstByteForByte) {
  int first_port = free_port();
  std::string first = daemon_dir("first", "", first_port);
  Daemon upstream_mirror(first);
  // The first daemon must have finished its pass and opened its server before the second starts,
  // or the second could copy a partial tree or find nobody listening.
  ASSERT_TRUE(upstream_mirror.wait_for_log(kWeeklyEnded, kPassTimeoutS)) << upstream_mirror.log();
  ASSERT_TRUE(upstream_mirror.wait_for_log("minihttp(): ready for clients.", 10));

  // Overrides the nginx address and empties the login, so the second daemon's only source is the
  // first one's LAN server.
  std::string second = daemon_dir("second", "startup_server=http://127.0.0.1:" + std::to_string(first_port) +
                                                "\nuser=\npassword=\n");
  run_once(second);
  // Stopped only now, since the second daemon reads from it throughout its pass.
  EXPECT_EQ(upstream_mirror.stop(), 0);
  Tree copy = tree_of(second + "/mirror");
  EXPECT_EQ(copy, tree_of(first + "/mirror"));
  EXPECT_EQ(copy, expected_mirror());
}

TEST(Demo, OneShotRunMirrorsServesAndStops) {
  TempDir dir;
  // The two VESTREL_ macros must be string literals, as they are joined to their neighbours at
  // compile time. Script output goes to a file that is printed if the run fails.
  std::string command = "DEMO_ONESHOT=1 DEMO_DIR='" + dir.path() + "' DEMO_BINARY='" VESTREL_BINARY "'" +
                        " DEMO_PORT=" + std::to_string(free_port()) +
                        " DEMO_UPSTREAM_PORT=" + std::to_string(free_port()) + " '" VESTREL_SOURCE_DIR
                        "/scripts/demo' > '" + dir.path() + "/demo.out' 2>&1";
  EXPECT_EQ(run(command), 0) << read_file(dir / "demo.out") << read_file(dir / "mirror/vestrel.log");
}

// The real daemon over kept connections: with connections=1 each
// channel's pass carries its index and files on one connection to nginx,
// closed at the pass's end; keepalive=0 opens one per file.
TEST_F(EndToEnd, EachPassKeepsOneConnectionToNginx) {
  std::string dir = daemon_dir("kept", "connections=1\n");
  run_once(dir);
  EXPECT_EQ(tree_of(dir + "/mirror"), expected_mirror());
  EXPECT_EQ(requests().size(), 8u);
  // One connection for each of the two channels.
  EXPECT_EQ(nginx_->connections_used(), 2) << read_file(dir + "/vestrel.log");

  // A fresh directory starts with an empty mirror, so all eight files are fetched again.
  std::string other = daemon_dir("single", "connections=1\nkeepalive=0\n");
  run_once(other);
  EXPECT_EQ(tree_of(other + "/mirror"), expected_mirror());
  EXPECT_EQ(requests().size(), 8u);
  // The connection count runs on from the first daemon, unlike requests(): 2 kept ones plus one
  // for each of 8 requests makes 10.
  EXPECT_EQ(nginx_->connections_used(), 2 + 8);
}
