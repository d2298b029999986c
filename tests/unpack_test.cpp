// Unpacking of a downloaded index: plain files are left alone, RAR
// archives (made with the real `rar`) are extracted into the temporary
// directory through libunrar, and hostile or broken archives fail without
// writing anything outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/log.h"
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

const char kIndex[] = "[HOSTS]\r\nUpdate=1\r\n\r\n[ENGINE]\r\nfile=engine.nup\r\nsize=4\r\n";

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::use_exe_dir(dir.path());
    log_start(dir.path().c_str());
    copy_cut(config.temppath, sizeof config.temppath, temp.c_str());
    make_dir(temp);
    make_dir(source);
  }
  void TearDown() override { log_close(); }

  // Packs files with `rar` and puts the archive where the download lands.
  // Returns the archive's bytes.
  std::string pack(const Files& files, const std::vector<std::string>& switches = {"-m0"}) {
    std::vector<std::string> names;
    for (const auto& [name, content] : files) {
      make_dir(fs::path(source + "/" + name).parent_path());
      write_file(source + "/" + name, content);
      names.push_back(name);
    }
    EXPECT_TRUE(make_rar(source, "packed.rar", names, switches));
    fs::rename(source + "/packed.rar", download);
    return read_file(download);
  }

  // Every file, directory and link below the temporary directory.
  std::set<std::string> temp_entries() const {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(temp)) {
      found.insert(fs::relative(e.path(), temp).string());
    }
    return found;
  }

  std::string log() const { return read_file(dir / "vestrel.log"); }

  TempDir dir;
  std::string temp = dir / "tmp";
  std::string source = dir / "src";
  std::string download = temp + "/update.ver";
  std::string work = temp + "/$tempf$";
};

}  // namespace

TEST_F(Unpack, PlainIndexStaysAsDownloadedAndWorkFileIsUntouched) {
  write_file(download, kIndex);
  write_file(work, "left by an earlier pass");
  EXPECT_EQ(unrarifneeded(download.c_str()), 0);
  EXPECT_EQ(read_file(download), kIndex);
  EXPECT_EQ(read_file(work), "left by an earlier pass");
  EXPECT_EQ(log(), "");
}

TEST_F(Unpack, FileTooShortToTellOrMissingFails) {
  for (std::string content : {"", "R", "Ra", "Rar"}) {
    write_file(download, content);
    EXPECT_EQ(unrarifneeded(download.c_str()), 1) << "'" << content << "'";
    EXPECT_EQ(read_file(download), content);
  }
  fs::remove(download);
  EXPECT_EQ(unrarifneeded(download.c_str()), 1) << "missing file";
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
  size_t moving = text.find("moving " + download + " to " + work + "\r\n");
  size_t opening = text.find("calling RAROpenArchiveEx()\r\n");
  size_t extracting = text.find("calling RARProcessFile()\r\n");
  EXPECT_NE(moving, std::string::npos) << text;
  EXPECT_LT(moving, opening) << text;
  EXPECT_LT(opening, extracting) << text;
  EXPECT_EQ(count_of(text, "failed"), 0) << text;
}

TEST_F(Unpack, EveryEntryIsExtractedUnderItsStoredName) {
  pack({{"update.ver", kIndex}, {"extra/readme.txt", "second entry"}}, {"-m3"});
  EXPECT_EQ(unrarifneeded(download.c_str()), 0);
  EXPECT_EQ(read_file(download), kIndex);
  EXPECT_EQ(read_file(temp + "/extra/readme.txt"), "second entry");
  EXPECT_EQ(count_of(log(), "calling RARProcessFile()"), 2);
  EXPECT_FALSE(file_exists(work));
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
  EXPECT_EQ(st.st_mode & 07022, 0u) << std::oct << st.st_mode;
  EXPECT_EQ(read_file(download), kIndex);
}

TEST_F(Unpack, EntryWithAnotherNameSucceedsWithoutAnIndex) {
  pack({{"other.ver", kIndex}});
  EXPECT_EQ(unrarifneeded(download.c_str()), 0);
  EXPECT_EQ(temp_entries(), std::set<std::string>{"other.ver"});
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
    fs::remove_all(temp);
    make_dir(temp);
    log_close();
    fs::remove(dir / "vestrel.log");
    std::string archive = c.make();

    EXPECT_EQ(unrarifneeded(download.c_str()), 1);
    EXPECT_EQ(read_file(work), archive) << "the archive stays at the work name";
    std::string text = log();
    EXPECT_EQ(count_of(text, "RAROpenArchiveEx(" + work + ") failed.\r\n"), c.open_fails ? 1 : 0)
        << text;
    EXPECT_EQ(count_of(text, "unrarifneeded() failed.\r\n"), 1) << text;
  }
}

TEST_F(Unpack, EntryNamesThatLeaveTheTemporaryDirectoryAreRefused) {
  // Each archive holds the index, then an entry renamed by hand to a name
  // `rar` would never store.
  for (std::string crafted : {"../escape.txt", "..\\escape.txt", "sub/../../escape.txt",
                              "/escape.txt", "\\escape.txt", "C:escape.txt"}) {
    SCOPED_TRACE(crafted);
    std::string stored = std::string(crafted.size() - 10, 'z') + "escape.txt";
    fs::remove_all(temp);
    make_dir(temp);
    pack({{"update.ver", kIndex}, {stored, "must not be written"}});
    ASSERT_TRUE(rename_rar_entry(download, stored, crafted));
    ASSERT_TRUE(testing_support::unrar_tests_ok(download)) << "header CRC mended";

    EXPECT_EQ(unrarifneeded(download.c_str()), 1);
    std::set<std::string> expected = {"update.ver", "$tempf$"};
    EXPECT_EQ(temp_entries(), expected) << "only the entry before it was written";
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
  ASSERT_TRUE(make_rar(source, "links.rar", {"absolute.ver", "up", "roundabout", "update.ver"},
                       {"-ol"}));
  fs::rename(source + "/links.rar", download);

  unrarifneeded(download.c_str());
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
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

TEST_F(Unpack, DirectoryLeftAtTheWorkNameIsCleared) {
  make_dir(work + "/left/by/an/archive");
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
  if (!set_immutable(work + "/pinned", true)) GTEST_SKIP() << "no immutable flag on this file system";
  EXPECT_EQ(unrarifneeded(download.c_str()), 1);
  set_immutable(work + "/pinned", false);
  EXPECT_EQ(read_file(download), archive);
  std::string text = log();
  EXPECT_EQ(count_of(text, "unpacker:MoveFileEx(" + download + "," + work + ") failed.\r\n"), 1)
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
