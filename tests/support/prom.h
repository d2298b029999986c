// Reading the daemon's metrics file in the tests.
#pragma once

#include <string>

namespace testing_support {

// What is wrong with a metrics text, "" when nothing is. The strict reader
// is promtool (Debian's prometheus package): it parses the text and lints
// names and help texts. On top, what promtool lets through but a
// collector refuses: a series given twice, a family's samples apart or
// before its TYPE line, a text that does not end with a line feed.
// scratch is a directory for promtool's input and output.
std::string metrics_problems(const std::string& text, const std::string& scratch);

// The value of one series, written as in the file (name and labels):
// metric_value(text, "vestrel_lan_sessions_open"). NaN when it is absent.
double metric_value(const std::string& text, const std::string& series);

}  // namespace testing_support
