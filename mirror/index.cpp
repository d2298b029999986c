#include "mirror/index.h"

#include <algorithm>
#include <cstring>

namespace {

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// Appends c when it leaves room for the terminator; false when full.
bool append(char* section, size_t* length, size_t capacity, char c) {
  if (*length + 1 >= capacity) return false;
  section[(*length)++] = c;
  return true;
}

}  // namespace

int next_section(const char* text, size_t* position, char* section, size_t capacity) {
  if (capacity == 0) return 1;
  size_t p = *position;
  size_t length = 0;
  section[0] = '\0';
  while (text[p] != '\0' && text[p] != '[') ++p;
  int result = 1;
  if (text[p] == '\0') goto done;

  ++p;
  while (text[p] != '\0' && text[p] != ']') {
    if (!append(section, &length, capacity, text[p])) goto done;
    ++p;
  }
  if (text[p] == '\0' || !append(section, &length, capacity, '\n')) goto done;
  ++p;

  while (is_line_end(text[p])) ++p;
  for (; text[p] != '\0' && text[p] != '['; ++p) {
    if (text[p] == '\r') continue;
    if (!append(section, &length, capacity, text[p])) goto done;
  }
  result = 0;

done:
  section[length] = '\0';
  *position = p;
  return result;
}

int section_value(const char* section, const char* key, char* value, size_t capacity) {
  if (capacity == 0) return 1;
  value[0] = '\0';
  const char* at = strstr(section, key);
  if (at == nullptr || at == section || at[-1] != '\n') return 1;
  const char* p = at + strlen(key);
  while (*p == ' ') ++p;
  if (*p != '=') return 1;
  ++p;
  while (*p == ' ') ++p;
  size_t length = strcspn(p, "\n");
  if (length + 1 >= capacity) return 1;
  memcpy(value, p, length);
  value[length] = '\0';
  return 0;
}

bool name_list_has(const char* list, const char* name) {
  size_t n = strlen(name);
  for (const char* line = list; *line != '\0';) {
    const char* end = strchr(line, '\n');
    size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
    if (length == n && memcmp(line, name, n) == 0) return true;
    if (end == nullptr) break;
    line = end + 1;
  }
  return false;
}

bool name_list_add(char* list, size_t* length, size_t capacity, const char* name) {
  size_t n = strlen(name);
  if (*length + n + 2 > capacity) return false;
  memcpy(list + *length, name, n);
  *length += n;
  list[(*length)++] = '\n';
  list[*length] = '\0';
  return true;
}

namespace {

// A UTF-8 byte order mark, which an editor may put before the first line.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t kByteOrderMarkLength = sizeof kByteOrderMark - 1;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Bytes a key never holds: control bytes, blanks, "=", and the marks of
// markup and scripts ("<", ">", quotes), so a page's lines are not keys.
bool is_key_byte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F || c == ' ' || c == '=') return false;
  return strchr("<>\"'", c) == nullptr;
}

// A header that blanks push in is read all the same, but is not taken for
// the first line of an index.
enum class LineKind { kBlank, kComment, kHeader, kIndentedHeader, kKeyValue, kOther };

// One line, without its LF; CR bytes count as blanks.
LineKind line_kind(const char* line, size_t length) {
  size_t i = 0;
  while (i < length && is_blank(line[i])) ++i;
  if (i == length) return LineKind::kBlank;
  if (line[i] == '[') {
    if (memchr(line + i + 1, ']', length - i - 1) == nullptr) return LineKind::kOther;
    return i == 0 ? LineKind::kHeader : LineKind::kIndentedHeader;
  }
  if (line[i] == ';' || line[i] == '#') return LineKind::kComment;
  size_t key_start = i;
  while (i < length && is_key_byte(line[i])) ++i;
  if (i == key_start) return LineKind::kOther;
  while (i < length && is_blank(line[i])) ++i;
  return i < length && line[i] == '=' ? LineKind::kKeyValue : LineKind::kOther;
}

}  // namespace

IndexFault index_text_fault(const char* text, size_t length, size_t* line) {
  *line = 0;
  size_t p = 0;
  if (length >= kByteOrderMarkLength && memcmp(text, kByteOrderMark, kByteOrderMarkLength) == 0) {
    p = kByteOrderMarkLength;
  }
  bool header_seen = false;
  while (p < length) {
    ++*line;
    const char* end = static_cast<const char*>(memchr(text + p, '\n', length - p));
    size_t line_length = end != nullptr ? static_cast<size_t>(end - (text + p)) : length - p;
    if (memchr(text + p, '\0', line_length) != nullptr) return IndexFault::kNulByte;
    LineKind kind = line_kind(text + p, line_length);
    p += line_length + 1;
    if (kind == LineKind::kBlank || kind == LineKind::kComment) continue;
    if (!header_seen && kind != LineKind::kHeader) return IndexFault::kNoHeaderFirst;
    if (kind == LineKind::kOther) return IndexFault::kNeitherLine;
    header_seen = true;
  }
  if (!header_seen) {
    if (*line == 0) *line = 1;  // an empty text: its one empty line
    return IndexFault::kNoHeader;
  }
  *line = 0;
  return IndexFault::kNone;
}

uint64_t section_text_hash(const char* section) {
  // FNV-1a, 64 bits: quick, and spread well enough for a lookup table.
  uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(section); *p != '\0'; ++p) {
    hash = (hash ^ *p) * 1099511628211ULL;
  }
  return hash;
}

namespace {

// Sections the table holds: half a million, far more than a 16 MiB index
// of real sections (50 bytes and more each) gives. A text with more is
// searched past them section by section, as without a table. 16 bytes an
// entry: 8 MiB of address space, touched only as far as it is filled.
constexpr size_t kSectionTableMax = size_t{1} << 19;

struct SectionEntry {
  uint64_t hash;
  uint32_t position;  // where next_section starts for it; indexes stay below 4 GiB
};
static_assert(kIndexCapacity <= UINT32_MAX);

SectionEntry section_table[kSectionTableMax];
size_t section_table_count;
const char* section_table_text;
// Where the search goes on section by section, when the table is full.
size_t section_table_rest;
bool section_table_full;
char candidate[kSectionCapacity];

bool entry_before(const SectionEntry& a, const SectionEntry& b) { return a.hash < b.hash; }

bool candidate_at(size_t position, const char* section) {
  return next_section(section_table_text, &position, candidate, sizeof candidate) == 0 &&
         strcmp(candidate, section) == 0;
}

}  // namespace

void section_table_build(const char* text) {
  section_table_text = text;
  section_table_count = 0;
  section_table_full = false;
  size_t position = 0;
  for (;;) {
    size_t start = position;
    if (next_section(text, &position, candidate, sizeof candidate) != 0) break;
    if (section_table_count == kSectionTableMax) {
      section_table_full = true;
      section_table_rest = start;
      break;
    }
    section_table[section_table_count++] = {section_text_hash(candidate), static_cast<uint32_t>(start)};
  }
  std::sort(section_table, section_table + section_table_count, entry_before);
}

bool section_table_has(const char* section) {
  if (section_table_text == nullptr) return false;
  SectionEntry key{section_text_hash(section), 0};
  SectionEntry* end = section_table + section_table_count;
  for (SectionEntry* e = std::lower_bound(section_table, end, key, entry_before);
       e != end && e->hash == key.hash; ++e) {
    if (candidate_at(e->position, section)) return true;
  }
  if (!section_table_full) return false;
  size_t position = section_table_rest;
  while (next_section(section_table_text, &position, candidate, sizeof candidate) == 0) {
    if (strcmp(candidate, section) == 0) return true;
  }
  return false;
}
