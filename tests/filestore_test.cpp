// The mirror file store: path rules, the small file primitives, and
// placing a download into the mirror tree by rename.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "mirror/filestore.h"
#include "support/support.h"

using namespace testing_support;

namespace fs = std::filesystem;

namespace {

// Points the global config and the log at a temporary directory, so that the store's functions can
// be called directly and their log lines read back.
class FileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::use_exe_dir(dir.path());
    log_start(dir.path().c_str());
    set(config.basepath, base);
    set(config.temppath, temp);
    // Only the temp directory is made; base is left out, so a test that places a file also shows
    // that the levels above it get created.
    make_dir(temp);
  }
  // Runs before the members are destroyed, so the log is closed while its directory still exists.
  void TearDown() override { log_close(); }
  // Reads the file while the log is still open, so it relies on each line reaching the file as it
  // is logged.
  std::string log() const { return read_file(dir / "vestrel.log"); }

  // Must be declared before base and temp, whose initialisers use it.
  TempDir dir;
  std::string base = dir / "mirror";
  std::string temp = dir / "tmp";
};

}  // namespace

TEST(PathRules, NormalizePath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\\b//c///d/", "a/b/c/d/"},
      {"//srv//x", "/srv/x"},
      {"x/../y", "x/../y"},  // nothing but slashes is touched
      {"C:\\Mirror\\.\\A.bin", "C:/Mirror/./A.bin"},
      {"\\\\/\\", "/"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // normalize_path() rewrites the text in place, so it needs a writable, null-terminated copy.
    // Backslashes turn into slashes and runs of them shrink to one: "a\b//c///d/" ends as
    // "a/b/c/d/", while "." and ".." stay.
    std::vector<char> text(c.in.begin(), c.in.end());
    text.push_back('\0');
    normalize_path(text.data());
    EXPECT_EQ(std::string(text.data()), c.out) << c.in;
  }
}

TEST(PathRules, BaseName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dir/", ""}, {"x", "x"}, {"a/b/c.bin", "c.bin"}, {"/x.bin", "x.bin"},
      {"a\\b\\x.bin", "a\\b\\x.bin"},  // only "/" separates
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(base_name(c.in), c.out) << c.in;
  const char* path = "daily/sub/x.bin";
  // Compares addresses, not text: "daily/" and "sub/" are 6 + 4 = 10 characters. The result is
  // therefore good only as long as the path it came from.
  EXPECT_EQ(base_name(path), path + 10) << "a view into the same text";
}

TEST(PathRules, CopyLine) {
  struct Case {
    const char* source;
    size_t capacity;
    const char* copied;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nServer: x", 120, "HTTP/1.1 404 Not Found"},
      {"first\nsecond", 120, "first"},
      {"abcdef", 4, "abc"},
      {"abc", 4, "abc"},
      {"abc", 1, ""},
      {"", 8, ""},
  };
  for (const Case& c : cases) {
    // One byte more than copy_line() is told about; the '#' there must survive. The capacity
    // includes the final null, so "abcdef" with capacity 4 gives "abc" and capacity 1 gives an
    // empty text.
    std::string out(c.capacity + 1, '#');
    copy_line(c.source, out.data(), c.capacity);
    EXPECT_STREQ(out.c_str(), c.copied) << c.source << " / " << c.capacity;
    EXPECT_EQ(out[c.capacity], '#') << "wrote past the capacity";
  }
}

TEST_F(FileStore, MakeDirsCreatesEveryParentButNotTheFile) {
  // The umask belongs to the whole process, so it is fixed here for a predictable mode and put
  // back before any check can end the test.
  mode_t old_mask = umask(022);
  std::string path = dir / "srv/m/a/b.bin";
  make_dir(dir / "srv");  // an existing level is no obstacle
  // make_dirs() gets a pointer into this string; the copy shows that the text is unchanged
  // afterwards.
  std::string before = path;
  make_dirs(path.c_str());
  umask(old_mask);
  EXPECT_EQ(path, before);
  EXPECT_TRUE(fs::is_directory(dir / "srv/m/a"));
  EXPECT_FALSE(file_exists(path));
  struct stat st;
  // Checked on "srv/m", a level that make_dirs() created itself, not on "srv", which was there
  // before. 0770 without the bits of 022 is 0750.
  ASSERT_EQ(stat((dir / "srv/m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "0770 less the umask";
}

TEST_F(FileStore, MakeDirsFillsGapsAtAnyDepthOfRelativeAndAbsolutePaths) {
  make_dir(dir / "a/b");
  make_dirs((dir / "a/b/c/d/e.bin").c_str());  // existing top, missing below
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c/d"));
  make_dirs((dir / "a/b/c/d/f.bin").c_str());  // everything there already
  EXPECT_FALSE(file_exists(dir / "a/b/c/d/f.bin"));
  // Relative paths start at the working directory, so the test moves into its own one first.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  make_dirs("rel/x/y.bin");
  EXPECT_TRUE(fs::is_directory(dir / "rel/x"));
  EXPECT_FALSE(file_exists(dir / "rel/x/y.bin"));
}

// A result of 0 means success and 1 failure. One byte of the buffer goes to the final null, and a
// text that fills the remaining 65535 is refused as well, so 65534 is the longest accepted. An
// empty file fails too.
TEST_F(FileStore, ReadTextFileAcceptsOneTo65534Bytes) {
  constexpr size_t kCapacity = 65536;
  struct Case {
    size_t size;
    int result;
    size_t kept;  // length of the text left in the buffer
  } cases[] = {
      {0, 1, 0}, {1, 0, 1}, {65534, 0, 65534}, {65535, 1, 65535}, {70000, 1, 65535},
  };
  std::vector<char> buffer(kCapacity + 1);
  for (const Case& c : cases) {
    std::string path = dir / ("f" + std::to_string(c.size));
    write_file(path, std::string(c.size, 'x'));
    // Set anew for each case, as the guard byte just behind the capacity given to
    // read_text_file().
    buffer[kCapacity] = '#';
    EXPECT_EQ(read_text_file(path.c_str(), buffer.data(), kCapacity), c.result) << c.size;
    EXPECT_EQ(strlen(buffer.data()), c.kept) << c.size;
    EXPECT_EQ(buffer[kCapacity], '#') << "wrote past the capacity";
  }
  // The buffer still holds 65535 bytes of the last case, so this also shows that a failed open
  // empties it.
  EXPECT_EQ(read_text_file((dir / "missing").c_str(), buffer.data(), kCapacity), 1);
  EXPECT_STREQ(buffer.data(), "");
}

TEST_F(FileStore, FilePrimitives) {
  std::string a = dir / "a", b = dir / "b";
  write_file(a, "0123456789");
  int fd = open(a.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Moves off the start so that a file_length() that seeks without returning would be noticed.
  lseek(fd, 3, SEEK_SET);
  EXPECT_EQ(file_length(fd), 10);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3) << "offset kept";
  close(fd);
  EXPECT_EQ(file_length(fd), -1) << "closed descriptor";

  write_file(b, "old");
  // Both calls follow the Windows convention: nonzero is success and 0 is failure, the reverse of
  // move_to_base().
  EXPECT_NE(MoveFileEx(a.c_str(), b.c_str()), 0) << "replaces the target";
  EXPECT_EQ(read_file(b), "0123456789");
  EXPECT_EQ(MoveFileEx(a.c_str(), b.c_str()), 0) << "source gone";
  EXPECT_NE(DeleteFile(b.c_str()), 0);
  EXPECT_EQ(DeleteFile(b.c_str()), 0);
}

// A name with a leading slash is placed directly under base, any other under the channel's
// directory.
TEST_F(FileStore, MoveToBasePlacesByNameAndChannel) {
  struct Case {
    const char* name;
    std::string placed;
  } cases[] = {
      {"/shared/x.bin", base + "/shared/x.bin"},
      {"sub/x.bin", base + "/daily/sub/x.bin"},
      {"x.bin", base + "/daily/x.bin"},
      {"a\\b\\y.bin", base + "/daily/a/b/y.bin"},
  };
  for (const Case& c : cases) {
    // Where httpget stored it: backslashes of the name became levels.
    std::string download = temp + "/" + base_name(c.name);
    // base_name() splits at "/" only, so "a\b\y.bin" comes through whole and its download lies at
    // temp/a/b/y.bin.
    std::replace(download.begin(), download.end(), '\\', '/');
    make_dir(fs::path(download).parent_path());
    // The name serves as content, so reading the placed file back shows that it is this case's
    // download.
    write_file(download, c.name);
    EXPECT_EQ(move_to_base("daily", c.name), 0) << c.name;
    EXPECT_EQ(read_file(c.placed), c.name);
    EXPECT_FALSE(file_exists(download));
  }
  write_file(temp + "/x.bin", "newer");
  EXPECT_EQ(move_to_base("daily", "x.bin"), 0);
  EXPECT_EQ(read_file(base + "/daily/x.bin"), "newer") << "an older file is replaced";
  // Successful moves, replacements included, log nothing.
  EXPECT_EQ(log(), "");
}

TEST_F(FileStore, MoveToBaseFailsAtOnceWhenNoRetryCouldHelp) {
  // Each of these used to take 2,000 attempts, about 20 s.
  // Each failure names the system's reason.
  struct Case {
    const char* what;
    const char* name;
    std::function<void()> arrange;
    const char* reason;
  } cases[] = {
      {"a directory in the way", "x.bin", [&] { make_dir(base + "/daily/x.bin/occupied"); },
       "Is a directory"},
      {"a file where a directory goes", "engine.bin/y.bin",
       [&] { write_file(base + "/daily/engine.bin", "a file"); }, "Not a directory"},
      {"the download is missing", "gone.bin", [] {}, "No such file or directory"},
  };
  auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Obstacles from earlier cases stay in place; the cases use different names, so they do not
    // disturb each other.
    make_dir(base + "/daily");
    // Only the last part of the name counts in temp: "engine.bin/y.bin" is downloaded as
    // temp/y.bin.
    std::string source = temp + "/" + base_name(c.name);
    if (std::string(c.name) != "gone.bin") write_file(source, "download");
    c.arrange();
    EXPECT_EQ(move_to_base("daily", c.name), 1);
    if (std::string(c.name) != "gone.bin") {
      EXPECT_EQ(read_file(source), "download") << "the download stays";
    }
    // The log grows over all cases, but source path and reason differ in each, so every message
    // must appear exactly once.
    EXPECT_EQ(count_of(log(), "MoveFileEx(" + source + "," + base + "/daily/" + c.name +
                                  ") failed (" + c.reason + "). ClientIsDownloading=0.\r\n"),
              1)
        << log();
  }
  // The limit covers all three cases together and lies well below the time of a single full round
  // of retries.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(FileStore, ComposePathRefusesWhatWouldBeCut) {
  char out[kPathCapacity];
  std::string tail(506, 'a');  // "/x/" + "/" + 506 = 510 characters before normalising
  EXPECT_TRUE(compose_path(out, "test", "%s/%s", "/x/", tail.c_str()));
  EXPECT_EQ(std::string(out), "/x/" + tail) << "normalised";

  // This is 4 + 506 + 1 = 511 characters. Normalising would bring it down to 510, yet it is
  // refused, because the length is judged before the double slash is removed.
  std::string too_long = "/x//" + tail + "b";
  EXPECT_FALSE(compose_path(out, "test", "%s", too_long.c_str()));
  // A refusal leaves an empty path, never a shortened one that could name another file.
  EXPECT_STREQ(out, "");
  std::string text = log();
  EXPECT_EQ(count_of(text, "test(): path too long: " + too_long.substr(0, 80) + "...\r\n"), 1)
      << text;

  set(config.basepath, dir.path() + "/" + std::string(500, 'b'));
  // The base with its 500 letters plus "/daily/x.bin" is past the limit whatever the temporary
  // directory is called. The move must then fail with the download untouched.
  write_file(temp + "/x.bin", "download");
  EXPECT_EQ(move_to_base("daily", "x.bin"), 1);
  // Only the start of the path is matched, since the log shows just its first 80 characters.
  EXPECT_EQ(count_of(log(), "move_to_base(): path too long: " + dir.path() + "/bbb"), 1);
  EXPECT_EQ(read_file(temp + "/x.bin"), "download");
}
