// Times the search of a stored index for every section of an equal new
// index: the walk of the whole stored text per section (the search the
// pass made before the section table) against the table built once. With
// SECTIONS sections of about 210 bytes; the walk is timed on the first
// SAMPLE sections only and scaled up, since all of them take hours.
// Usage: index_lookup [SECTIONS [SAMPLE]]; prints both figures in seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mirror/index.h"

namespace {

char section[kSectionCapacity];
char stored_section[kSectionCapacity];

bool walk_finds(const char* stored, const char* wanted) {
  size_t position = 0;
  while (next_section(stored, &position, stored_section, sizeof stored_section) == 0) {
    if (strcmp(stored_section, wanted) == 0) return true;
  }
  return false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int sections = argc > 1 ? atoi(argv[1]) : 20000;
  int sample = argc > 2 ? atoi(argv[2]) : 200;
  std::string text;
  for (int i = 0; i < sections; ++i) {
    text += "[S" + std::to_string(i) + "]\r\nversion=" + std::to_string(i) +
            "\r\nfile=a.bin\r\nsize=1\r\nnote=" + std::string(170, 'n') + "\r\n";
  }
  // The last sections, the ones a walk reaches last.
  std::vector<std::string> wanted;
  size_t position = 0;
  while (next_section(text.c_str(), &position, section, sizeof section) == 0) wanted.push_back(section);

  auto start = std::chrono::steady_clock::now();
  int found = 0;
  for (int i = 0; i < sample; ++i) found += walk_finds(text.c_str(), wanted[wanted.size() - 1 - i].c_str());
  double walk = seconds_since(start) * sections / sample;

  start = std::chrono::steady_clock::now();
  section_table_build(text.c_str());
  for (const std::string& w : wanted) found += section_table_has(w.c_str());
  double table = seconds_since(start);

  printf("%d sections, %zu bytes: walk per section %.1f s (scaled from %d), table %.4f s (%d found)\n",
         sections, text.size(), walk, sample, table, found);
  return 0;
}
