// The index reader: how an update.ver text splits into section texts, and
// how a key's value is found in one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirror/index.h"

namespace {

struct Walk {
  std::vector<std::string> sections;  // those returned with 0
  std::string last;                   // the section text left by the final 1
  size_t end_position = 0;
};

Walk walk(const std::string& text, size_t capacity = kSectionCapacity) {
  Walk w;
  std::vector<char> section(capacity + 1, '#');
  size_t position = 0;
  while (next_section(text.c_str(), &position, section.data(), capacity) == 0) {
    w.sections.push_back(section.data());
    EXPECT_TRUE(text[position] == '[' || position == text.size()) << "position " << position;
  }
  w.last = section.data();
  w.end_position = position;
  EXPECT_EQ(section[capacity], '#') << "wrote past capacity";
  return w;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(NextSection, SplitsIndexTexts) {
  struct Case {
    const char* what;
    std::string text;
    Texts sections;
  } cases[] = {
      {"CR LF index", "[ENGINE]\r\nversion=41\r\nfile=engine.bin\r\n\r\n[NEXT]\r\n",
       {"ENGINE\nversion=41\nfile=engine.bin\n\n", "NEXT\n"}},
      {"LF index gives the same texts", "[ENGINE]\nversion=41\nfile=engine.bin\n\n[NEXT]\n",
       {"ENGINE\nversion=41\nfile=engine.bin\n\n", "NEXT\n"}},
      {"text before the first [ is skipped", "junk\r\nx=1\r\n[A]\r\nk=v", {"A\nk=v"}},
      {"blank lines after the header are dropped", "[A]\r\n\r\n\n\r\nk=v\r\n", {"A\nk=v\n"}},
      {"rest of the header line belongs to the body", "[A] tail\r\nk=v\r\n", {"A\n tail\nk=v\n"}},
      {"section begins mid-line", "k=v [B]\r\nx=1", {"B\nx=1"}},
      {"name holds spaces and line breaks", "[a b\r\nc]\r\nk=v", {"a b\r\nc\nk=v"}},
      {"a [ in a value starts a new section", "[A]\r\nfile=x[1].bin\r\nsize=3\r\n",
       {"A\nfile=x", "1\n.bin\nsize=3\n"}},
      {"empty name and empty body", "[]", {"\n"}},
      {"lone CR in the body is dropped", "[A]\r\nk=v\rw\r\n", {"A\nk=vw\n"}},
      {"no sections at all", "just text\r\n", {}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    Walk w = walk(c.text);
    EXPECT_EQ(w.sections, c.sections) << c.what;
    EXPECT_EQ(w.last, "") << c.what;
    EXPECT_EQ(w.end_position, c.text.size()) << c.what;
  }
}

TEST(NextSection, AnUnclosedNameEndsTheWalk) {
  Walk w = walk("[A]\r\nk=v\r\n[B\r\nfile=b.bin\r\n");
  EXPECT_EQ(w.sections, Texts{"A\nk=v\n"});
  EXPECT_EQ(w.end_position, std::string("[A]\r\nk=v\r\n[B\r\nfile=b.bin\r\n").size());
}

TEST(NextSection, SectionTextHoldsCapacityLessOneCharacters) {
  // "A" LF + body: 8,191 characters fit, 8,192 end the walk there.
  std::string fits = "[A]\r\n" + std::string(kSectionCapacity - 3, 'x');
  std::string over = fits + "x";
  Walk ok = walk(fits + "[B]");
  ASSERT_EQ(ok.sections.size(), 2u);
  EXPECT_EQ(ok.sections[0].size(), kSectionCapacity - 1);

  Walk cut = walk(over + "[B]\r\nfile=b\r\n");
  EXPECT_EQ(cut.sections, Texts{});
  EXPECT_EQ(cut.last.size(), kSectionCapacity - 1) << "the cut text is still terminated";

  // The sections before an over-long one are returned; none after it.
  Walk later = walk("[FIRST]\r\nk=v\r\n" + over + "[B]\r\nfile=b\r\n");
  EXPECT_EQ(later.sections, Texts{"FIRST\nk=v\n"});
}

TEST(NextSection, OverlongNameOrNameWithoutRoomForItsLineFeed) {
  // A name of capacity - 1 characters leaves no room for its LF.
  Walk w = walk("[" + std::string(15, 'n') + "]x", 16);
  EXPECT_TRUE(w.sections.empty());
  Walk w2 = walk("[" + std::string(14, 'n') + "]x", 16);
  EXPECT_TRUE(w2.sections.empty()) << "14 + LF + x needs 16 characters";
  Walk w3 = walk("[" + std::string(14, 'n') + "]", 16);
  EXPECT_EQ(w3.sections, Texts{std::string(14, 'n') + "\n"});
  Walk w4 = walk("[" + std::string(40, 'n'), 16);
  EXPECT_TRUE(w4.sections.empty());
}

TEST(NextSection, CapacityOneAndZeroReturnNothing) {
  char one[1] = {'#'};
  size_t position = 0;
  EXPECT_EQ(next_section("[A]\nk=v", &position, one, 1), 1);
  EXPECT_EQ(one[0], '\0');
  char none[1] = {'#'};
  position = 0;
  EXPECT_EQ(next_section("[A]\nk=v", &position, none, 0), 1);
  EXPECT_EQ(none[0], '#');
}

TEST(SectionValue, FindsValuesTheDaemonsWay) {
  struct Case {
    const char* section;
    const char* key;
    int result;
    const char* value;
  } cases[] = {
      {"A\nfile=a.bin\nsize=3\n", "file", 0, "a.bin"},
      {"A\nfile=a.bin", "file", 0, "a.bin"},
      {"A\nfile = a.bin\n", "file", 0, "a.bin"},
      {"A\nfile   =   a.bin\n", "file", 0, "a.bin"},
      {"A\nfile=a.bin  \n", "file", 0, "a.bin  "},
      {"A\nfile=\n", "file", 0, ""},
      {"A\nfile=", "file", 0, ""},
      {"A\nfile\t=a.bin\n", "file", 1, ""},
      {"A\nfile=\ta.bin\n", "file", 0, "\ta.bin"},
      {"A\nFILE=a.bin\n", "file", 1, ""},
      {"A\nfilesize=1\nfile=a.bin\n", "file", 1, ""},
      {"A\nprofile=x\nfile=a.bin\n", "file", 1, ""},
      {"profile\nfile=a.bin\n", "file", 1, ""},
      {"file\nfile=a.bin\n", "file", 1, ""},
      {"A\nversion=1\n", "file", 1, ""},
      {"A\nfile a.bin\n", "file", 1, ""},
      {"A\nfile=a=b\n", "file", 0, "a=b"},
      {"A\nsize=+42x\n", "size", 0, "+42x"},
      {"EXPIRE\nExpireList=old.lst\n", "ExpireList", 0, "old.lst"},
      {"EXPIRE\nexpirelist=old.lst\n", "ExpireList", 1, ""},
  };
  for (const Case& c : cases) {
    char value[kNameValueCapacity] = "stale";
    EXPECT_EQ(section_value(c.section, c.key, value, sizeof value), c.result)
        << "section \"" << c.section << "\" key " << c.key;
    EXPECT_STREQ(value, c.value) << "section \"" << c.section << "\" key " << c.key;
  }
}

TEST(SectionValue, ValueOfCapacityLessOneCountsAsAbsent) {
  struct Case {
    size_t capacity;
    size_t length;
    int result;
  } cases[] = {
      {kNameValueCapacity, kNameValueCapacity - 2, 0},  // 2,046: found
      {kNameValueCapacity, kNameValueCapacity - 1, 1},  // 2,047: absent
      {kNameValueCapacity, kNameValueCapacity, 1},
      {kSizeValueCapacity, kSizeValueCapacity - 2, 0},  // 30
      {kSizeValueCapacity, kSizeValueCapacity - 1, 1},  // 31
      {1, 0, 1},
  };
  for (const Case& c : cases) {
    std::string section = "A\nfile=" + std::string(c.length, '7') + "\nsize=1\n";
    std::vector<char> value(c.capacity + 1, '#');
    EXPECT_EQ(section_value(section.c_str(), "file", value.data(), c.capacity), c.result)
        << "capacity " << c.capacity << " length " << c.length;
    EXPECT_EQ(value[c.capacity], '#') << "wrote past capacity " << c.capacity;
    if (c.result == 0) {
      EXPECT_EQ(std::string(value.data()).size(), c.length);
    }
  }
}
