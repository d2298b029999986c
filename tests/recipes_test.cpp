// The shipped onchange hooks, run by a real --once against the scripted
// upstream: each pushes the channel to a local target with the real tool,
// the files before the index, and the deletions after it.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

bool have(const char* tool) {
  std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}

int run_once(const TempDir& dir, std::string* out) {
  std::string path = dir / "out.txt";
  pid_t pid = spawn(VESTREL_BINARY, {dir / "vestrel", "--config", dir / "vestrel.conf", "--once"},
                    path);
  int raw = 0;
  waitpid(pid, &raw, 0);
  *out = read_file(path);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
}

// Where in the log the hook's output first names this file: npos if never.
size_t first_mention(const std::string& log, const std::string& name) {
  for (size_t at = log.find("onchange \"daily\": "); at != std::string::npos;
       at = log.find("onchange \"daily\": ", at + 1)) {
    size_t end = log.find('\n', at);
    if (log.substr(at, end - at).find(name) != std::string::npos) return at;
  }
  return std::string::npos;
}

// One case per hook: the tool, how the hook names the target, and where
// the target's files then are.
TEST(Recipes, HooksPushFilesFirstIndexLastAndDeletionsAfter) {
  struct Case {
    const char* hook;
    const char* tool;
    std::string prefix;  // before the target directory in the hook's argument
  };
  const std::vector<Case> cases = {
      {"push-rsync", "rsync", ""},
      {"push-rclone", "rclone", ":local:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    if (!have(c.tool)) {
      ADD_FAILURE() << c.tool << " not found (scripts/setup installs it)";
      continue;
    }
    TempDir dir;
    Upstream upstream;
    ASSERT_TRUE(upstream.started());
    upstream.serve_directory(dir / "upstream");
    make_dir(dir / "upstream");
    make_dir(dir / "upstream/daily");
    make_dir(dir / "mirror");
    make_dir(dir / "tmp");
    make_dir(dir / "target");
    write_file(dir / "upstream/daily/update.ver",
               "[A]\nfile=a.bin\nsize=5\n[B]\nfile=sub/b.bin\nsize=3\n");
    write_file(dir / "upstream/daily/a.bin", "aaaaa");
    make_dir(dir / "upstream/daily/sub");
    write_file(dir / "upstream/daily/sub/b.bin", "bbb");
    std::string hook = std::string(VESTREL_SOURCE_DIR) + "/packaging/hooks/" + c.hook;
    write_file(dir / "vestrel.conf",
               minimal_config(dir.path(), "startup_server=" + upstream.url() +
                                              "\nupdates=daily\nprune=0\nonchange=" + hook +
                                              " " + c.prefix + (dir / "target") + "\n"));
    std::string out;
    ASSERT_EQ(run_once(dir, &out), 0) << out << read_file(dir / "vestrel.log");
    EXPECT_EQ(read_file(dir / "target/a.bin"), "aaaaa");
    EXPECT_EQ(read_file(dir / "target/sub/b.bin"), "bbb");
    EXPECT_EQ(read_file(dir / "target/update.ver"), read_file(dir / "mirror/daily/update.ver"));
    std::string log = read_file(dir / "vestrel.log");
    size_t index = first_mention(log, "update.ver");
    ASSERT_NE(index, std::string::npos) << log;
    EXPECT_LT(first_mention(log, "a.bin"), index) << log;
    EXPECT_LT(first_mention(log, "b.bin"), index) << log;

    // The next index drops b.bin and lists c.bin: c.bin arrives before
    // the index, b.bin (pruned at once) goes after it.
    write_file(dir / "upstream/daily/update.ver", "[A]\nfile=a.bin\nsize=5\n[C]\nfile=c.bin\nsize=2\n");
    write_file(dir / "upstream/daily/c.bin", "cc");
    size_t before = log.size();
    ASSERT_EQ(run_once(dir, &out), 0) << out << read_file(dir / "vestrel.log");
    log = read_file(dir / "vestrel.log").substr(before);
    EXPECT_EQ(read_file(dir / "target/c.bin"), "cc");
    EXPECT_FALSE(file_exists(dir / "target/sub/b.bin"));
    EXPECT_NE(read_file(dir / "target/update.ver").find("c.bin"), std::string::npos);
    index = first_mention(log, "update.ver");
    ASSERT_NE(index, std::string::npos) << log;
    EXPECT_LT(first_mention(log, "c.bin"), index) << log;
    size_t gone = first_mention(log, "b.bin");
    EXPECT_NE(gone, std::string::npos) << log;
    EXPECT_GT(gone, index) << log;
  }
}

}  // namespace
