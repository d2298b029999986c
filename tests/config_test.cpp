// Loading vestrel.conf: key matching, values, the schedule grammar, and
// what a load that fails leaves behind. The checks of its paths are in
// config_paths_test.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "support/config_case.h"
#include "support/support.h"

using testing_support::ConfigLoad;
using testing_support::TempDir;
using testing_support::make_dir;
using testing_support::minimal_config;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Renders the filled slots in array order as "hh:mm,hh:mm", so a test can compare the whole
// schedule with one string. Values are printed unchecked: a stored 25:99 comes out as "25:99".
std::string schedule() {
  std::string text;
  for (const UpdateTime& slot : config.update_times) {
    if (slot.hour == kEmptySlot || slot.minute == kEmptySlot) continue;
    // Five characters and a terminator are needed for a two-digit hour and minute.
    char entry[8];
    snprintf(entry, sizeof entry, "%02u:%02u", slot.hour, slot.minute);
    text += (text.empty() ? "" : ",") + std::string(entry);
  }
  return text;
}

// Takes the address in network byte order, as inet_addr gives it. inet_ntoa returns a static
// buffer that its next call overwrites; returning a std::string copies the text out first.
std::string dotted(uint32_t address) {
  in_addr a{address};
  return inet_ntoa(a);
}

}  // namespace

// A key must start in the line's first column and match whole, in any case. Blanks and tabs on
// both sides of "=" are dropped, but those at the end of the value are kept, and "#" inside a
// value is ordinary text.
TEST(ConfStr, MatchesKeysTheWayTheFileIsWritten) {
  struct Case {
    const char* line;
    const char* key;
    bool sets;
    // Used only when sets is true; a line that does not match must leave the field alone.
    const char* value;
  } cases[] = {
      {"basepath=/x", "basepath", true, "/x"},
      {"BasePath = /srv/mirror   ", "basepath", true, "/srv/mirror   "},
      {"basepath\t=\t/x", "basepath", true, "/x"},
      {"basepath=", "basepath", true, ""},
      {"basepath=/a#b", "basepath", true, "/a#b"},
      {"  basepath=/x", "basepath", false, ""},
      {"basepath /x", "basepath", false, ""},
      {"basepath2=x", "basepath", false, ""},
      {"user_agent=x", "user", false, ""},
      {"user_agent=x", "user_agent", true, "x"},
      {"UpdateAt = 06:00", "updateat", true, "06:00"},
      {"updates=a", "update_ver", false, ""},
  };
  for (const auto& c : cases) {
    // The filler tells a line that was not taken from one that sets an empty value: "basepath="
    // must give "", "basepath /x" must leave "unchanged".
    char field[kSettingCapacity] = "unchanged";
    int result = conf_str(c.line, field, c.key, sizeof field);
    EXPECT_EQ(result, c.sets ? 0 : 1) << "line: \"" << c.line << "\" key: " << c.key;
    EXPECT_STREQ(field, c.sets ? c.value : "unchanged") << "line: \"" << c.line << '"';
  }
}

// The values differ from the defaults where a later test shows one, such as 12 against 30 for
// httptimeout, so a key that was skipped would show here.
TEST_F(ConfigLoad, CompleteFileLoadsEveryKey) {
  std::string text =
      "# a comment\n"
      "; another\n"
      "basepath=/srv/m\n"
      "temppath=/srv/t\n"
      "user=me\n"
      "password=secret\n"
      "updates=daily;weekly\n"
      "update_ver=update.ver\n"
      "startup_server=http://up.example:8080/base\n"
      "ignorelist=LANG_;beta\n"
      "httptimeout=12\n"
      "proxy=proxy:3128\n"
      "user_agent=Agent/1.0\n"
      "updateat=06:00,18:30\n"
      "listenport=2221\n"
      "listenaddress=127.0.0.1\n"
      "allowedsubnet=192.168.1.0/255.255.255.0\n"
      "loglevel=0\n";
  ASSERT_EQ(load(text), 0) << log();
  EXPECT_STREQ(config.basepath, "/srv/m");
  EXPECT_STREQ(config.temppath, "/srv/t");
  EXPECT_STREQ(config.user, "me");
  EXPECT_STREQ(config.password, "secret");
  EXPECT_STREQ(config.updates, "daily;weekly");
  EXPECT_STREQ(config.update_ver, "update.ver");
  EXPECT_STREQ(config.startup_server, "http://up.example:8080/base");
  EXPECT_STREQ(config.ignorelist, "LANG_;beta");
  EXPECT_EQ(config.httptimeout, 12);
  EXPECT_STREQ(config.proxy, "proxy:3128");
  EXPECT_STREQ(config.user_agent, "Agent/1.0");
  EXPECT_EQ(schedule(), "06:00,18:30");
  EXPECT_EQ(config.listenport.load(), 2221);
  EXPECT_EQ(dotted(config.listenaddress.load()), "127.0.0.1");
  EXPECT_EQ(dotted(config_allowed_subnet().net), "192.168.1.0");
  EXPECT_EQ(dotted(config_allowed_subnet().mask), "255.255.255.0");
  EXPECT_EQ(config.loglevel.load(), 0);
  EXPECT_EQ(proxy_enabled(), 1);
  // The log file is new with the fixture's directory, so this covers everything written since
  // SetUp: a sound file must cause no line at all.
  EXPECT_EQ(log(), "");
}

// The carriage return must go with the line end while the two blanks before it stay. Stripping all
// trailing white space would turn "ua  " into "ua".
TEST_F(ConfigLoad, CrLfFileLoadsLikeLfFile) {
  std::string lf = minimal_config("/d", "user_agent=ua  \n");
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_EQ(load(crlf), 0);
  // Copied into strings because the next load writes over the same config fields.
  std::string agent = config.user_agent, base = config.basepath;
  ASSERT_EQ(load(lf), 0);
  EXPECT_EQ(agent, config.user_agent);
  EXPECT_EQ(agent, "ua  ");
  EXPECT_EQ(base, config.basepath);
}

// Reading takes leading blanks, one sign and then digits up to the first other character: " +7x"
// gives 7 and "abc" gives 0. A number beyond 32 bits is held at the limit, so 99999999999 becomes
// 2147483647.
TEST_F(ConfigLoad, NumbersAndLogLevel) {
  struct Case {
    const char* line;
    int32_t timeout;
  } cases[] = {{"httptimeout=-5", -5},     {"httptimeout=abc", 0},
               {"httptimeout= +7x", 7},    {"httptimeout=99999999999", INT32_MAX},
               {"httptimeout=", 0},        {"httptimeout= \t -7", -7},
               // Only blanks lead a number: any other white space is no digit.
               {"httptimeout=\f7", 0},     {"httptimeout=\v7", 0},
               {"httptimeout= \v7", 0},    {"httptimeout=\t\f-7", 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(load(minimal_config("/d", std::string(c.line) + "\n")), 0);
    EXPECT_EQ(config.httptimeout, c.timeout) << c.line;
  }
  // A loglevel of 5 is stored as 1, while listenport is kept as read, even at 70000, which is
  // above the highest port number.
  ASSERT_EQ(load(minimal_config("/d", "loglevel=5\nlistenport=70000\n")), 0);
  EXPECT_EQ(config.loglevel.load(), 1);
  EXPECT_EQ(config.listenport.load(), 70000);
  // Text without digits reads as 0, which differs from leaving the line out: that gives 1.
  ASSERT_EQ(load(minimal_config("/d", "loglevel=abc\n")), 0);
  EXPECT_EQ(config.loglevel.load(), 0);
}

TEST_F(ConfigLoad, LoglevelIsOneUntilALineSetsIt) {
  ASSERT_EQ(load(minimal_config("/d")), 0);
  EXPECT_EQ(config.loglevel.load(), 1);
}

TEST_F(ConfigLoad, ListenAddressFormsOfInetAddr) {
  struct Case {
    const char* value;
    const char* stored;
    bool found;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", true},       {"127.0.0.1", "127.0.0.1", true},
      {"127.1", "127.0.0.1", true},       {"0x7f.1", "127.0.0.1", true},
      {"010.0.0.1", "8.0.0.1", true},     {"2130706433", "127.0.0.1", true},
      {"255.255.255.255", "255.255.255.255", false},
      {"host", "255.255.255.255", false}, {"1.2.3.4.5", "255.255.255.255", false},
  };
  for (const auto& c : cases) {
    std::string text = minimal_config("/d");
    // Cuts from the key to the end of the text, which relies on listenaddress being
    // minimal_config's last line. A required key placed after it would vanish too, and each case
    // would then fail to load.
    text.erase(text.find("listenaddress="));
    int result = load(text + "listenaddress=" + c.value + "\n");
    EXPECT_EQ(result, c.found ? 0 : 1) << c.value;
    EXPECT_EQ(dotted(config.listenaddress.load()), c.stored) << c.value;
  }
}

TEST_F(ConfigLoad, AllowedSubnetTakesNetworkAndDottedMaskAndFailsClosed) {
  const std::string kUnreadable =
      "is not an address, network/mask or network/prefix length. Nobody is admitted.";
  const std::string kNotContiguous = "is not contiguous.";
  const std::string kBitsOutside = "has bits outside its mask";
  struct Case {
    const char* value;
    const char* net;
    const char* mask;
    std::string reported;  // a level-0 line of this load; empty: none
  } cases[] = {
      {"192.168.1.0/255.255.255.0", "192.168.1.0", "255.255.255.0", ""},
      {"10.0.0.9/255.255.255.255", "10.0.0.9", "255.255.255.255", ""},
      {"0.0.0.0/0.0.0.0", "0.0.0.0", "0.0.0.0", ""},
      {"10.1/255.255", "10.0.0.1", "255.0.0.255", kNotContiguous},
      // Anything but two valid addresses around a "/" admits nobody.
      {"192.168.1.0 255.255.255.0", "255.255.255.255", "0.0.0.0", kUnreadable},
      {"10.1.0.0", "10.1.0.0", "255.255.255.255", ""},
      {"", "255.255.255.255", "0.0.0.0", kUnreadable},
      {"bad/255.0.0.0", "255.255.255.255", "0.0.0.0", kUnreadable},
      {"10.0.0.0/junk", "255.255.255.255", "0.0.0.0", kUnreadable},
      {"10.0.0.0/", "255.255.255.255", "0.0.0.0", kUnreadable},
      {"192.168.1.0/24", "192.168.1.0", "255.255.255.0", ""},
      {"192.168.1.0/33", "255.255.255.255", "0.0.0.0", kUnreadable},
      {"192.168.1.7/255.255.255.0", "192.168.1.7", "255.255.255.0", kBitsOutside},
      {"10.0.0.0/255.0.255.0", "10.0.0.0", "255.0.255.0", kNotContiguous},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    size_t before = log().size();
    ASSERT_EQ(load(minimal_config("/d", std::string("allowedsubnet=") + c.value + "\n")), 0);
    EXPECT_EQ(dotted(config_allowed_subnet().net), c.net);
    EXPECT_EQ(dotted(config_allowed_subnet().mask), c.mask);
    std::string lines = log().substr(before);
    if (c.reported.empty()) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_NE(lines.find(c.reported), std::string::npos) << lines;
    }
  }
  // An unreadable rule is said at every load that reads it; a valid value
  // replaces it, and so does removing the line, which restores the default.
  ASSERT_EQ(load(minimal_config("/d", "allowedsubnet=10.1.0.0/x\n")), 0);
  size_t before = log().size();
  ASSERT_EQ(load(minimal_config("/d", "allowedsubnet=10.1.0.0/x\n")), 0);
  EXPECT_EQ(dotted(config_allowed_subnet().net), "255.255.255.255");
  EXPECT_NE(log().substr(before).find("allowedsubnet \"10.1.0.0/x\" " + kUnreadable),
            std::string::npos);
  before = log().size();
  ASSERT_EQ(load(minimal_config("/d")), 0);
  EXPECT_EQ(log().substr(before), "");
  EXPECT_EQ(dotted(config_allowed_subnet().net), "0.0.0.0");
  EXPECT_EQ(dotted(config_allowed_subnet().mask), "0.0.0.0");
  before = log().size();
  ASSERT_EQ(load(minimal_config("/d", "allowedsubnet=10.1.0.0/255.255.0.0\n")), 0);
  EXPECT_EQ(log().substr(before), "");
  EXPECT_EQ(dotted(config_allowed_subnet().net), "10.1.0.0");
  EXPECT_EQ(dotted(config_allowed_subnet().mask), "255.255.0.0");
}

// A connection accepted during a reload must meet one rule or the other.
// These two each refuse 127.0.0.1, but either network with the other's
// mask would admit it.
TEST_F(ConfigLoad, ReloadPublishesTheSubnetRuleWhole) {
  const AllowedSubnet kOne = {inet_addr("127.0.0.0"), inet_addr("255.255.255.255")};
  const AllowedSubnet kOther = {inet_addr("10.0.0.0"), inet_addr("255.0.0.0")};
  // Both files are written before the race starts, so a reload in the loop only switches
  // directories and never meets a file being rewritten.
  TempDir one_dir, other_dir;
  write_file(one_dir / "vestrel.conf",
             minimal_config("/d", "allowedsubnet=127.0.0.0/255.255.255.255\n"));
  write_file(other_dir / "vestrel.conf",
             minimal_config("/d", "allowedsubnet=10.0.0.0/255.0.0.0\n"));
  testing_support::use_exe_dir(one_dir.path());
  // Must come before the reader starts: a rule left from an earlier load would match neither pair
  // and be counted as mixed.
  ASSERT_EQ(config_load(), 0);

  std::atomic<bool> done{false};
  std::atomic<long> mixed{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Network and mask are taken in one call; two calls could straddle a reload and give a mixed
      // pair even if each was published whole.
      AllowedSubnet s = config_allowed_subnet();
      bool whole = (s.net == kOne.net && s.mask == kOne.mask) ||
                   (s.net == kOther.net && s.mask == kOther.mask);
      if (!whole) ++mixed;
      ++reads;
    }
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Runs for half a second of steady time rather than a fixed number of loads. It begins with the
  // other directory because the first rule is already in force, so each load changes both halves.
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    testing_support::use_exe_dir((i % 2 == 0 ? other_dir : one_dir).path());
    config_load();
  }
  // The reader loops until it sees this, so joining before it would wait forever.
  done.store(true);
  reader.join();
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
}

// Entries are exactly two digits, a colon and two digits, joined by a bare comma. Reading stops at
// the first thing that does not fit and keeps what came before: "06:00, 18:30" stores only 06:00
// because of the blank. Ranges are not checked here and duplicates are kept.
TEST_F(ConfigLoad, ScheduleGrammar) {
  std::string twenty_five;
  for (int i = 0; i < 25; ++i) {
    char entry[8];
    snprintf(entry, sizeof entry, "%s%02d:%02d", i ? "," : "", i, i);
    twenty_five += entry;
  }
  // An entry after the first takes six characters with its comma, so this drops the last one,
  // ",24:24", and leaves the 24 that the schedule has room for.
  std::string twenty_four = twenty_five.substr(0, twenty_five.size() - 6);
  struct Case {
    std::string value;
    std::string slots;
    // The load succeeds as soon as one time was stored, even when the rest of the line was
    // unusable.
    bool found;
  } cases[] = {
      {"06:00,18:30", "06:00,18:30", true},
      {"06:00, 18:30", "06:00", true},
      {"6:00", "", false},
      {"", "", false},
      {"25:99", "25:99", true},
      {"06:00,06:00", "06:00,06:00", true},
      {"06:00,,07:00", "06:00", true},
      {"06:00,07:0", "06:00", true},
      {"06:00x07:00", "06:00", true},
      {"06:00,", "06:00", true},
      {"06-00", "", false},
      {twenty_five, twenty_four, true},
  };
  for (const auto& c : cases) {
    std::string text = minimal_config("/d");
    // minimal_config has an updateat line of its own; left in, it would satisfy the required key
    // and hide a case that stores nothing.
    text.erase(text.find("updateat="), strlen("updateat=00:00\n"));
    // A line without a time leaves the schedule as it was, so the previous case's times would
    // otherwise show up where "" is expected.
    clear_update_times();
    EXPECT_EQ(load(text + "updateat=" + c.value + "\n"), c.found ? 0 : 1) << c.value;
    EXPECT_EQ(schedule(), c.slots) << c.value;
  }
}

TEST_F(ConfigLoad, UpdateatLineWithoutATimeKeepsTheScheduleAndSaysSo) {
  // A later line that stores nothing leaves the earlier line's times.
  for (const char* bad : {"6:00", "0", ""}) {
    // Returns 0 because the first of the two lines already supplied the required key.
    ASSERT_EQ(load(minimal_config("/d", "updateat=06:00,18:30\nupdateat=" + std::string(bad) + "\n")), 0)
        << bad;
    EXPECT_EQ(schedule(), "06:00,18:30") << bad;
    EXPECT_EQ(testing_support::count_of(
                  log(), "config_load(): updateat=" + std::string(bad) + " stores no time, the schedule stays.\r\n"),
              1)
        << bad;
  }
  // A reload whose only line is bad, a half-saved file, keeps the last
  // load's times; the key is missing, so the load reports it.
  std::string text = minimal_config("/d");
  text.erase(text.find("updateat="), strlen("updateat=00:00\n"));
  // The file ends inside the line, with no line feed, as a save caught halfway would.
  EXPECT_EQ(load(text + "updateat=1"), 1);
  EXPECT_EQ(schedule(), "06:00,18:30");
  // The times kept from the last load can still be reached, so the warning about having none must
  // not appear.
  EXPECT_EQ(testing_support::count_of(log(), "no update time"), 0);
}

// Each of the three times is stored, so the load succeeds, but no clock shows them: 24:00 has no
// such hour, 00:60 no such minute, and 25:99 neither.
TEST_F(ConfigLoad, NoUpdateTimeTheClockCanReachIsReportedAtEveryLoad) {
  std::string text = minimal_config("/d");
  text.erase(text.find("updateat="), strlen("updateat=00:00\n"));
  for (int load_number = 1; load_number <= 2; ++load_number) {
    EXPECT_EQ(load(text + "updateat=25:99,24:00,00:60\n"), 0);
    // The log is cumulative, so one message per load makes the count equal the load's number.
    EXPECT_EQ(testing_support::count_of(log(), "config_load(): no update time, no later pass will run.\r\n"),
              load_number);
  }
  EXPECT_EQ(load(text + "updateat=23:59\n"), 0);
  // Still the two from the loop: 23:59 is the last minute a clock reaches, and this load must add
  // nothing.
  EXPECT_EQ(testing_support::count_of(log(), "no update time"), 2);
}

// Lines take effect as they are read and are not rolled back, so a caller that gets 1 may already
// have new values in config.
TEST_F(ConfigLoad, IncompleteFileAppliesLinesAndFails) {
  std::string text = minimal_config("/d", "user_agent=new\n");
  text.erase(text.find("updateat="), strlen("updateat=00:00\n"));
  EXPECT_EQ(load(text), 1);
  EXPECT_STREQ(config.user_agent, "new");
  EXPECT_NE(log().find("config_load(): incomplete config.\r\n"), std::string::npos);
}

TEST_F(ConfigLoad, DeletedRequiredKeyKeepsItsValueAndMissingFileChangesNothing) {
  ASSERT_EQ(load(minimal_config("/d", "proxy=p:1\n")), 0);
  std::string text = minimal_config("/d");
  // The second argument is a length, and the position of the first line feed plus one is the
  // length of the first line. This works only while basepath is minimal_config's first line.
  text.erase(text.find("basepath="), text.find('\n') + 1);
  EXPECT_EQ(load(text), 1);
  EXPECT_STREQ(config.basepath, "/d/mirror");
  EXPECT_STREQ(config.proxy, "");  // an optional key left out takes its default
  EXPECT_NE(log().find("config_load(): no valid basepath line.\r\n"), std::string::npos);
  ASSERT_EQ(load(minimal_config("/d", "proxy=p:1\n")), 0);
  // With the file gone there are no lines to apply, and the path set by the load before must
  // survive.
  unlink((dir / "vestrel.conf").c_str());
  EXPECT_EQ(config_load(), 1);
  EXPECT_STREQ(config.basepath, "/d/mirror");
  // One from the load without basepath and one from the missing file; the two complete loads add
  // none.
  EXPECT_EQ(testing_support::count_of(log(), "config_load(): incomplete config."), 2);
}

TEST_F(ConfigLoad, NoDirectoryInProgramPathIsAnInternalError) {
  // A program path with no separator leaves no directory in which to look for the file. The log
  // was opened in SetUp, so the message still reaches this test's directory.
  copy_cut(exe_path, sizeof exe_path, "vestrel");
  EXPECT_EQ(config_load(), 1);
  EXPECT_NE(log().find("config_load(): internal error."), std::string::npos);
}

TEST_F(ConfigLoad, HostileFilesNeverOverrun) {
  std::string long_value(100 * 1024, 'x');
  EXPECT_EQ(load(minimal_config("/d", "user_agent=" + long_value + "\nproxy=after\n")), 1);
  EXPECT_STREQ(config.proxy, "");  // refused whole: not even the lines after the long one

  std::string binary = minimal_config("/d");
  binary += std::string("proxy=\0\xff\x01zz\n", 11);
  binary += std::string("\0\0\0\xfe\n", 5);
  EXPECT_EQ(load(binary), 0);
  EXPECT_STREQ(config.proxy, "");
  EXPECT_EQ(load(""), 1);
  EXPECT_EQ(load("\n\n\r\n"), 1);
}

// A list cut short would leave its last channels unmirrored without a
// word: a line is read whole up to 4095 characters, the two lists take
// all of it, and anything that does not fit refuses the file, leaving
// every value in force.
TEST_F(ConfigLoad, LinesAreReadWholeAndWhatDoesNotFitRefusesTheFile) {
  std::string channels;
  for (int i = 0; channels.size() + 8 <= kConfigLineMax - strlen("updates="); ++i) {
    channels += (i > 0 ? "," : "") + std::string("ch") + std::to_string(1000 + i);
  }
  ASSERT_GE(channels.size(), 4080u);  // some 580 channels
  std::string ignore = std::string(kConfigLineMax - strlen("ignorelist=") - 1, 'i') + "Z";
  ASSERT_EQ(load(minimal_config("/d", "updates=" + channels + "\nignorelist=" + ignore + "\n")), 0)
      << log();
  EXPECT_EQ(config.updates, channels);
  EXPECT_EQ(config.ignorelist, ignore);
  EXPECT_EQ(config_load_problems(), 0u);

  struct Case {
    std::string line;
    std::string reported;
  } cases[] = {
      {"updates=" + channels + "," + std::string(20, 'x'), "config_load(): line 12 is longer than 4095 characters.\r\n"},
      {std::string(100 * 1024, '#'), "config_load(): line 12 is longer than 4095 characters.\r\n"},
      {"user_agent=" + std::string(512, 'u'),
       "config_load(): line 12: the user_agent value holds 512 characters, more than 511.\r\n"},
      {"basepath=/" + std::string(600, 'b'),
       "config_load(): line 12: the basepath value holds 601 characters, more than 511.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    size_t before = log().size();
    EXPECT_EQ(load(minimal_config("/d", c.line + "\nproxy=new:1\n")), 1);
    std::string said = log().substr(before);
    EXPECT_EQ(testing_support::count_of(said, c.reported), 1) << said;
    EXPECT_NE(said.find("config_load(): incomplete config.\r\n"), std::string::npos);
    EXPECT_EQ(config.updates, channels);
    EXPECT_STREQ(config.proxy, "");
    EXPECT_STREQ(config.basepath, "/d/mirror");
  }
  // 511 characters still fit.
  ASSERT_EQ(load(minimal_config("/d", "user_agent=" + std::string(511, 'u') + "\n")), 0);
  EXPECT_EQ(strlen(config.user_agent), 511u);
}

// Notepad saves UTF-8 with a byte order mark: only one at the very start
// is taken for it.
TEST_F(ConfigLoad, ByteOrderMarkAtTheStartIsSkipped) {
  const std::string kBom = "\xEF\xBB\xBF";
  std::string crlf;
  for (char c : minimal_config("/d", "user_agent=ua\n")) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_EQ(load(kBom + crlf), 0) << log();
  EXPECT_STREQ(config.basepath, "/d/mirror");
  EXPECT_EQ(config_load_problems(), 0u);
  EXPECT_EQ(load(kBom + "\n" + minimal_config("/d")), 0);
  EXPECT_EQ(config_load_problems(), 0u);
  // Anywhere else it is part of the text.
  EXPECT_EQ(load(minimal_config("/d", kBom + "proxy=p:1\n")), 0);
  EXPECT_NE(log().find("config_load(): line 12: unknown key \"" + kBom + "proxy\", ignored."),
            std::string::npos);
  std::string text = minimal_config("/d");
  EXPECT_EQ(load(kBom + kBom + text), 1);  // the first line's key is unknown
  EXPECT_NE(log().find("config_load(): no valid basepath line."), std::string::npos);
}

TEST_F(ConfigLoad, LastLineWithoutLineFeedCounts) {
  std::string text = minimal_config("/d");
  text.erase(text.find("listenaddress="));
  // listenaddress is required, so the load can return 0 only if the unterminated line was read.
  EXPECT_EQ(load(text + "listenaddress=127.0.0.1"), 0);
}

// The keys of a flaky link: read when sound, their defaults kept (and
// the line named) when not, at every load.
TEST_F(ConfigLoad, LinkKeysAreReadOrKeepTheirDefaults) {
  ASSERT_EQ(load(minimal_config("/d", "keepalive=0\nretries=7\n")), 0);
  EXPECT_EQ(config.keepalive, 0);
  EXPECT_EQ(config.retries, 7);
  EXPECT_EQ(config_load_problems(), 0u);
  ASSERT_EQ(load(minimal_config("/d", "keepalive=yes\nretries=99\n")), 0);
  EXPECT_EQ(config.keepalive, 1);
  EXPECT_EQ(config.retries, 3);
  EXPECT_EQ(config_load_problems(), 2u);
}

// Removing a line must take its setting out of force at the next load,
// not leave the last value the file gave.
TEST_F(ConfigLoad, OptionalKeysLeftOutTakeTheirDefaultsAtEveryLoad) {
  // Sets each optional key to something other than its default; a setting that the second load
  // failed to reset would then show its old value.
  ASSERT_EQ(load(minimal_config("/d", "httptimeout=5\nproxy=cache:3128\nuser_agent=UA\n"
                                      "allowedsubnet=10.0.0.0/255.0.0.0\nloglevel=0\n"
                                      "logpath=logs\nstatepath=/var/lib/v\nmirrormode=0755\n"
                                      "connections=9\n")),
            0);
  EXPECT_EQ(config.httptimeout, 5);
  EXPECT_EQ(config.connections, 9);
  // logpath is joined to the program's directory like the other paths when it is relative; the
  // absolute statepath stays as written.
  EXPECT_STREQ(config.logpath, (dir / "logs").c_str());
  EXPECT_STREQ(config.statepath, "/var/lib/v");
  EXPECT_EQ(config.mirrormode, 0755u);
  EXPECT_STREQ(config_log_dir(), (dir / "logs").c_str());

  ASSERT_EQ(load(minimal_config("/d")), 0);
  EXPECT_EQ(config.httptimeout, 30);
  EXPECT_STREQ(config.proxy, "");
  EXPECT_STREQ(config.user_agent, "");
  EXPECT_EQ(config_allowed_subnet().net, 0u);
  EXPECT_EQ(config_allowed_subnet().mask, 0u);
  EXPECT_EQ(config.loglevel.load(), 1);
  EXPECT_STREQ(config.logpath, "");
  EXPECT_STREQ(config.statepath, "");
  // Octal on both sides: the file's 0755 must be gone and the default 0770 back.
  EXPECT_EQ(config.mirrormode, 0770u);
  EXPECT_EQ(config.connections, 4);
  // Absent, the log and the state live beside the executable.
  EXPECT_STREQ(config_log_dir(), dir.path().c_str());
  EXPECT_STREQ(config_state_dir(), dir.path().c_str());
  EXPECT_EQ(config_load_problems(), 0u);
}

// Each line that names no key, and each value a load cannot use, is said
// with its line number at every load and counted as a problem; a sound
// file has none and writes nothing.
TEST_F(ConfigLoad, UnknownKeysAndUnusableValuesAreNamedWithTheirLineNumbers) {
  // minimal_config holds eleven lines: the case is line 12.
  struct Case {
    std::string line;
    std::string reported;  // empty: none
  } cases[] = {
      {"allowsubnet=10.9.9.0/255.255.255.0",
       "config_load(): line 12: unknown key \"allowsubnet\", ignored."},
      {"  basepath=/x", "config_load(): line 12: unknown key \"  basepath\", ignored."},
      {"Pasword = hunter2", "config_load(): line 12: unknown key \"Pasword\", ignored."},
      {"hunter2", "config_load(): line 12 is no key=value line, ignored."},
      {"basepath /x", "config_load(): line 12 is no key=value line, ignored."},
      {"listenaddress=host", "config_load(): line 12: listenaddress=host is not an address."},
      {"mirrormode=0644", "config_load(): line 12: mirrormode=0644 is not octal permission bits"},
      {"mirrormode=0x1ff", "config_load(): line 12: mirrormode=0x1ff is not octal"},
      {"mirrormode=017777", "config_load(): line 12: mirrormode=017777 is not octal"},
      {"updateat=6:00", "config_load(): updateat=6:00 stores no time, the schedule stays."},
      {"allowedsubnet=10.1.0.0/16x", "config_load(): line 12: allowedsubnet \"10.1.0.0/16x\" is not an address,"},
      {"httptimeout=30s", "config_load(): line 12: httptimeout=30s is not a number, read as 30."},
      {"loglevel=abc", "config_load(): line 12: loglevel=abc is not a number, read as 0."},
      {"listenport=", "config_load(): line 12: listenport= is not a number, read as 0."},
      {"connections=0", "config_load(): line 12: connections=0 is not a number from 1 to 16, 4 stays."},
      {"connections=17", "config_load(): line 12: connections=17 is not a number from 1 to 16, 4 stays."},
      {"connections=8x", "config_load(): line 12: connections=8x is not a number from 1 to 16, 4 stays."},
      {"connections=", "config_load(): line 12: connections= is not a number from 1 to 16, 4 stays."},
      {"keepalive=2", "config_load(): line 12: keepalive=2 is not a number from 0 to 1, 1 stays."},
      {"keepalive=on", "config_load(): line 12: keepalive=on is not a number from 0 to 1, 1 stays."},
      {"retries=11", "config_load(): line 12: retries=11 is not a number from 0 to 10, 3 stays."},
      {"retries=-1", "config_load(): line 12: retries=-1 is not a number from 0 to 10, 3 stays."},
      {"retries=3x", "config_load(): line 12: retries=3x is not a number from 0 to 10, 3 stays."},
      {"temppath=\\\\?\\C:\\t",
       "config_load(): line 12: temppath=\\\\?\\C:\\t starts with \\\\?\\ or \\\\.\\, which vestrel "
       "cannot use; write the path without it."},
      {"logpath=//./C:/log", "config_load(): line 12: logpath=//./C:/log starts with"},
      {"statepath=\\\\?\\UNC\\s\\x", "config_load(): line 12: statepath=\\\\?\\UNC\\s\\x starts with"},
      {"basepath=\\\\server\\share\\m", ""},
      {"connections=1", ""},
      {"keepalive=0", ""},
      {"retries=10", ""},
      {"connections = 16", ""},
      {"listenport=-8080", ""},
      {"loglevel=5", ""},
      {"mirrormode=755", ""},
      {"mirrormode=02775", ""},
      {" \t ", ""},
      {"", ""},
      {"# allowsubnet=x", ""},
      {"; x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    size_t before = log().size();
    load(minimal_config("/d", c.line + "\n"));
    std::string said = log().substr(before);
    if (c.reported.empty()) {
      EXPECT_EQ(said, "");
      EXPECT_EQ(config_load_problems(), 0u);
    } else {
      EXPECT_NE(said.find(c.reported), std::string::npos) << said;
      EXPECT_GE(config_load_problems(), 1u);
    }
    EXPECT_EQ(said.find("hunter2"), std::string::npos);
  }
  // A directory that Windows would take literally leaves the one before
  // it; alone, the required key is missing.
  ASSERT_EQ(load(minimal_config("/d", "basepath=\\\\?\\C:\\m\n")), 0);
  EXPECT_EQ(std::string(config.basepath), "/d/mirror");
  std::string without_base = minimal_config("/d");
  without_base.erase(0, without_base.find('\n') + 1);
  EXPECT_EQ(load(without_base + "basepath=\\\\.\\C:\\m\n"), 1);
  // A value that is refused leaves the default in force.
  load(minimal_config("/d", "mirrormode=0755\n"));
  load(minimal_config("/d", "mirrormode=0644\n"));
  EXPECT_EQ(config.mirrormode, 0770u);
  load(minimal_config("/d", "connections=2\n"));
  EXPECT_EQ(config.connections, 2);
  load(minimal_config("/d", "connections=99\n"));
  EXPECT_EQ(config.connections, 4);
  // A required key that is missing or unusable is named.
  size_t before = log().size();
  std::string text = minimal_config("/d");
  text.erase(text.find("updates="), strlen("updates=\n"));
  text.replace(text.find("listenaddress=127.0.0.1"), strlen("listenaddress=127.0.0.1"),
               "listenaddress=nowhere");
  EXPECT_EQ(load(text), 1);
  std::string said = log().substr(before);
  EXPECT_NE(said.find("config_load(): no valid updates line.\r\n"), std::string::npos) << said;
  EXPECT_NE(said.find("config_load(): no valid listenaddress line.\r\n"), std::string::npos);
  EXPECT_EQ(testing_support::count_of(said, "config_load(): no valid"), 2);
  EXPECT_NE(said.find("config_load(): incomplete config.\r\n"), std::string::npos);
}

// What cannot be read as a configuration is named with its path and the
// reason, and changes nothing; a pipe or a device is refused without
// waiting on it.
TEST_F(ConfigLoad, FileThatCannotBeReadIsNamedWithItsReasonAndChangesNothing) {
  ASSERT_EQ(load(minimal_config("/d", "proxy=p:1\n")), 0);
  std::string big = minimal_config("/d", "proxy=q:2\n");
  while (big.size() <= static_cast<size_t>(kConfigFileMax)) big += "# " + std::string(1000, 'c') + "\n";
  write_file(dir / "big.conf", big);
  mkdir((dir / "dir.conf").c_str(), 0700);
  mkfifo((dir / "fifo.conf").c_str(), 0600);
  struct Case {
    std::string path;
    std::string reported;
  } cases[] = {
      {dir / "missing.conf", "config_load(): cannot open " + dir / "missing.conf" + ": No such file or directory."},
      {dir / "sub/vestrel.conf", "config_load(): cannot open " + dir / "sub/vestrel.conf" + ": No such file or directory."},
      {dir / "dir.conf", "config_load(): " + dir / "dir.conf" + " is not a regular file."},
      {dir / "fifo.conf", "config_load(): " + dir / "fifo.conf" + " is not a regular file."},
      {"/dev/zero", "config_load(): /dev/zero is not a regular file."},
      {dir / "big.conf", "config_load(): " + dir / "big.conf" + " is larger than 1048576 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(config_use_file(c.path.c_str()));
    size_t before = log().size();
    EXPECT_EQ(config_load(), 1);
    std::vector<std::string> said = testing_support::split_lines(log().substr(before));
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find(c.reported), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("config_load(): incomplete config."), std::string::npos);
    EXPECT_STREQ(config.proxy, "p:1");
  }
  config_use_file("");
}
