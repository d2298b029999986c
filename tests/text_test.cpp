// The shared text helpers: the decimal reader, bounded formatting and the
// list walker that the channel walk and the ignore list use.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/text.h"

TEST(ReadDecimal, FollowsTheDaemonsNumberRules) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"42", 42},           {"  \t42", 42},        {"+7x", 7},
      {"-5", -5},           {"", 0},               {"abc", 0},
      {"- 5", 0},           {"12abc34", 12},       {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX}, {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN}, {"-2147483649", INT32_MIN},
      {"-99999999999999999999", INT32_MIN}, {"0007", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(read_decimal(c.text), c.value) << "text: \"" << c.text << '"';
}

// File sizes: the same rules over 64 bits, so that a size past 2 GiB is
// the size and not a clamped figure.
TEST(ReadDecimal64, FollowsTheDaemonsRulesOver64Bits) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"500", 500},          {" +5 bytes", 5},           {"", 0},
      {"abc", 0},            {"-3", -3},                 {"4294967301", 4294967301},
      {"9223372036854775807", INT64_MAX},                {"9223372036854775808", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},            {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(read_decimal64(c.text), c.value) << c.text;
}

// A length that decides what is fetched is read exactly or not at all.
TEST(ReadLength, AcceptsDigitsWithBlanksAroundThemOnly) {
  struct Case {
    const char* text;
    int64_t value;  // -1: refused
  } cases[] = {
      {"500", 500},           {" \t500 \r", 500},      {"0", 0},
      {"007", 7},             {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},                    {"", -1},
      {"  ", -1},             {"-1", -1},              {"+5", -1},
      {"5x", -1},             {"5 5", -1},             {"0x10", -1},
  };
  for (const Case& c : cases) {
    int64_t value = -1;
    bool read = read_length(c.text, strlen(c.text), &value);
    EXPECT_EQ(read, c.value >= 0) << c.text;
    if (read) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  int64_t value = 0;
  EXPECT_TRUE(read_length("12\n34", 2, &value)) << "only the bytes given are read";
  EXPECT_EQ(value, 12);
}

TEST(FormatBounded, ReportsCutsAndAlwaysTerminates) {
  char small[6];
  EXPECT_TRUE(format_bounded(small, sizeof small, "%s", "abcde"));
  EXPECT_STREQ(small, "abcde");
  EXPECT_FALSE(format_bounded(small, sizeof small, "%s/%s", "abc", "def"));
  EXPECT_STREQ(small, "abc/d");
  char out[4] = "xyz";
  copy_cut(out, sizeof out, "longer");
  EXPECT_STREQ(out, "lon");
}

std::vector<std::string> walk(const char* list, ListOverflow overflow, size_t capacity = 127) {
  std::vector<std::string> entries;
  if (list[0] == '\0') return entries;
  char entry[1024];
  size_t position = 0;
  bool more = true;
  while (more) {
    more = list_take_entry(list, &position, entry, capacity, overflow);
    entries.push_back(entry);
  }
  return entries;
}

TEST(ListTakeEntry, WalksChannelLists) {
  using V = std::vector<std::string>;
  EXPECT_EQ(walk("a,,b", ListOverflow::kDropNextChar), (V{"a", "", "b"}));
  EXPECT_EQ(walk("a,", ListOverflow::kDropNextChar), (V{"a"}));
  EXPECT_EQ(walk(",a", ListOverflow::kDropNextChar), (V{"", "a"}));
  EXPECT_EQ(walk("a;b,", ListOverflow::kDropNextChar), (V{"a", "b"}));
  EXPECT_EQ(walk(" a , b", ListOverflow::kDropNextChar), (V{" a ", " b"}));
  EXPECT_EQ(walk(",", ListOverflow::kDropNextChar), (V{""}));
}

TEST(ListTakeEntry, LongEntriesDropOrSplit) {
  std::string long_entry = std::string(126, 'n') + "Dxyz";  // 130 characters
  std::string list = long_entry + ",x";
  EXPECT_EQ(walk(list.c_str(), ListOverflow::kDropNextChar),
            (std::vector<std::string>{std::string(126, 'n'), "xyz", "x"}));
  EXPECT_EQ(walk(list.c_str(), ListOverflow::kSplit),
            (std::vector<std::string>{std::string(126, 'n'), "Dxyz", "x"}));
  // An entry of exactly 126 characters keeps its separator's meaning.
  std::string exact = std::string(126, 'e') + ",y";
  EXPECT_EQ(walk(exact.c_str(), ListOverflow::kDropNextChar),
            (std::vector<std::string>{std::string(126, 'e'), "y"}));
  std::string at_end = std::string(127, 'e');
  EXPECT_EQ(walk(at_end.c_str(), ListOverflow::kDropNextChar),
            (std::vector<std::string>{std::string(126, 'e')}));
}

TEST(HasDotdotComponent, FindsTwoDotSegmentsWithEitherSeparator) {
  const char* refused[] = {"..", "../x", "a/..", "a/../b", "a\\..\\b", "/..", "..\\x", "a//../b"};
  const char* accepted[] = {"", "a", "...", "..a", "a..", "a/.../b", "./x", "a/.b", ".", "a..b/c"};
  for (const char* p : refused) EXPECT_TRUE(has_dotdot_component(p)) << p;
  for (const char* p : accepted) EXPECT_FALSE(has_dotdot_component(p)) << p;
}

// A Windows share is reached only through its leading pair of
// separators; every other run folds to one "/".
TEST(FoldSlashes, KeepsALeadingPairOnlyWhenAskedTo) {
  struct Case {
    const char* path;
    bool keep_leading_pair;
    const char* folded;
  } cases[] = {
      {"\\\\server\\share\\m//a", true, "//server/share/m/a"},
      {"\\\\server\\share\\m//a", false, "/server/share/m/a"},
      {"//server/share", true, "//server/share"},
      {"\\\\\\server", true, "//server"},
      {"C:\\m\\\\a", true, "C:/m/a"},
      {"/srv//m", true, "/srv/m"},
      {"\\\\", true, "//"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.path;
    fold_slashes(text.data(), true, c.keep_leading_pair);
    EXPECT_EQ(std::string(text.c_str()), c.folded) << c.path << " " << c.keep_leading_pair;
  }
}

TEST(NamesWindowsDevice, FindsDeviceNamesInAnyComponentAndForm) {
  const char* devices[] = {"COM1", "com9", "LPT0", "nul", "NUL.txt", "aux.tar.gz", "con ",
                           "Con .bin", "PRN", "CONIN$", "conout$.x", "a/COM1", "COM1/x", "d/lpt3.bin"};
  const char* files[] = {"", "COM", "COM10", "COMA", "CONS", "null", "auxiliary", "xnul",
                         "a/nul_b", "x.con", "COM1x.bin", "daily/update.ver", "LPT"};
  for (const char* path : devices) EXPECT_TRUE(names_windows_device(path)) << path;
  for (const char* path : files) EXPECT_FALSE(names_windows_device(path)) << path;
}

TEST(EscapeControls, KeepsNetworkTextOnOneLine) {
  struct Case {
    std::string text;
    size_t capacity;
    std::string shown;
  } cases[] = {
      {"GET /a HTTP/1.0\nHost: h\n", 64, "GET /a HTTP/1.0\\nHost: h\\n"},
      {"a\r\n========= vestrel ended =========", 64, "a\\r\\n========= vestrel ended ========="},
      {"\x1b[2J\t\x01\x7f~", 64, "\\x1B[2J\\t\\x01\\x7F~"},
      // Bytes above 0x7F (UTF-8 names) and the backslash stay as they are.
      {"caf\xc3\xa9 \\x", 64, "caf\xc3\xa9 \\x"},
      // Cut before an escape that does not fit whole, never inside it.
      {"abc\x1b", 7, "abc"},
      {"abc\x1b", 8, "abc\\x1B"},
      {"ab\n", 4, "ab"},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.capacity, '#');
    escape_controls(c.text.c_str(), out.data(), c.capacity);
    EXPECT_EQ(std::string(out.data()), c.shown) << "text: " << c.text;
  }
}

// Valid UTF-8 stays readable; the C1 controls (8-bit CSI and OSC among
// them, raw or encoded) and every byte that is not valid UTF-8 become
// \xHH, one escape per byte. A cut never splits a character, and the
// result passes through the escaping again unchanged.
TEST(EscapeControls, KeepsValidUtf8AndEscapesC1AndInvalidBytes) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"\xc2\xa0\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "\xc2\xa0\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"\x9b" "31m\x9d" "0;x\x07", "\\x9B31m\\x9D0;x\\x07"},            // raw C1
      {"\xc2\x9b" "31m \xc2\x80\xc2\x9f", "\\xC2\\x9B31m \\xC2\\x80\\xC2\\x9F"},  // C1 as UTF-8
      {"\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf", "\\xC0\\xAF \\xE0\\x80\\xAF \\xF0\\x80\\x80\\xAF"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                                   // a surrogate
      {"\xf4\x90\x80\x80 \xf5\x80", "\\xF4\\x90\\x80\\x80 \\xF5\\x80"},      // past U+10FFFF
      {"\xe2\x82", "\\xE2\\x82"},                                            // truncated
      {"\xe2\x82x\xc3", "\\xE2\\x82x\\xC3"},
      {"\xff\xfe\x80", "\\xFF\\xFE\\x80"},
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_TRUE(escape_controls(c.text.c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), c.shown) << "text: " << c.text;
    char again[256];
    escape_controls(out, again, sizeof again);
    EXPECT_EQ(std::string(again), c.shown) << "escaped twice: " << c.text;
  }
  // "a€": the euro sign's three bytes go whole or not at all.
  for (size_t capacity = 1; capacity <= 5; ++capacity) {
    char out[8];
    bool whole = escape_controls("a\xe2\x82\xac", out, capacity);
    EXPECT_EQ(std::string(out), capacity < 2 ? "" : capacity < 5 ? "a" : "a\xe2\x82\xac");
    EXPECT_EQ(whole, capacity == 5);
  }
}
