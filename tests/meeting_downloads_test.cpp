// Listed names whose downloads land on paths that meet in temppath: a
// base name's backslashes become folders there, so "y/a/C:" lands at
// tmp/C: and "C:\win.bin" at tmp/C:/win.bin. Neither download may undo
// the other, and no placement may carry the other's folder into the
// mirror, whichever comes first and however many run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/platform.h"
#include "mirror/filestore.h"
#include "mirror/sync.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

// Every entry under root, folders marked by a trailing "/", each file
// with its bytes after "=".
Lines tree_of(const std::string& root) {
  Lines entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string path = e.path().string().substr(root.size() + 1);
    if (e.is_symlink()) {
      entries.push_back(path + " -> link");
    } else if (e.is_directory()) {
      entries.push_back(path + "/");
    } else {
      entries.push_back(path + "=" + read_file(e.path().string()));
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class MeetingDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(upstream_.started());
    use_exe_dir(dir_.path());
    log_start(dir_.path().c_str());
    upstream_.serve_directory(dir_ / "upstream");
  }

  void configure(int connections) {
    write_file(dir_ / "vestrel.conf",
               minimal_config(dir_.path(), "startup_server=" + upstream_.url() +
                                               "\nconnections=" + std::to_string(connections) + "\n"));
    ASSERT_EQ(config_load(), 0);
  }

  size_t requests_seen() const { return upstream_.requests().size(); }

  TempDir dir_;
  Upstream upstream_;
};

}  // namespace

TEST_F(MeetingDownloads, EachNameIsMirroredWholeInOnePass) {
  const std::string folder_name = "[N]\r\nfile=C:\\win.bin\r\nsize=4\r\n";
  const std::string file_name = "[F]\r\nfile=y/a/C:\r\nsize=4\r\n";
  struct Case {
    const char* what;
    int connections;
    bool file_first;
    double file_delay_s;    // holds back the answer for y/a/C:
    double folder_delay_s;  // and for C:\win.bin
  } cases[] = {
      {"one at a time, the file first", 1, true, 0, 0},
      {"one at a time, the folder first", 1, false, 0, 0},
      {"concurrent, the file's download still out", 4, true, 1, 0},
      {"concurrent, the file's download done and waiting", 4, true, 0, 1},
      {"concurrent, the folder first and still out", 4, false, 0, 1},
      {"concurrent, the folder first and done", 4, false, 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.connections);
    std::string channel = "c" + std::to_string(++n);
    std::string index = c.file_first ? file_name + folder_name : folder_name + file_name;
    make_dir(dir_ / ("upstream/" + channel));
    write_file(dir_ / ("upstream/" + channel + "/update.ver"), index);
    upstream_.on("/" + channel + "/y/a/C:", Reply::ok_after(c.file_delay_s, "file"));
    upstream_.on("/" + channel + "/C:\\win.bin", Reply::ok_after(c.folder_delay_s, "wbin"));

    sync_channel(channel.c_str());

    std::string root = dir_ / ("mirror/" + channel);
    EXPECT_EQ(tree_of(root), (Lines{"C:/", "C:/win.bin=wbin", "update.ver=" + index, "y/", "y/a/",
                                    "y/a/C:=file"}))
        << read_file(dir_ / "vestrel.log");
    size_t before = requests_seen();
    sync_channel(channel.c_str());
    EXPECT_EQ(requests_seen(), before + 1) << "all up to date, nothing to fetch again";
  }
}

TEST(DownloadPathsMeet, SamePathOrOneAFolderOfTheOther) {
  struct Case {
    const char* a;
    const char* b;
    bool meet;
  } cases[] = {
      {"t/C:", "t/C:", true},
      {"t/C:", "t/C:/win.bin", true},
      {"t/C:/win.bin", "t/C:", true},
      {"t/a", "t/a/b/c", true},
      {"t/", "t/x", true},  // temppath itself holds every download
      {"t/a", "t/ab", false},
      {"t/ab", "t/a", false},
      {"t/a/b", "t/a/c", false},
      {"t/a.bin", "t/b.bin", false},
      {"t/x/./y", "t/x/y", true},  // one file on the disk
      {"t/./x", "t/x/y", true},
      {"", "t/x", false},  // a path that did not fit
      
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_paths_meet(c.a, c.b), c.meet) << c.a << " | " << c.b;
  }
  // Windows names ignore case and trailing dots and blanks, and a ":"
  // names a stream of the file before it.
  bool windows = false;
#ifdef _WIN32
  windows = true;
#endif
  EXPECT_EQ(download_paths_meet("t/C:", "t/c:/win.bin"), windows);
  EXPECT_EQ(download_paths_meet("t/K. ", "t/K/win.bin"), windows);
  EXPECT_EQ(download_paths_meet("t/K:s", "t/K/win.bin"), windows);
}

// Whatever stands at a download's path when its placement comes is left
// alone unless it is the plain file that the download wrote.
TEST_F(MeetingDownloads, PlacementMovesOnlyTheFileItsDownloadWrote) {
  configure(1);
  std::string temp = dir_ / "tmp";
  make_dir(temp);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> put;
    bool with_identity;
  } cases[] = {
      {"a folder", [](const std::string& p) {
         make_dir(p);
         write_file(p + "/win.bin", "other");
       }, false},
      {"a link to a file", [&](const std::string& p) {
         write_file(temp + "/target", "other");
         std::filesystem::create_symlink(temp + "/target", p);
       }, false},
      {"another file than the download", [](const std::string& p) { write_file(p, "othr"); }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "d" + std::to_string(++n);
    std::string path = temp + "/" + name;
    FileIdentity written{};
    if (c.with_identity) {
      // Kept aside, so that its file number is not given to the other.
      write_file(path, "mine");
      ASSERT_TRUE(file_identity(path.c_str(), &written));
      std::filesystem::rename(path, path + ".aside");
    }
    c.put(path);
    EXPECT_EQ(place_download("daily", name.c_str(), c.with_identity ? &written : nullptr), 1);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / ("mirror/daily/" + name))));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << "left where it was";
  }
  std::string log = read_file(dir_ / "vestrel.log");
  EXPECT_NE(log.find("move_to_base(): " + temp + "/d1 is not the file that was downloaded, it stays."),
            std::string::npos)
      << log;
}
