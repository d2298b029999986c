// RAR archives for the unpacking tests, made at test time with Debian's
// `rar` (which writes the RAR5 format), and mended by hand where `rar`
// refuses: entries renamed to names it would never store, an archive
// without entries.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Runs `rar a` in dir: archive (relative to dir) from files (relative to
// dir), with extra switches such as "-m0" or "-pSecret". True on success.
// No quick-open copies of the headers are written, so that a renamed
// entry has one name only.
bool make_rar(const std::string& dir, const std::string& archive,
              const std::vector<std::string>& files, const std::vector<std::string>& switches = {});

// Replaces the stored name from by to (of the same length) in the file
// header that holds it, and mends that header's CRC32.
bool rename_rar_entry(const std::string& archive, const std::string& from, const std::string& to);

// Keeps the signature, the main header and the end header only.
bool strip_rar_entries(const std::string& archive);

// `unrar t` finds the archive sound.
bool unrar_tests_ok(const std::string& archive);

// CRC32 (ISO-HDLC, as zip and RAR5 use it).
unsigned crc32_of(const std::string& bytes);

}  // namespace testing_support
