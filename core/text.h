// Small text helpers shared by every module: bounded formatting, the one
// decimal reader, the walker for "," / ";" separated lists, and the escaping
// of text from the network for the log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// snprintf into out; true when the whole text fit. The text is always
// terminated, so a caller that means to cut may ignore the result.
bool format_bounded(char* out, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool vformat_bounded(char* out, size_t capacity, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Copies at most capacity - 1 characters of source and terminates.
void copy_cut(char* out, size_t capacity, const char* source);

// Reads a signed decimal number the daemon's way: leading white space, an
// optional sign, then digits up to the first other character. No digits
// give 0; a value beyond the 32-bit range is clamped to its limit.
int32_t read_decimal(const char* text);

// The same with the sign or the first digit at text[0]: nothing is skipped.
int32_t read_signed_decimal(const char* text);

// read_decimal's rules over the 64-bit range, for file sizes: clamped to
// INT64_MIN and INT64_MAX.
int64_t read_decimal64(const char* text);

// Reads a length that must be read exactly: the bytes text[0, size) are
// optional blanks (space, tab, CR), at least one digit, then blanks only.
// A sign, any other character, or a value past INT64_MAX is refused
// (false): a length that is guessed at would fetch or keep the wrong file.
bool read_length(const char* text, size_t size, int64_t* value);

// How a list entry longer than its buffer is taken.
enum class ListOverflow {
  kDropNextChar,  // channel names: the character after the cut is dropped
  kSplit,         // ignore list: the rest starts the next entry
};

// Takes the entry at *position of a list separated by "," or ";" into
// entry (at most capacity - 1 characters, not trimmed), consuming its
// separator. Returns true when another entry follows: a separator at the
// very end adds none. The caller checks for an empty list first.
bool list_take_entry(const char* list, size_t* position, char* entry, size_t capacity,
                     ListOverflow overflow);

// "/", and "\" too where backslashes separate a path's parts (Windows).
bool is_path_separator(char c, bool backslashes);

// Reduces every run of "/" to one "/" in place. With backslashes set, "\"
// counts as "/" and is written as "/". With keep_leading_pair set, a text
// that starts with two of them keeps both, as "//": a Windows share
// (\\server\share) is reached only through them.
void fold_slashes(char* text, bool backslashes, bool keep_leading_pair = false);

// A path component that Windows opens as a device whatever the directory
// (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, CONIN$, CONOUT$), in
// any letter case, with any extension and trailing blanks or dots: true
// when any component of path ("/"-separated) is one.
bool names_windows_device(const char* path);

// A text holds a path component of exactly two dots, reading "\" as "/".
bool has_dotdot_component(const char* path);

// inner is outer or lies below it, both written alike with "/" between
// their parts (outer "/" or a drive's root "C:/" ending in its "/"), as
// the texts stand: resolving them is the caller's part.
bool path_within(const char* inner, const char* outer, bool ignore_case);

// An escaped control byte takes at most four characters: \xHH.
constexpr size_t kEscapeWidth = 4;

// Length of the valid UTF-8 sequence at p (1 to 4 bytes), or 0: overlong
// forms, surrogates, code points past U+10FFFF and truncated sequences
// are not valid. p ends in a NUL, which no test reads past.
size_t utf8_length(const unsigned char* p);

// Copies text for the log with every control byte (below 0x20, and 0x7F)
// written as \n, \r, \t or \xHH, and every byte from 0x80 up that is not
// part of a valid UTF-8 character from U+00A0 up as \xHH (the C1
// controls U+0080 to U+009F, raw or as UTF-8, included), so that text
// from the network stays on its one log line and cannot steer a terminal.
// Valid UTF-8 stays readable. An escape takes four characters for the
// one byte; the output takes at most kEscapeWidth per byte of text, and
// escaping it again changes nothing. Cut at capacity - 1 characters,
// never inside an escape or a character; true when nothing was cut.
bool escape_controls(const char* text, char* out, size_t capacity);
