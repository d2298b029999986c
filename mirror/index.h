// The update index (update.ver) as the pass reads it: sections that begin
// at "[", a name up to "]", and a body of key=value lines.
//
// A section text is the name, one LF, then the body with every CR left out
// and the CR/LF run right after the header dropped, so an index that only
// changes its line ends keeps every section text equal.
#pragma once

#include <cstddef>

// An index file is used when it holds 1 to 65,534 bytes: the buffer keeps
// its terminator and one byte more, which tells a longer file.
constexpr size_t kIndexCapacity = 65536;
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
