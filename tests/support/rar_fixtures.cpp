/*
 * Makes RAR5 archives with the rar command and then edits their bytes directly. Both edits read
 * the whole file into a string, let walk_blocks() turn it into a list of offsets, change or copy
 * by those offsets, and write the file back. A header that was changed needs put_crc() afterwards,
 * while blocks copied unchanged keep the checksum they had.
 */
#include "support/rar_fixtures.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.h"

namespace testing_support {

namespace {

// The RAR5 marker block.
const std::string kRar5Signature("Rar!\x1a\x07\x01\x00", 8);
constexpr unsigned kHeaderFile = 2;
constexpr unsigned kHeaderService = 3;
constexpr unsigned kFlagExtraArea = 0x1;
constexpr unsigned kFlagDataArea = 0x2;

int run_quiet(const std::string& dir, const std::vector<std::string>& argv) {
  return run_command(argv, "", dir);
}

// A RAR5 variable-length number; false past the end of the text.
bool read_vint(const std::string& data, size_t* at, unsigned long long* value) {
  *value = 0;
  // Each byte holds seven bits, lowest group first, and a set top bit means that more follow: 0x96
  // 0x01 gives 0x16 + (1 << 7) = 150. Ten bytes without an end also give false.
  for (int shift = 0; *at < data.size() && shift < 64; shift += 7) {
    unsigned char byte = static_cast<unsigned char>(data[(*at)++]);
    *value |= static_cast<unsigned long long>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Offsets into the archive's text, which hold only while no bytes are added or removed.
struct Block {
  size_t start;        // its CRC32 field
  size_t header_from;  // the header size field, where the CRC's range starts
  size_t header_end;
  size_t end;          // after its data area
  unsigned type;
};

// Splits an archive into its blocks; false when it is not RAR5 or malformed.
bool walk_blocks(const std::string& data, std::vector<Block>* blocks) {
  if (data.compare(0, kRar5Signature.size(), kRar5Signature) != 0) return false;
  size_t at = kRar5Signature.size();
  while (at < data.size()) {
    Block b{};
    b.start = at;
    b.header_from = at + 4;
    size_t p = b.header_from;
    unsigned long long size, type, flags, extra = 0, data_size = 0;
    if (!read_vint(data, &p, &size)) return false;
    // The size counts from just after its own field. For a block at 8 that field is at 12, so a
    // one-byte size of 10 puts the header's end at 13 + 10 = 23.
    b.header_end = p + size;
    if (!read_vint(data, &p, &type) || !read_vint(data, &p, &flags)) return false;
    if ((flags & kFlagExtraArea) && !read_vint(data, &p, &extra)) return false;
    if ((flags & kFlagDataArea) && !read_vint(data, &p, &data_size)) return false;
    b.type = static_cast<unsigned>(type);
    b.end = b.header_end + data_size;
    if (b.end > data.size()) return false;
    blocks->push_back(b);
    at = b.end;
  }
  return true;
}

void put_crc(std::string* data, const Block& b) {
  unsigned crc = crc32_of(data->substr(b.header_from, b.header_end - b.header_from));
  for (int i = 0; i < 4; ++i) (*data)[b.start + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
}

}  // namespace

unsigned crc32_of(const std::string& bytes) {
  unsigned crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // The subtraction makes a mask: all ones when the low bit is set, so the polynomial is
    // applied, and zero otherwise.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

bool make_rar(const std::string& dir, const std::string& archive,
              const std::vector<std::string>& files, const std::vector<std::string>& switches) {
  std::vector<std::string> argv = {"rar", "a", "-idq", "-qo-"};
  argv.insert(argv.end(), switches.begin(), switches.end());
  argv.push_back(archive);
  argv.insert(argv.end(), files.begin(), files.end());
  return run_quiet(dir, argv) == 0 && file_exists(dir + "/" + archive);
}

bool rename_rar_entry(const std::string& archive, const std::string& from, const std::string& to) {
  // Equal lengths keep the header size and the offsets in blocks right.
  if (from.size() != to.size()) return false;
  std::string data = read_file(archive);
  std::vector<Block> blocks;
  if (!walk_blocks(data, &blocks)) return false;
  for (const Block& b : blocks) {
    if (b.type != kHeaderFile) continue;
    size_t found = data.find(from, b.header_from);
    // find() runs on past this header, so a match in the data area or in a later block must not
    // count here.
    if (found == std::string::npos || found + from.size() > b.header_end) continue;
    data.replace(found, to.size(), to);
    put_crc(&data, b);
    write_file(archive, data);
    return true;
  }
  return false;
}

bool strip_rar_entries(const std::string& archive) {
  std::string data = read_file(archive);
  std::vector<Block> blocks;
  if (!walk_blocks(data, &blocks)) return false;
  std::string kept = kRar5Signature;
  for (const Block& b : blocks) {
    if (b.type == kHeaderFile || b.type == kHeaderService) continue;
    kept += data.substr(b.start, b.end - b.start);
  }
  write_file(archive, kept);
  return true;
}

bool unrar_tests_ok(const std::string& archive) {
  // The command runs in /, so archive has to be an absolute path.
  return run_quiet("/", {"unrar", "t", "-idq", archive}) == 0;
}

}  // namespace testing_support
