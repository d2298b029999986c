// The text of a resumed download: the validator an answer carries for a
// later If-Range, the lines that ask for the rest of a file, and the
// Content-Range of the answer that brings it. Apart from any connection,
// for the client, the tests and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>

// A validator longer than this is not kept: no server sends one.
constexpr size_t kValidatorMax = 255;
constexpr size_t kValidatorCapacity = kValidatorMax + 1;

// The validator that If-Range may carry back: the answer's ETag when it is
// a strong one ("W/" marks a weak one, which If-Range must not carry),
// else its Last-Modified date; the blanks around it left out. False (out
// empty) when the answer has neither, or only one with a control
// character or longer than kValidatorMax.
bool answer_validator(const char* header, char out[kValidatorCapacity]);

// The lines that ask for the file from byte from on, as long as it is
// still the version that validator names:
// "Range: bytes={from}-\r\nIf-Range: {validator}\r\n". False when they
// would not fit in capacity.
bool format_range_lines(char* out, size_t capacity, int64_t from, const char* validator);

// The first Content-Range line of the answer, "bytes {first}-{last}/{total}"
// with first <= last < total: true with the three numbers, else false
// (no such line, "*" for a length, or any other form).
bool content_range(const char* header, int64_t* first, int64_t* last, int64_t* total);
