// Unpacking of a downloaded index: plain files are left alone, RAR
// archives (made with the real `rar`) are extracted into the temporary
// directory through libunrar, and hostile or broken archives fail without
// writing anything outside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/stop.h"
#include "core/text.h"
#include "mirror/unpack.h"
#include "support/rar_fixtures.h"
#include "support/support.h"

using testing_support::TempDir;
using testing_support::count_of;
using testing_support::file_exists;
using testing_support::make_dir;
using testing_support::make_rar;
using testing_support::read_file;
using testing_support::rename_rar_entry;
using testing_support::strip_rar_entries;
using testing_support::write_file;

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// The line "file=engine.nup" matters to the damage cases below: with rar's -m0 switch the content
// is stored uncompressed, so they can find "engine.nup" in the archive's bytes and flip a bit
// there. The text does not begin with "Rar!", so it also serves as the plain, unpacked index.
const char kIndex[] = "[HOSTS]\r\nUpdate=1\r\n\r\n[ENGINE]\r\nfile=engine.nup\r\nsize=4\r\n";

class Unpack : public ::testing::Test {
 protected:
  // The executable directory, the log and config.temppath are state of the whole process, so they
  // are pointed at this test's directory before anything is unpacked. The index is extracted into
  // config.temppath, which is why it has to be the same directory that download and work are built
  // from.
  void SetUp() override {
    testing_support::use_exe_dir(dir.path());
    log_start(dir.path().c_str());
    copy_cut(config.temppath, sizeof config.temppath, temp.c_str());
    make_dir(temp);
    make_dir(source);
  }
  // Runs before the members are destroyed, so the log is closed while its directory still exists.
  void TearDown() override { log_close(); }

  // Each case of a table starts on an empty temporary directory, with the
  // log of the case before it closed and gone.
  void start_case() {
    fs::remove_all(temp);
    make_dir(temp);
    log_close();
    fs::remove(dir / "vestrel.log");
  }

  // Packs files with `rar` and puts the archive where the download lands.
  // Returns the archive's bytes.
  std::string pack(const Files& files, const std::vector<std::string>& switches = {"-m0"}) {
    // A map hands its names out in sorted order, so the names go to rar sorted too. The tests that
    // want entries on both sides of "update.ver" choose names that sort before and after it.
    std::vector<std::string> names;
    for (const auto& [name, content] : files) {
      make_dir(fs::path(source + "/" + name).parent_path());
      write_file(source + "/" + name, content);
      names.push_back(name);
    }
    EXPECT_TRUE(make_rar(source, "packed.rar", names, switches));
    // Both paths lie below the same scratch directory, which lets a plain rename do. It also
    // replaces a download left there by an earlier round.
    fs::rename(source + "/packed.rar", download);
    return read_file(download);
  }

  // Every file, directory and link below the temporary directory.
  std::set<std::string> temp_entries() const {
    // Directories are listed as well as files, so an expected set that names just "update.ver"
    // also proves that no empty directory was left behind.
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(temp)) {
      found.insert(fs::relative(e.path(), temp).string());
    }
    return found;
  }

  std::string log() const { return read_file(dir / "vestrel.log"); }

  // Members are initialised in the order they are declared: dir must stay ahead of temp and
  // source, and temp ahead of download and work, because each path is built from an earlier
  // member.
  TempDir dir;
  std::string temp = dir / "tmp";
  std::string source = dir / "src";
  std::string download = temp + "/update.ver";
  // The name a packed download is moved to before the archive is opened. That frees the download's
  // own name for the extracted index; after a failed extraction the archive is still found here.
  std::string work = temp + "/$tempf$";
};

}  // namespace

TEST_F(Unpack, PlainIndexStaysAsDownloadedAndWorkFileIsUntouched) {
  write_file(download, kIndex);
  write_file(work, "left by an earlier pass");
  EXPECT_EQ(unrarifneeded(download.c_str()), 0);
  EXPECT_EQ(read_file(download), kIndex);
  EXPECT_EQ(read_file(work), "left by an earlier pass");
  // An empty log shows that a plain index is not even moved: the packed path logs its "moving"
  // line first.
  EXPECT_EQ(log(), "");
}

TEST_F(Unpack, FileTooShortToTellOrMissingFails) {
  // Each of these is shorter than the four characters "Rar!", so the file cannot be told apart
  // from the start of an archive. The content must survive the failure unchanged.
  for (std::string content : {"", "R", "Ra", "Rar"}) {
    write_file(download, content);
    EXPECT_EQ(unrarifneeded(download.c_str()), 1) << "'" << content << "'";
    EXPECT_EQ(read_file(download), content);
  }
  fs::remove(download);
  EXPECT_EQ(unrarifneeded(download.c_str()), 1) << "missing file";
  // Four short files and the missing one make five failures, all in the one log of this test.
  EXPECT_EQ(count_of(log(), "unrarifneeded() failed.\r\n"), 5);
  EXPECT_FALSE(file_exists(work));
}

TEST_F(Unpack, PackedIndexReplacesTheArchiveAndWorkFileIsGone) {
  pack({{"update.ver", kIndex}});
  write_file(work, "stale work file");
  EXPECT_EQ(unrarifneeded(download.c_str()), 0);
  EXPECT_EQ(read_file(download), kIndex);
  EXPECT_EQ(temp_entries(), std::set<std::string>{"update.ver"});

  std::string text = log();
  // The log grows at its end, so the position of a line in the text stands for its time: the
  // archive is moved first, then opened, then extracted from.
  size_t moving = text.find("moving " + download + " to " + work + "\r\n");
  size_t opening = text.find("calling RAROpenArchiveEx()\r\n");
  size_t extracting = text.find("calling RARProcessFile()\r\n");
  EXPECT_NE(moving, std::string::npos) << text;
  EXPECT_LT(moving, opening) << text;
  EXPECT_LT(opening, extracting) << text;
  EXPECT_EQ(count_of(text, "failed"), 0) << text;
}

TEST_F(Unpack, OnlyTheIndexEntryIsWrittenWhateverElseTheArchiveHolds) {
  // Entries before and after the index, one named like it below a
  // directory, and 64 MiB of zeros that pack into a few KiB; solid or not.
  std::string zeros(32 << 20, '\0');
  for (const std::vector<std::string>& switches :
       std::vector<std::vector<std::string>>{{"-m3", "-md1m"}, {"-m5", "-md1m", "-s"}}) {
    SCOPED_TRACE(switches.back());
    start_case();
    fs::remove_all(source);
    make_dir(source);
    pack({{"a/zeros.bin", zeros}, {"extra/readme.txt", "second entry"}, {"sub/update.ver", "[SUB]"},
          {"update.ver", kIndex}, {"z/after.txt", "after"}},
         switches);
    EXPECT_EQ(unrarifneeded(download.c_str()), 0) << log();
    EXPECT_EQ(temp_entries(), std::set<std::string>{"update.ver"});
    EXPECT_EQ(read_file(download), kIndex);
    EXPECT_EQ(count_of(log(), "calling RARProcessFile()"), 1);
  }
}

TEST_F(Unpack, IndexEntryLargerThanAnIndexIsRefusedBeforeExtraction) {
  // 17 << 20 is 17825792 bytes, above the limit of 16777214 that the log line names. The repeated
  // character keeps the archive itself small, so it is the declared size that gets it refused.
  std::string archive = pack({{"update.ver", std::string(17 << 20, '#')}}, {"-m5", "-md1m"});
  EXPECT_EQ(unrarifneeded(download.c_str()), 1);
  EXPECT_EQ(temp_entries(), std::set<std::string>{"$tempf$"});
  EXPECT_EQ(read_file(work), archive);
  std::string text = log();
  EXPECT_EQ(count_of(text, "unpacker: update.ver declares 17825792 bytes, more than 16777214.\r\n"), 1) << text;
  EXPECT_EQ(count_of(text, "unrarifneeded() failed.\r\n"), 1) << text;
}

TEST_F(Unpack, FailuresNameTheirReason) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"not an archive past its signature", [&] { write_file(download, "Rar!\x1a\x07 no archive at all"); },
       "unpacker: " + work + ": not a RAR archive (code 13).\r\n"},
      {"no entries",
       [&] {
         pack({{"update.ver", kIndex}});
         strip_rar_entries(download);
       },
       "unpacker: " + work + " holds no entry.\r\n"},
      {"damaged entry data",
       [&] {
         std::string archive = pack({{"update.ver", kIndex}});
         archive[archive.find("engine.nup")] ^= 0x20;
         write_file(download, archive);
       },
       "unpacker: extracting update.ver failed: damaged data (code 12).\r\n"},
      {"password needed", [&] { pack({{"update.ver", kIndex}}, {"-pSecret"}); },
       "unpacker: extracting update.ver failed: a password is needed (code 22).\r\n"},
      // Downloaded below temppath, while a directory that is not empty
      // stands where the index goes.
      {"the index cannot be written",
       [&] {
         pack({{"update.ver", kIndex}});
         make_dir(temp + "/sub");
         fs::rename(download, temp + "/sub/update.ver");
         make_dir(download + "/full");
       },
       "unpacker: extracting update.ver failed: cannot create the file (code 16): Is a directory.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_case();
    c.make();
    std::string path = file_exists(temp + "/sub") ? temp + "/sub/update.ver" : download;
    EXPECT_EQ(unrarifneeded(path.c_str()), 1);
    EXPECT_EQ(count_of(log(), c.reason), 1) << log();
  }
}

TEST_F(Unpack, ArchiveCannotChooseSetIdOrWritableModes) {
  make_dir(source);
  write_file(source + "/update.ver", kIndex);
  fs::permissions(source + "/update.ver", static_cast<fs::perms>(06777));
  EXPECT_TRUE(make_rar(source, "packed.rar", {"update.ver"}, {"-m0"}));
  fs::rename(source + "/packed.rar", download);
  ASSERT_EQ(unrarifneeded(download.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(download.c_str(), &st), 0);
  // The mask covers set-id, sticky, and write for group and others. A mode of 0755 leaves 0 under
  // it, while 04755 would leave 04000 and fail.
  EXPECT_EQ(st.st_mode & 07022, 0u) << std::oct << st.st_mode;
  EXPECT_EQ(read_file(download), kIndex);
}

TEST_F(Unpack, ArchiveWithoutTheIndexSucceedsAndWritesNothing) {
  pack({{"other.ver", kIndex}, {"update.ver/inside.txt", "a directory named like the index"}});
  EXPECT_EQ(unrarifneeded(download.c_str()), 0);
  // An empty set means the archive is gone too: it was moved to the work name and removed there,
  // although no index came out of it.
  EXPECT_EQ(temp_entries(), std::set<std::string>{});
}

TEST_F(Unpack, BrokenArchivesFailAndStayAtTheWorkName) {
  struct Case {
    const char* what;
    bool open_fails;
    std::function<std::string()> make;  // puts the download in place, returns its bytes
  };
  const Case cases[] = {
      {"no entries", false,
       [&] {
         pack({{"update.ver", kIndex}});
         EXPECT_TRUE(strip_rar_entries(download));
         return read_file(download);
       }},
      {"not an archive past its signature", true,
       [&] {
         write_file(download, "Rar!\x1a\x07 this is no archive at all");
         return read_file(download);
       }},
      {"damaged entry data", false,
       [&] {
         std::string archive = pack({{"update.ver", kIndex}});
         archive[archive.find("engine.nup")] ^= 0x20;
         write_file(download, archive);
         return archive;
       }},
      {"password needed", false, [&] { return pack({{"update.ver", kIndex}}, {"-pSecret"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_case();
    std::string archive = c.make();

    EXPECT_EQ(unrarifneeded(download.c_str()), 1);
    EXPECT_EQ(read_file(work), archive) << "the archive stays at the work name";
    std::string text = log();
    EXPECT_EQ(count_of(text, "RAROpenArchiveEx(" + work + ") failed.\r\n"), c.open_fails ? 1 : 0)
        << text;
    EXPECT_EQ(count_of(text, "unrarifneeded() failed.\r\n"), 1) << text;
  }
}

TEST_F(Unpack, EntryNamesThatLeaveTheTemporaryDirectoryAreNeverWritten) {
  // Each archive holds an entry renamed by hand to a name `rar` would
  // never store, before and after the index: passed over unwritten.
  for (std::string crafted : {"../escape.txt", "..\\escape.txt", "sub/../../escape.txt",
                              "/escape.txt", "\\escape.txt", "C:escape.txt"}) {
    SCOPED_TRACE(crafted);
    // "escape.txt" has 10 characters, so the stored name is padded with "z" to the length of the
    // crafted one: "../escape.txt" has 13 and gives "zzzescape.txt". The other entry starts with
    // "a" instead, "azzescape.txt", which keeps the two names distinct and sorts them around
    // "update.ver".
    std::string stored = std::string(crafted.size() - 10, 'z') + "escape.txt";
    fs::remove_all(temp);
    make_dir(temp);
    std::string before = "a" + stored.substr(1);
    pack({{before, "must not be written"}, {"update.ver", kIndex}, {stored, "must not be written"}});
    ASSERT_TRUE(rename_rar_entry(download, stored, crafted));
    ASSERT_TRUE(rename_rar_entry(download, before, crafted));
    // Proves that unrar accepts the renamed headers. Without this, an entry could be missing
    // merely because its header was corrupt, and the checks below would prove nothing about names.
    ASSERT_TRUE(testing_support::unrar_tests_ok(download)) << "header CRC mended";

    EXPECT_EQ(unrarifneeded(download.c_str()), 0);
    EXPECT_EQ(temp_entries(), std::set<std::string>{"update.ver"});
    EXPECT_FALSE(file_exists(dir / "escape.txt"));
    EXPECT_FALSE(file_exists("/escape.txt"));
  }
}

TEST_F(Unpack, StoredLinksNeverPointOutsideTheTemporaryDirectory) {
  make_dir(source);
  fs::create_symlink("/etc/passwd", source + "/absolute.ver");
  fs::create_symlink("..", source + "/up");
  fs::create_symlink("sub/../..", source + "/roundabout");
  write_file(source + "/update.ver", kIndex);
  // The -ol switch stores symbolic links as links instead of packing what they point to.
  ASSERT_TRUE(make_rar(source, "links.rar", {"absolute.ver", "up", "roundabout", "update.ver"},
                       {"-ol"}));
  fs::rename(source + "/links.rar", download);

  unrarifneeded(download.c_str());
  // The closing slash matters for the prefix comparison below: without it a sibling such as "tmp2"
  // would pass as lying inside "tmp".
  std::string root = fs::canonical(temp).string() + "/";
  for (const auto& e : fs::recursive_directory_iterator(temp)) {
    if (!fs::is_symlink(e.symlink_status())) continue;
    std::string target = fs::weakly_canonical(e.path()).string();
    EXPECT_EQ(target.compare(0, root.size(), root), 0) << e.path() << " -> " << target;
  }
  EXPECT_EQ(read_file(download), kIndex);
}

// Sets or clears the immutable flag, which even root cannot get past.
bool set_immutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Changes the one bit and keeps the others as read. If reading failed, the && below skips the
  // write, so flags that were never read are not overwritten.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

TEST_F(Unpack, DirectoryLeftAtTheWorkNameIsCleared) {
  make_dir(work + "/left/by/an/archive");
  // Clearing the directory has to remove this link itself and not follow it into the source
  // directory, where the "kept" file stands as the witness.
  fs::create_symlink(source, work + "/link");
  write_file(source + "/kept", "a link's target stays");
  pack({{"update.ver", kIndex}});
  EXPECT_EQ(unrarifneeded(download.c_str()), 0);
  EXPECT_EQ(read_file(download), kIndex);
  EXPECT_FALSE(file_exists(work));
  EXPECT_EQ(read_file(source + "/kept"), "a link's target stays");
  EXPECT_EQ(count_of(log(), "unpacker: cleared the way to " + work + ".\r\n"), 1) << log();
}

TEST_F(Unpack, FailedRenameLeavesTheDownload) {
  std::string archive = pack({{"update.ver", kIndex}});
  make_dir(work);
  write_file(work + "/pinned", "x");
  // A file that cannot be deleted keeps the work directory from being cleared, so the rename onto
  // it must fail. Setting the flag needs privilege and a file system that supports it, hence the
  // skip.
  if (!set_immutable(work + "/pinned", true)) GTEST_SKIP() << "no immutable flag on this file system";
  EXPECT_EQ(unrarifneeded(download.c_str()), 1);
  // Has to run whatever the call above returned, or the scratch directory could not be deleted;
  // that is why the check before it is an EXPECT and not an ASSERT.
  set_immutable(work + "/pinned", false);
  EXPECT_EQ(read_file(download), archive);
  std::string text = log();
  EXPECT_EQ(count_of(text, "unpacker:MoveFileEx(" + download + "," + work +
                               ") failed (Is a directory).\r\n"),
            1)
      << text;
  EXPECT_EQ(count_of(text, "unrarifneeded() failed.\r\n"), 1) << text;
  EXPECT_EQ(count_of(text, "cleared the way"), 0) << text;
}

TEST_F(Unpack, HugeDeclaredDictionaryIsRefusedBeforeItIsAllocated) {
  // A crafted archive whose second entry declares 4 GiB of history: the
  // library would allocate and clear all of it before reading any data.
  fs::copy_file(std::string(VESTREL_SOURCE_DIR) + "/tests/fixtures/rar_4gib_dictionary.rar",
                download);
  std::string archive = read_file(download);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);

  EXPECT_EQ(unrarifneeded(download.c_str()), 1);

  // The library runs in a child process, which starts as a copy of this one.
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  // Linux gives ru_maxrss in KiB, and for children it is the peak of the largest one waited for,
  // not a sum. The bound of 256 MiB leaves room for ordinary use but is far below the 4 GiB that
  // the archive declares.
  getrusage(RUSAGE_CHILDREN, &children);
  EXPECT_LT(self.ru_maxrss - before.ru_maxrss, 256L * 1024) << "KiB more at the peak";
  EXPECT_LT(children.ru_maxrss - before.ru_maxrss, 256L * 1024) << "KiB more at the child's peak";
  EXPECT_EQ(read_file(work), archive) << "the archive stays at the work name";
  std::string text = log();
  EXPECT_EQ(count_of(text, "unpacker: E asks for a 4194304 KiB dictionary, more than 65536 KiB.\r\n"),
            1)
      << text;
  EXPECT_EQ(count_of(text, "unrarifneeded() failed.\r\n"), 1) << text;
}

TEST_F(Unpack, ArchiveThatCrashesTheLibraryFailsOnlyTheUnpacking) {
  // A main header whose metadata names an empty original name: the
  // library reads the name's first byte through a null pointer.
  fs::copy_file(std::string(VESTREL_SOURCE_DIR) + "/tests/fixtures/rar_library_crash.rar",
                download);
  std::string archive = read_file(download);

  EXPECT_EQ(unrarifneeded(download.c_str()), 1);

  EXPECT_EQ(read_file(work), archive) << "the archive stays at the work name";
  std::string text = log();
  EXPECT_EQ(count_of(text, "unpacker: the archive library ended by signal 11 on " + work + ".\r\n"),
            1)
      << text;
  EXPECT_EQ(count_of(text, "unrarifneeded() failed.\r\n"), 1) << text;

  // The next archive unpacks as ever.
  pack({{"update.ver", kIndex}});
  // The crashed archive still lies at the work name, so this also shows that a leftover there does
  // not block the next download.
  EXPECT_EQ(unrarifneeded(download.c_str()), 0) << log();
  EXPECT_EQ(read_file(temp + "/update.ver"), kIndex);
}

TEST(RarEntryName, SafeAndRefusedNames) {
  for (const char* name : {"update.ver", "sub/x.bin", "a..b", "..x", "x/.../y", "./x", "dir/"}) {
    EXPECT_TRUE(rar_entry_name_safe(name)) << name;
  }
  for (const char* name : {"", "..", "../x", "a/../b", "a\\..\\b", "x/..", "/x", "\\x", "C:x", "c:\\x"}) {
    EXPECT_FALSE(rar_entry_name_safe(name)) << name;
  }
}

namespace {

// What a job apart finds, written into memory the test shares with it.
struct Probe {
  int fds[2];       // descriptors of the test, to look for in the child
  int open_count;   // how many of them the child holds
  int started;      // the job ran
};

int probe_descriptors(void* shared) {
  // Runs in the child. F_GETFD fails on a descriptor that is not open, so each of the test's
  // descriptors that the child still holds adds one to the count.
  Probe* probe = static_cast<Probe*>(shared);
  probe->started = 1;
  for (int fd : probe->fds) probe->open_count += fcntl(fd, F_GETFD) != -1;
  return 0;
}

int sleep_long(void* shared) {
  // Set before the sleep, since the stopping thread waits for it to know that the job is under
  // way.
  static_cast<Probe*>(shared)->started = 1;
  sleep(60);
  return 0;
}

// The initialiser runs before main, so both jobs are registered before a test hands them to
// run_apart(). The variable exists for that side effect alone.
[[maybe_unused]] const bool probes_registered =
    apart_job_register(probe_descriptors) && apart_job_register(sleep_long);

}  // namespace

TEST(RunApart, ChildHoldsNoSocketOrFileOfTheDaemon) {
  // The child's writes must be visible here after it has ended; in ordinary memory they would
  // change the child's own copy.
  Probe* probe = static_cast<Probe*>(shared_memory(sizeof(Probe)));
  ASSERT_NE(probe, nullptr);
  // A connected socket, as a LAN client's, and a file opened without
  // O_CLOEXEC; both above any descriptor the child needs.
  int listener = sock_open(false);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one. getsockname() then fills in the real
  // port for the client to connect to.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int client = sock_open(false);
  // The listener's backlog completes the connection, so no accept() is needed.
  ASSERT_EQ(sock_connect(client, address), 0);
  probe->fds[0] = client;
  probe->fds[1] = open("/dev/null", O_RDONLY);
  int ended_by = 0;

  EXPECT_EQ(run_apart(probe_descriptors, probe, 10000, &ended_by), 0);
  EXPECT_EQ(probe->started, 1);
  EXPECT_EQ(probe->open_count, 0);
  close(probe->fds[1]);
  close(client);
  close(listener);
}

TEST(RunApart, StopRequestEndsTheChildOrKeepsItFromStarting) {
  Probe* probe = static_cast<Probe*>(shared_memory(sizeof(Probe)));
  ASSERT_NE(probe, nullptr);
  int ended_by = 0;
  // Waits until the job has started and then a little longer, so that the stop request meets a
  // running child and not one about to start.
  std::thread stopper([probe] {
    while (__atomic_load_n(&probe->started, __ATOMIC_SEQ_CST) == 0) usleep(1000);
    usleep(200 * 1000);
    stop_state.store(kStopRequested);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_apart(sleep_long, probe, 60000, &ended_by), kJobStopped);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "not the job's 60 s";

  // The stop request is still in force here. The flag is cleared so that a job that ran after all
  // would show as 1.
  probe->started = 0;
  EXPECT_EQ(run_apart(sleep_long, probe, 60000, &ended_by), kJobStopped) << "stop already requested";
  EXPECT_EQ(probe->started, 0);
  // The stop state belongs to the whole process; left set, it would make later unpacking tests
  // fail.
  stop_state.store(kRunning);
}

TEST_F(Unpack, StopRequestFailsTheUnpackingAndKeepsTheArchive) {
  std::string archive = pack({{"update.ver", kIndex}});
  // With the stop requested beforehand, the archive is still moved to the work name, but the
  // unpacking ends there: the archive is kept and no index appears at the download path.
  stop_state.store(kStopRequested);
  EXPECT_EQ(unrarifneeded(download.c_str()), 1);
  stop_state.store(kRunning);
  EXPECT_EQ(read_file(work), archive);
  EXPECT_FALSE(file_exists(download));
  std::string text = log();
  EXPECT_EQ(count_of(text, "unpacker: stopped while unpacking " + work + ".\r\n"), 1) << text;
  EXPECT_EQ(count_of(text, "unrarifneeded() failed.\r\n"), 1) << text;
}
