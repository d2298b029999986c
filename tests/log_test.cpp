// The log file: line format, levels, the message bound, rotation and
// writers on several threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "support/support.h"

using testing_support::TempDir;
using testing_support::file_exists;
using testing_support::file_size;
using testing_support::read_file;
using testing_support::split_lines;
using testing_support::write_file;

namespace {

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    config.loglevel.store(1);
    log_start(dir.path().c_str());
  }
  void TearDown() override { log_close(); }
  std::string path() { return dir / "vestrel.log"; }
  std::string text() { return read_file(path()); }
  TempDir dir;
};

const std::regex kStamped(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d (.*))");

std::string message_of(const std::string& line) {
  std::smatch m;
  return std::regex_match(line, m, kStamped) ? m[1].str() : "<unstamped: " + line + ">";
}

}  // namespace

TEST_F(LogFile, LinesAreStampedAndEndInCrLf) {
  log_message(0, "Reloading config..");
  log_message(1, "value=%d, %s", 42, "text");
  std::string all = text();
  ASSERT_EQ(all.substr(all.size() - 2), "\r\n");
  auto lines = split_lines(all);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[0]), "Reloading config..");
  EXPECT_EQ(message_of(lines[1]), "value=42, text");
}

TEST_F(LogFile, LevelOneNeedsDebugLogging) {
  config.loglevel.store(0);
  log_message(1, "trace");
  log_message(0, "event");
  auto lines = split_lines(text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "event");
}

// Whatever a message holds, it is one line: control bytes come out
// escaped, and an escaped message longer than the bound is cut there,
// never inside an escape.
TEST_F(LogFile, ControlBytesAreEscapedSoEveryMessageIsOneLine) {
  std::string long_breaks = std::string(kLogMessageMax - 3, 'a') + "\n\n";
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "GET /a HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n"},
      {"a\x1b[31mb\x7f\tc", "a\\x1B[31mb\\x7F\\tc"},
      {long_breaks, std::string(kLogMessageMax - 3, 'a') + "\\n"},
  };
  for (const Case& c : cases) {
    log_message(0, "%s", c.message.c_str());
  }
  auto lines = split_lines(text());
  ASSERT_EQ(lines.size(), 3u) << text();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(message_of(lines[i]), cases[i].shown) << i;
}

TEST_F(LogFile, MessageOfExactly4092CharactersIsTheLongestWritten) {
  std::string longest(kLogMessageMax, 'a');
  std::string too_long(kLogMessageMax + 1, 'b');
  log_message(0, "%s", longest.c_str());
  log_message(0, "%s", too_long.c_str());
  log_message(0, "next");
  auto lines = split_lines(text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[0]), longest);
  EXPECT_EQ(message_of(lines[1]), "next");
}

TEST_F(LogFile, ExistingFileIsAppendedToNeverTruncated) {
  log_close();
  write_file(path(), "old line\r\n");
  log_start(dir.path().c_str());
  log_message(0, "new");
  auto lines = split_lines(text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
  EXPECT_EQ(message_of(lines[1]), "new");
}

TEST_F(LogFile, RotatesOnceTheFileHasReachedTenMebibytes) {
  log_close();
  write_file(path(), std::string(kMaxLogSize - 1, 'x'));
  write_file(path() + ".0", "older generation");
  log_start(dir.path().c_str());

  log_message(0, "first");  // 10485759 bytes: written without rotation
  EXPECT_EQ(read_file(path() + ".0"), "older generation");
  EXPECT_GT(testing_support::file_size(path()), kMaxLogSize);

  log_message(0, "second");  // now at or past the limit: rotate first
  std::string rotated = read_file(path() + ".0");
  EXPECT_EQ(rotated.size(), static_cast<size_t>(kMaxLogSize - 1) + 20 + 5 + 2);
  EXPECT_EQ(rotated.substr(rotated.size() - 7), "first\r\n");
  auto lines = split_lines(text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "second");
}

TEST_F(LogFile, ClosedLogReopensForTheNextMessage) {
  log_message(0, "before");
  log_close();
  log_message(0, "after");
  auto lines = split_lines(text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[1]), "after");
}

TEST_F(LogFile, UnwritableLogIsRetriedUntilItCanBeOpened) {
  log_close();
  std::string sub = dir / "later";
  log_start(sub.c_str());  // the directory does not exist yet
  log_message(0, "lost");
  EXPECT_FALSE(file_exists(sub + "/vestrel.log"));
  mkdir(sub.c_str(), 0700);
  log_message(0, "kept");
  auto lines = split_lines(read_file(sub + "/vestrel.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "kept");
}

TEST_F(LogFile, EmptyLogPathWritesNothing) {
  log_close();
  log_start(nullptr);
  EXPECT_STREQ(log_path, "");
  log_message(0, "nowhere");  // must simply return
  log_start(dir.path().c_str());
  log_message(0, "here");
  EXPECT_EQ(split_lines(text()).size(), 1u);
}

TEST_F(LogFile, ConcurrentWritersGiveWholeLines) {
  constexpr int kLines = 150;
  auto writer = [](char tag) {
    std::string body(300, tag);
    for (int i = 0; i < kLines; ++i) log_message(0, "%c-%d-%s", tag, i, body.c_str());
  };
  std::thread a(writer, 'A'), b(writer, 'B');
  a.join();
  b.join();
  auto lines = split_lines(text());
  ASSERT_EQ(lines.size(), 2u * kLines);
  int next[2] = {0, 0};
  const std::regex whole(R"(([AB])-(\d+)-([AB]{300}))");
  for (const std::string& line : lines) {
    std::smatch m;
    std::string message = message_of(line);
    ASSERT_TRUE(std::regex_match(message, m, whole)) << line.substr(0, 80);
    int t = m[1] == "A" ? 0 : 1;
    EXPECT_EQ(m[3].str(), std::string(300, m[1].str()[0]));
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
  }
}

TEST_F(LogFile, SizeIsReadAgainAtEveryReopen) {
  log_message(0, "before");
  log_close();
  // Something else fills the file while it is closed. The reopening
  // message is appended; the next one must see the file full and rotate.
  write_file(path(), std::string(kMaxLogSize, 'x'));
  log_message(0, "after");
  log_message(0, "next");
  std::string rotated = read_file(path() + ".0");
  EXPECT_EQ(rotated.size(), static_cast<size_t>(kMaxLogSize) + 20 + 5 + 2);
  EXPECT_EQ(rotated.substr(rotated.size() - 7), "after\r\n");
  auto lines = split_lines(text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "next");
}

TEST_F(LogFile, ManyWritersAcrossTheRotationLoseNoLineAndTearNone) {
  constexpr int kWriters = 8;
  constexpr int kLines = 200;
  constexpr long kRoom = 10000;  // about 45 lines below the bound
  log_close();
  write_file(path(), std::string(kMaxLogSize - kRoom - 2, 'x') + "\r\n");
  log_start(dir.path().c_str());

  auto writer = [](int tag) {
    std::string body(200, static_cast<char>('a' + tag));
    for (int i = 0; i < kLines; ++i) log_message(0, "%d-%d-%s", tag, i, body.c_str());
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) writers.emplace_back(writer, t);
  for (std::thread& w : writers) w.join();

  std::string rotated = read_file(path() + ".0");
  std::string current = text();
  ASSERT_GE(rotated.size(), 2u) << "never rotated";
  ASSERT_GE(current.size(), 2u);
  ASSERT_EQ(rotated.substr(rotated.size() - 2), "\r\n");
  ASSERT_EQ(current.substr(current.size() - 2), "\r\n");
  auto old_lines = split_lines(rotated);
  ASSERT_GT(old_lines.size(), 1u);
  // Rotated only once the bound was reached, and passed it by one line.
  size_t last_line = old_lines.back().size() + 2;
  EXPECT_GE(static_cast<long>(rotated.size()), kMaxLogSize);
  EXPECT_LT(static_cast<long>(rotated.size() - last_line), kMaxLogSize);
  EXPECT_LT(static_cast<long>(current.size()), kMaxLogSize);

  std::vector<std::string> lines(old_lines.begin() + 1, old_lines.end());
  for (const std::string& line : split_lines(current)) lines.push_back(line);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kLines));
  int next[kWriters] = {};
  const std::regex whole(R"((\d)-(\d+)-([a-h]{200}))");
  for (const std::string& line : lines) {
    std::smatch m;
    std::string message = message_of(line);
    ASSERT_TRUE(std::regex_match(message, m, whole)) << line.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(200, static_cast<char>('a' + t)));
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "writer " << t;
  }
}

// logrotate's copytruncate empties the file under the daemon: the size
// that decides the rotation is the file's own, so the fresh log is not
// rotated away early, taking the previous generation with it.
TEST_F(LogFile, TruncatedUnderTheWriterIsNotRotatedEarly) {
  log_close();
  write_file(path(), std::string(kMaxLogSize - 100, 'x'));
  write_file(path() + ".0", "previous generation");
  log_start(dir.path().c_str());
  log_message(0, "before the truncation");
  ASSERT_EQ(truncate(path().c_str(), 0), 0);
  std::string big(3000, 'b');
  for (int i = 0; i < 3; ++i) log_message(0, "%d %s", i, big.c_str());
  EXPECT_EQ(read_file(path() + ".0"), "previous generation");
  auto lines = split_lines(text());
  ASSERT_EQ(lines.size(), 3u) << "written at the file's end, which is its start now";
  EXPECT_EQ(message_of(lines[0]), "0 " + big);
}

// logrotate renames the file, then SIGHUP reopens it: the next line goes
// to a new file at the path, none to the renamed one.
TEST_F(LogFile, ReopenAfterARenameStartsANewFile) {
  log_message(0, "old");
  ASSERT_EQ(rename(path().c_str(), (path() + ".1").c_str()), 0);
  log_reopen();
  EXPECT_TRUE(file_exists(path()));
  log_message(0, "new");
  EXPECT_EQ(split_lines(read_file(path() + ".1")).size(), 1u);
  auto lines = split_lines(text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "new");
}

// On a full file system a line goes in whole or not at all, never glued
// to the next. Runs in a child with a mount namespace of its own and a
// small tmpfs, so it needs root; the child's findings come back as its
// exit status and its output.
// Lines written one by one, and lines held and written together.
TEST_F(LogFile, FullFileSystemTakesWholeLinesOrNone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
  log_close();
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "one by one");
    std::string mount_point = dir / (held ? "small-held" : "small");
    mkdir(mount_point.c_str(), 0700);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
        _exit(77);
      }
      // Fill it, then free one page: the log's sixth line crosses into a
      // page that cannot be had, a short write.
      std::string filler = mount_point + "/filler";
      int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
      std::string block(4096, 'f');
      off_t filled = 0;
      for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;) filled += n;
      if (ftruncate(fd, filled - 4096) != 0) _exit(78);
      close(fd);
      log_start(mount_point.c_str());
      log_hold_lines(held);
      std::string body(700, 'm');
      for (int i = 0; i < 20; ++i) log_message(0, "%d %s", i, body.c_str());
      log_hold_lines(false);
      long full_size = file_size(mount_point + "/vestrel.log");
      unlink(filler.c_str());
      log_message(0, "after");
      log_close();
      std::string all = read_file(mount_point + "/vestrel.log");
      int bad = 0;
      for (const std::string& line : split_lines(all)) {
        std::string m = message_of(line);
        if (m != "after" && !(m.size() > 700 && m.substr(m.size() - 700) == body)) ++bad;
      }
      bool ends_whole = all.size() >= 2 && all.substr(all.size() - 7) == "after\r\n";
      fprintf(stderr, "log of %ld bytes when full, %d torn lines\n", full_size, bad);
      _exit(bad == 0 && ends_whole && full_size > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(LogFile, HeldLinesGoOutTogetherAndBeforeAnyOtherThreadsLine) {
  log_hold_lines(true);
  log_message(0, "a");
  log_message(1, "b");
  EXPECT_EQ(text(), "");
  std::thread([] { log_message(0, "c"); }).join();
  log_message(0, "d");
  log_write_held();
  log_message(0, "e");
  std::vector<std::string> lines = split_lines(text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(message_of(lines[0]), "a");
  EXPECT_EQ(message_of(lines[1]), "b");
  EXPECT_EQ(message_of(lines[2]), "c");
  EXPECT_EQ(message_of(lines[3]), "d");
  log_hold_lines(false);
  lines = split_lines(text());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(message_of(lines[4]), "e");
}

TEST_F(LogFile, HeldLinesStillPassTheRotationSizeByOneLineAtMost) {
  log_close();
  write_file(path(), std::string(kMaxLogSize - 100, 'x'));
  log_start(dir.path().c_str());
  log_hold_lines(true);
  std::string body(60, 'm');
  for (int i = 0; i < 3; ++i) log_message(0, "%d %s", i, body.c_str());
  log_hold_lines(false);
  // Each line is 20 + 62 + 2 bytes: the second one passes the size.
  EXPECT_EQ(file_size(path() + ".0"), kMaxLogSize - 100 + 2 * 84);
  std::vector<std::string> lines = split_lines(text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "2 " + body);
}

// Seals the log for the rest of the process: keep it last.
TEST_F(LogFile, LastMessageStaysTheLastLine) {
  log_message(0, "before");
  log_last_message("========= vestrel ended =========");
  log_message(0, "from a thread that outlived main");
  auto lines = split_lines(text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[1]), "========= vestrel ended =========");
}
