// What the package ships for the operator's other tools: the alerting
// rules, run by promtool against series where each alert must and must not
// fire, and the guide's text of those rules and of logrotate's settings,
// which must be what the package installs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/support.h"

using namespace testing_support;

namespace {

const std::string kRules = VESTREL_SOURCE_DIR "/packaging/prometheus/vestrel.rules.yml";
const std::string kLogrotate = VESTREL_BUILD_DIR "/packaging/generated/debian/vestrel.logrotate";
const std::string kGuide = VESTREL_SOURCE_DIR "/docs/operator-guide.md";

// The file without its leading comment lines, the header that says where it
// comes from.
std::string without_header(const std::string& text) {
  std::istringstream lines(text);
  std::string line, body;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header && line.rfind("#", 0) == 0) continue;
    header = false;
    body += line + "\n";
  }
  return body;
}

// The guide's fenced blocks that open with this fence line, one after the
// other, each block's lines without the fences.
std::string guide_blocks(const std::string& fence, const std::string& first_line = "") {
  std::istringstream lines(read_file(kGuide));
  std::string line, blocks, block, opened;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (!inside && line.rfind("```", 0) == 0) {
      inside = true;
      opened = line;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      bool wanted = opened == fence && (first_line.empty() || block.rfind(first_line, 0) == 0);
      if (wanted) blocks += block;
    } else if (inside) {
      block += line + "\n";
    }
  }
  return blocks;
}

TEST(AlertRules, FireWhereTheGuideSaysAndNowhereElse) {
  TempDir dir;
  EXPECT_EQ(run_command({"promtool", "check", "rules", kRules}, dir / "check.txt"), 0)
      << read_file(dir / "check.txt");
  EXPECT_EQ(run_command({"promtool", "test", "rules",
                         VESTREL_SOURCE_DIR "/tests/fixtures/vestrel.rules.test.yml"},
                        dir / "test.txt"),
            0)
      << read_file(dir / "test.txt");
}

TEST(ShippedFiles, AreWhatTheGuideShows) {
  std::string rules = guide_blocks("```yaml");
  ASSERT_NE(rules, "");
  EXPECT_EQ(without_header(read_file(kRules)), rules);
  std::string logrotate = guide_blocks("```", "/var/log/vestrel/vestrel.log {");
  ASSERT_NE(logrotate, "");
  EXPECT_EQ(without_header(read_file(kLogrotate)), logrotate);
}

}  // namespace
