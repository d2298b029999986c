// The library allocates and clears the dictionary that an archive's entry
// declares, up to 4 GiB, before it looks at the data: the library's own
// way, and reported. Targets whose input reaches the unpacker skip inputs
// that declare more than 8 MiB, so that every execution stays fast and
// inside the fuzzer's memory limits.
#pragma once

#include <cstddef>
#include <cstdint>

// Some RAR5 file or service header in the input, after any RAR5 marker,
// declares a dictionary over 8 MiB.
bool declares_big_rar_dictionary(const uint8_t* data, size_t size);
