// Loading vestrel.conf, the checks of its paths: relative ones joined to
// the executable's directory, update_ver a plain file name, the state
// directory outside temppath and basepath, temppath on basepath's file
// system, and the upstream's URL and the cafile bundle.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/text.h"
#include "support/config_case.h"
#include "support/support.h"

using namespace testing_support;

TEST_F(ConfigLoad, RelativePathsJoinTheExecutablesDirectory) {
  ASSERT_EQ(load(minimal_config("/d", "basepath=mirror\ntemppath=C:\\tmp\n")), 0);
  EXPECT_EQ(std::string(config.basepath), dir.path() + "/mirror");
  EXPECT_STREQ(config.temppath, "C:\\tmp");
  ASSERT_EQ(load(minimal_config("/d", "basepath=\\\\server\\m\n")), 0);
  EXPECT_STREQ(config.basepath, "\\\\server\\m");
  char copy[kSettingCapacity];
  config_basepath(copy);
  EXPECT_STREQ(copy, config.basepath);
}

// Every pass refuses such an update_ver; the load refuses the file that
// names it, by the same test, and the values in force stay.
TEST_F(ConfigLoad, UpdateVerThatIsNoPlainFileNameRefusesTheFile) {
  for (const char* value : {"v5/update.ver", "v5\\update.ver", "..", ".", ""}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(load(minimal_config("/d")), 0);
    size_t before = log().size();
    EXPECT_EQ(load(minimal_config("/d", "update_ver=" + std::string(value) + "\nproxy=p:1\n")), 1);
    EXPECT_NE(log().substr(before).find("config_load(): update_ver \"" + std::string(value) +
                                        "\" is not a plain file name; every pass would refuse to run."),
              std::string::npos)
        << log().substr(before);
    EXPECT_FALSE(is_plain_file_name(value));
    EXPECT_STREQ(config.update_ver, "update.ver");
    EXPECT_STREQ(config.proxy, "");
  }
  for (const char* value : {"update.ver", "..update", "upd ate.ver", "a.b.c"}) {
    EXPECT_TRUE(is_plain_file_name(value)) << value;
  }
}

// Downloads land anywhere below temppath: the state directory, where the
// daemon keeps its own records, must lie outside it, whether it exists
// yet or not, and whatever link or relative form names it.
TEST_F(ConfigLoad, StateDirectoryInsideTemppathRefusesTheFile) {
  std::string base = dir / "m";
  make_dir(dir / "t/real");
  symlink((dir / "t/real").c_str(), (dir / "link-into-temp").c_str());
  struct Case {
    std::string temppath;
    std::string statepath;  // empty: none, the state beside the executable
    bool refused;
  } cases[] = {
      {dir / "t", dir / "t/state", true},
      {dir / "t", dir / "t", true},
      {dir / "t", dir / "t/", true},
      {dir / "t", dir / "t/new/deeper", true},
      {dir / "t", dir / "link-into-temp/state", true},
      {"t", "t/state", true},  // both relative to the executable's directory
      {".", "", true},         // temppath is the executable's directory
      {dir.path(), "", true},
      {dir / "t", "", false},
      {dir / "t", dir / "tx", false},
      {dir / "t", dir / "state", false},
      {dir / "t/state", dir / "t", false},
      {"/nonexistent/t", "/nonexistent/t2", false},
      {dir / "t", dir / "t/new/../../state", false},  // not judged: it may lie outside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temppath + " " + c.statepath);
    std::string text = minimal_config(dir.path(), "temppath=" + c.temppath + "\nproxy=p:1\n");
    if (!c.statepath.empty()) text += "statepath=" + c.statepath + "\n";
    size_t before = log().size();
    EXPECT_EQ(load(text), c.refused ? 1 : 0);
    std::string said = log().substr(before);
    EXPECT_EQ(said.find(" lies inside temppath ") != std::string::npos, c.refused) << said;
    EXPECT_STREQ(config.proxy, c.refused ? "" : "p:1");
    ASSERT_EQ(load(minimal_config(dir.path())), 0);
  }
}

// A listed name that begins with "/" is placed anywhere below basepath,
// so the state directory must lie outside the mirror tree as well.
TEST_F(ConfigLoad, StateDirectoryInsideBasepathRefusesTheFile) {
  struct Case {
    std::string statepath;
    bool refused;
  } cases[] = {
      {dir / "mirror", true},
      {dir / "mirror/state", true},
      {dir / "mirror/daily/new", true},
      {dir / "mirror-state", false},
      {dir / "state", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statepath);
    size_t before = log().size();
    EXPECT_EQ(load(minimal_config(dir.path(), "proxy=p:1\nstatepath=" + c.statepath + "\n")), c.refused ? 1 : 0);
    std::string said = log().substr(before);
    EXPECT_EQ(said.find(" lies inside basepath ") != std::string::npos, c.refused) << said;
    EXPECT_STREQ(config.proxy, c.refused ? "" : "p:1");
    ASSERT_EQ(load(minimal_config(dir.path())), 0);
  }
}

// A rename cannot cross file systems: each load says so when temppath,
// or the existing directory it will be made in, lies on another one than
// basepath's. The daemon runs on such a file, so it is a warning.
TEST_F(ConfigLoad, TemppathOnAnotherFileSystemIsAWarningAtEveryLoad) {
  struct stat here {}, shm {};
  if (stat(dir.path().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string kWarning = "lie on different file systems. Every download is renamed from "
                               "temppath into basepath, and a rename cannot cross from one file "
                               "system (or mount) to another, so every placement would fail: put "
                               "temppath on basepath's file system and mount.";
  std::string other = "/dev/shm/vestrel-config-test-" + std::to_string(getpid()) + "/tmp";
  for (int load_number = 1; load_number <= 2; ++load_number) {
    size_t before = log().size();
    EXPECT_EQ(load(minimal_config(dir.path(), "temppath=" + other + "\n")), 0);
    std::string said = log().substr(before);
    EXPECT_EQ(testing_support::count_of(said, "config_load(): temppath " + other + " and basepath " +
                                                  dir / "mirror" + " " + kWarning),
              1)
        << said;
    EXPECT_EQ(config_load_warnings(), 1u);
    EXPECT_STREQ(config.temppath, other.c_str());
  }
  size_t before = log().size();
  EXPECT_EQ(load(minimal_config(dir.path())), 0);
  EXPECT_EQ(log().substr(before), "");
  EXPECT_EQ(config_load_warnings(), 0u);
}

// startup_server's form and the bundle cafile names are checked with their
// line at every load; a bundle that cannot serve leaves the system's trust
// store in force, and a URL in another form stays (a required key) but is
// said.
TEST_F(ConfigLoad, UpstreamUrlAndCafileAreChecked) {
  write_file(dir / "ca.pem", "# private CA\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  write_file(dir / "key.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
  struct Case {
    std::string line;
    std::string reported;  // empty: none
    std::string cafile;    // in force after the load
  } cases[] = {
      {"cafile=" + dir / "ca.pem", "", dir / "ca.pem"},
      {"cafile=", "", ""},
      {"cafile=" + dir / "none.pem", "cafile=" + dir / "none.pem cannot be read: No such file or directory; "
                                     "the system's trust store stays.", ""},
      {"cafile=" + dir.path(), "is not a regular file", ""},
      {"cafile=" + dir / "key.pem", "holds no PEM certificate", ""},
      {"startup_server=https://h.test", "", ""},
      {"startup_server=https://[2001:db8::1]:8443/av", "", ""},
      {"startup_server=http://h.test:65535/", "", ""},
      {"startup_server=HTTPS://h.test", "startup_server=HTTPS://h.test is not usable: it begins with neither", ""},
      {"startup_server=h.test", "begins with neither http:// nor https://", ""},
      {"startup_server=https://", "it names no host", ""},
      {"startup_server=https://:443/x", "it names no host", ""},
      {"startup_server=http://[::1/x", "its IPv6 literal has no closing ]", ""},
      {"startup_server=http://h.test:0", "its port is not a number from 1 to 65535", ""},
      {"startup_server=http://h.test:65536", "its port is not a number from 1 to 65535", ""},
      {"startup_server=http://[::1]x", "its port is not a number", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    size_t before = log().size();
    load(minimal_config("/d", c.line + "\n"));
    std::string said = log().substr(before);
    EXPECT_EQ(std::string(config.cafile), c.cafile);
    if (c.reported.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find("config_load(): line 12: "), std::string::npos) << said;
      EXPECT_NE(said.find(c.reported), std::string::npos) << said;
      EXPECT_EQ(config_load_problems(), 1u);
    }
  }
}
