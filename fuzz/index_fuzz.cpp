// Feeds arbitrary index texts to the section walk and the key lookup, with
// a section buffer sized by the first input byte so that short capacities
// and the overflow paths are reached often. ASan catches any write past a
// buffer; the checks below catch a walk that loops or returns a section
// that breaks the reader's own promises. The names of the walked sections
// go into a name list as the pass's refetch list takes them: an index that
// the pass would use never gives a list that outgrows its buffer, and
// every name put in is found again. Each walked section is found in the
// section table of its text, and the index check names a line exactly
// when it refuses, and refuses any text with a NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mirror/index.h"

namespace {

void check(bool holds) {
  if (!holds) abort();
}

void probe_keys(const char* section) {
  static const char* const kKeys[] = {"file", "size", "ExpireList", "", "="};
  static const size_t kCapacities[] = {kNameValueCapacity, kSizeValueCapacity, 2, 1};
  for (const char* key : kKeys) {
    for (size_t capacity : kCapacities) {
      std::vector<char> value(capacity);
      if (section_value(section, key, value.data(), capacity) != 0) {
        check(value[0] == '\0');
        continue;
      }
      size_t length = strlen(value.data());
      check(length + 1 < capacity);
      check(strchr(value.data(), '\n') == nullptr);
      check(strstr(section, value.data()) != nullptr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t capacity = data[0] == 0 ? kSectionCapacity : data[0];
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  size_t text_length = strlen(text.data());

  std::vector<char> section(capacity);
  static char list[kIndexCapacity];
  static char name[kNameValueCapacity];
  size_t list_length = 0;
  list[0] = '\0';
  bool usable_index = text_length <= kIndexCapacity - 2;
  size_t position = 0;
  for (;;) {
    size_t before = position;
    int result = next_section(text.data(), &position, section.data(), capacity);
    size_t length = strlen(section.data());
    check(length < capacity);
    check(position <= text_length);
    if (result != 0) break;
    check(position > before);
    check(text[position] == '[' || position == text_length);
    probe_keys(section.data());
    if (section_value(section.data(), "file", name, sizeof name) == 0) {
      bool added = name_list_add(list, &list_length, sizeof list, name);
      check(added || !usable_index);
      check(list_length == strlen(list));
      if (added) check(name_list_has(list, name));
    }
  }
  check(!name_list_has(list, "\n"));

  // Every section the walk gives is found in the table of its own text.
  section_table_build(text.data());
  position = 0;
  while (next_section(text.data(), &position, section.data(), capacity) == 0) {
    if (capacity == kSectionCapacity) check(section_table_has(section.data()));
  }
  size_t line = 0;
  IndexFault fault = index_text_fault(reinterpret_cast<const char*>(data + 1), size - 1, &line);
  check((fault == IndexFault::kNone) == (line == 0));
  check(line <= size);
  if (memchr(data + 1, '\0', size - 1) != nullptr) check(fault != IndexFault::kNone);
  return 0;
}
