#include "support/prom.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "support/support.h"

namespace testing_support {

namespace {

// The sample's metric name: up to its labels or its value.
std::string sample_name(const std::string& line) {
  return line.substr(0, line.find_first_of("{ "));
}

// The series of a sample line: everything before its value.
std::string sample_series(const std::string& line) { return line.substr(0, line.rfind(' ')); }

std::string structure_problems(const std::string& text) {
  if (text.empty() || text.back() != '\n') return "the text does not end with a line feed";
  std::set<std::string> closed;  // families whose samples are behind us
  std::set<std::string> series;
  std::string open;  // the family whose TYPE came last
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      if (closed.count(name) != 0 || name == open) return "a second TYPE line: " + line;
      if (!open.empty()) closed.insert(open);
      open = name;
      continue;
    }
    if (line.rfind("#", 0) == 0) continue;
    if (sample_name(line) != open) return "a sample outside its family: " + line;
    if (!series.insert(sample_series(line)).second) return "a series given twice: " + line;
  }
  return "";
}

}  // namespace

std::string metrics_problems(const std::string& text, const std::string& scratch) {
  std::string structure = structure_problems(text);
  if (!structure.empty()) return structure;
  std::string input = scratch + "/checked.prom";
  std::string output = scratch + "/promtool.txt";
  write_file(input, text);
  std::remove(output.c_str());
  int status = run_command({"sh", "-c", "promtool check metrics < '" + input + "'"}, output);
  if (status != 0) {
    return "promtool check metrics: exit " + std::to_string(status) + ": " + read_file(output);
  }
  return "";
}

double metric_value(const std::string& text, const std::string& series) {
  std::string start = series + " ";
  size_t at = text.rfind("\n" + start);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + at + 1 + start.size(), nullptr);
}

}  // namespace testing_support
