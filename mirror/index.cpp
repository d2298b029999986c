#include "mirror/index.h"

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
