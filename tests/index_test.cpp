// The index reader: how an update.ver text splits into section texts, and
// how a key's value is found in one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mirror/index.h"

namespace {

// Runs the index reader over in-memory texts and compares what it returns with expected strings,
// with no files or network involved. The NextSection tests mostly go through walk(), which calls
// next_section until it stops returning 0 and gathers the outcome in a Walk. The SectionValue
// tests use the shape those section texts have: the name, an LF, then the body. The IndexTextFault
// test covers the check of a whole text, and the SectionTable tests build a table from a stored
// index and look up complete section texts. That table is reached without a handle, so a new build
// replaces what the previous one held.
struct Walk {
  std::vector<std::string> sections;  // those returned with 0
  std::string last;                   // the section text left by the final 1
  // Offset left by the call that ended the walk; the tests expect the text's full length here,
  // even after an unclosed name.
  size_t end_position = 0;
};

// Drives next_section as a caller must: position starts at 0 and is passed back unchanged between
// calls, while the one buffer is reused. A section text therefore has to be copied out before the
// next call overwrites it.
Walk walk(const std::string& text, size_t capacity = kSectionCapacity) {
  Walk w;
  // One byte more than next_section is told about; if that '#' is gone after the walk, the reader
  // wrote beyond its capacity.
  std::vector<char> section(capacity + 1, '#');
  size_t position = 0;
  while (next_section(text.c_str(), &position, section.data(), capacity) == 0) {
    w.sections.push_back(section.data());
    // After a returned section, position must rest on the next '[' or at the end of the text,
    // otherwise the following call would skip or reread input.
    EXPECT_TRUE(text[position] == '[' || position == text.size()) << "position " << position;
  }
  // Taken after the failing call, so it shows what the reader leaves behind: empty at an ordinary
  // end, the cut text when a section was too long.
  w.last = section.data();
  w.end_position = position;
  EXPECT_EQ(section[capacity], '#') << "wrote past capacity";
  return w;
}

using Texts = std::vector<std::string>;

}  // namespace

// Body text loses its CRs but keeps its LFs, so CR LF and LF indexes give equal section texts. A
// name is copied as it stands, line breaks included.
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
  // One character more: 1 + 1 + 8,190 makes 8,192, which leaves no room for the terminator.
  std::string over = fits + "x";
  Walk ok = walk(fits + "[B]");
  ASSERT_EQ(ok.sections.size(), 2u);
  EXPECT_EQ(ok.sections[0].size(), kSectionCapacity - 1);

  Walk cut = walk(over + "[B]\r\nfile=b\r\n");
  // The cut text is not returned as a section, and [B] behind it is not reached either, because a
  // non-zero result ends the walk.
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
  // 14 characters, the LF and the terminator fill the 16 bytes exactly, so an empty body still
  // fits.
  Walk w3 = walk("[" + std::string(14, 'n') + "]", 16);
  EXPECT_EQ(w3.sections, Texts{std::string(14, 'n') + "\n"});
  // The name is both unclosed and longer than the buffer; walk()'s '#' check covers the copying of
  // it.
  Walk w4 = walk("[" + std::string(40, 'n'), 16);
  EXPECT_TRUE(w4.sections.empty());
}

// Capacity 1 has room for the terminator alone and gets it; capacity 0 has room for nothing, so
// the buffer must stay untouched.
TEST(NextSection, CapacityOneAndZeroReturnNothing) {
  char one[1] = {'#'};
  size_t position = 0;
  EXPECT_EQ(next_section("[A]\nk=v", &position, one, 1), 1);
  EXPECT_EQ(one[0], '\0');
  char none[1] = {'#'};
  // Starts again from the beginning, as the first call may have moved the position.
  position = 0;
  EXPECT_EQ(next_section("[A]\nk=v", &position, none, 0), 1);
  EXPECT_EQ(none[0], '#');
}

// Only the first place where the key's text occurs counts, even inside the section name or a
// longer key: with "filesize=1" ahead of "file=a.bin", looking up "file" gives 1. Case matters.
// Spaces around '=' are skipped but tabs are not, so a tab before '=' makes the key absent and a
// tab after it becomes part of the value. Trailing spaces stay in the value.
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
    // Prefilled so that a result of 1 is seen to empty the value too, rather than leave old text
    // in it.
    char value[kNameValueCapacity] = "stale";
    EXPECT_EQ(section_value(c.section, c.key, value, sizeof value), c.result)
        << "section \"" << c.section << "\" key " << c.key;
    EXPECT_STREQ(value, c.value) << "section \"" << c.section << "\" key " << c.key;
  }
}

// The longest value found is capacity - 2 characters, one fewer than the buffer could hold with
// its terminator. With capacity 1 that rules out even the empty value.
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

TEST(IndexTextFault, AcceptsWhatIndexesHoldAndNamesTheFirstLineThatIsNot) {
  const char* accepted[] = {
      "[A]\r\nfile=a.bin\r\nsize=3\r\n",
      "; sample update index\n[INFO]\nserial=17\n\n[ENGINE]\nfile = engine.bin\n",
      "\xEF\xBB\xBF[A]\nk=v\n",                        // a byte order mark first
      "\n  \t\r\n# comment\n[A] trailing text\n",      // blanks and comments before the header
      "[A]\nfile=a[1].bin\n  indented=1\n  [B]\nk\t=v\n",  // "[" in a value, indented lines
      "[A]\nurl=http://x/?a=\"b\"&c=<d>\nempty=\n[\x80\xff]\nk\x80=\x01\n",
      "[A]",                                           // no line end at all
  };
  for (const char* text : accepted) {
    // Starts at a non-zero number to show that an accepted text sets the line to 0.
    size_t line = 99;
    EXPECT_EQ(index_text_fault(text, strlen(text), &line), IndexFault::kNone) << text;
    EXPECT_EQ(line, 0u) << text;
  }
  // Lines count from 1, and the fault reported is the first one met. Texts with a NUL inside are
  // built with an explicit length, since the string would otherwise end at that byte.
  struct Case {
    std::string text;
    IndexFault fault;
    size_t line;
  } refused[] = {
      {"<html>\n[A]\n", IndexFault::kNoHeaderFirst, 1},
      {"\n; c\nfile=a.bin\n[A]\n", IndexFault::kNoHeaderFirst, 3},
      {"  [A]\nk=v\n", IndexFault::kNoHeaderFirst, 1},  // the first header stands at its line's start
      {"[A\nk=v\n", IndexFault::kNoHeaderFirst, 1},
      {"[A]\nk=v\n<script>x=[\"a\",\"b\"]</script>\n", IndexFault::kNeitherLine, 3},
      {"[A]\nvar v = [\"a\"];\n", IndexFault::kNeitherLine, 2},  // a key holds no blank
      {"[A]\n=v\n", IndexFault::kNeitherLine, 2},
      {"[A]\nplain words\n", IndexFault::kNeitherLine, 2},
      {"[A]\n[B\n", IndexFault::kNeitherLine, 2},
      {"[A]\r\nk=v\r\n\x01\r\n", IndexFault::kNeitherLine, 3},
      {std::string("[A]\nk=v\0w\n", 10), IndexFault::kNulByte, 2},
      {std::string("\0[A]\n", 5), IndexFault::kNulByte, 1},
      {"; only [A] in a comment\n\n", IndexFault::kNoHeader, 2},
      {"", IndexFault::kNoHeader, 1},
  };
  for (const Case& c : refused) {
    size_t line = 0;
    // The length is passed separately, so the check sees bytes behind a NUL.
    EXPECT_EQ(index_text_fault(c.text.data(), c.text.size(), &line), c.fault) << c.text;
    EXPECT_EQ(line, c.line) << c.text;
  }
}

// Two sections named A with different bodies are both found, because a lookup compares the whole
// section text and not just the name.
TEST(SectionTable, FindsExactlyTheSectionsTheWalkGives) {
  std::string stored = "junk [A]\nk=1\n[B]\r\nk=2\r\n\r\n[A]\nk=3\n[" + std::string(kSectionCapacity, 'x') +
                       "]\n[AFTER]\nk=4\n";
  section_table_build(stored.c_str());
  for (const char* found : {"A\nk=1\n", "B\nk=2\n\n", "A\nk=3\n"}) {
    EXPECT_TRUE(section_table_has(found)) << found;
  }
  // Unequal texts, and a section behind an over-long one, which ends the
  // walk, are not found.
  for (const char* missing : {"A\nk=2\n", "B\nk=2\n", "A\nk=1", "AFTER\nk=4\n", "", "C\n"}) {
    EXPECT_FALSE(section_table_has(missing)) << missing;
  }
  // Building from an empty text must drop the earlier sections, or "A\nk=1\n" would still be
  // found.
  section_table_build("");
  EXPECT_FALSE(section_table_has("A\nk=1\n"));
}

TEST(SectionTable, IndexWithMoreSectionsThanTheTableIsSearchedPastIt) {
  // 600,000 sections of "[]\n", each with the empty name and no body but
  // the last, which has a body of its own.
  std::string stored;
  for (int i = 0; i < 600000; ++i) stored += "[]\n";
  stored += "[]\nlast=1\n";
  section_table_build(stored.c_str());
  EXPECT_TRUE(section_table_has("\n"));
  // This text occurs only in the final section, so finding it requires the search to go on beyond
  // the table. The "last=2" lookup shows that such a search still compares the body.
  EXPECT_TRUE(section_table_has("\nlast=1\n"));
  EXPECT_FALSE(section_table_has("\nlast=2\n"));
}
