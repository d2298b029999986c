// The update index (update.ver) as the pass reads it: sections that begin
// at "[", a name up to "]", and a body of key=value lines.
//
// A section text is the name, one LF, then the body with every CR left out
// and the CR/LF run right after the header dropped, so an index that only
// changes its line ends keeps every section text equal.
#pragma once

#include <cstddef>
#include <cstdint>

// An index file is used when it holds 1 to 16 MiB less 2 bytes: the buffer
// keeps its terminator and one byte more, which tells a longer file. Real
// indexes hold tens of KiB; the bound leaves them room to grow for years,
// and a buffer costs memory only as far as a text fills it.
constexpr size_t kIndexCapacity = 16 * 1024 * 1024;
// A section text holds 8,191 characters and its terminator.
constexpr size_t kSectionCapacity = 8192;
// Values of "file" and "ExpireList": 2,046 characters, a longer one counts
// as absent (section_value refuses a value that fills capacity - 1).
constexpr size_t kNameValueCapacity = 2048;
// Value of "size": 30 characters, by the same rule.
constexpr size_t kSizeValueCapacity = 32;

// Copies the next section of text, from *position on, into section (at
// most capacity - 1 characters, always terminated). 0: a section was
// returned and *position stands on the next "[" or the end of the text.
// 1: nothing more can be returned (end of text, a "[" without "]", or a
// section longer than capacity - 1); every walk ends there.
int next_section(const char* text, size_t* position, char* section, size_t capacity);

// Looks up key in a section text. Only the key's first occurrence counts,
// and only when it begins a body line; spaces may stand around "=". 0: value
// holds the rest of that line (possibly empty). 1: absent, also when the
// value has capacity - 1 characters or more; value is then empty.
int section_value(const char* section, const char* key, char* value, size_t capacity);

// A name list: names of listed files, one a line (a name holds no LF).
// True when name is one of its lines.
bool name_list_has(const char* list, const char* name);

// Appends name and its LF to the list of *length characters in a buffer
// of capacity bytes, keeping it terminated; false, the list unchanged, when
// it would not fit. Names taken from the sections of one index, one per
// section, always fit a buffer the index fits: each is shorter than the
// "file=" line it comes from.
bool name_list_add(char* list, size_t* length, size_t capacity, const char* name);

// What makes a text no index, found by index_text_fault.
enum class IndexFault {
  kNone,
  kNulByte,         // a NUL byte: binary data, not text
  kNoHeaderFirst,   // the first line that says anything is no "[name]" header
  kNeitherLine,     // a line is neither a header, a key=value line nor a comment
  kNoHeader,        // no line is a header: *line is the last line (1 when empty)
};

// Checks that text (length bytes) reads as an index, so that a web page or
// any other answer is never installed as one: no NUL byte; the first line
// that is not blank or a comment (";" or "#" first) is a section header,
// "[" at its start and a "]" after it; every other line is blank, a
// comment, a header, or a key=value line (a key of printable characters
// without "<", ">", quotes or blanks, blanks allowed around it, anything
// after the "="). A leading UTF-8 byte order mark is passed over. kNone,
// or the fault and in *line the number of the line that shows it (1 first).
IndexFault index_text_fault(const char* text, size_t length, size_t* line);

// A hash of a section text, to look sections up without comparing each.
uint64_t section_text_hash(const char* section);

// The sections of one index text (the stored index of a pass), found by
// their text. Built once per text: looking up every section of a new index
// then costs about one section walk, not one walk of the whole text each.
// The table is process-wide, for the pass on the main thread only.
void section_table_build(const char* text);
// True when next_section (with kSectionCapacity), walking the text the
// table was built from, gives a section text equal to section before it
// returns 1. The text must stay as it was while the table is used.
bool section_table_has(const char* section);
