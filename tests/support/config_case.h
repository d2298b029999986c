// The fixture of the configuration load's tests: a temporary directory
// as the executable's, its log open there, and vestrel.conf written and
// loaded at each call.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "core/log.h"
#include "support/support.h"

namespace testing_support {

class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    use_exe_dir(dir.path());
    log_start(dir.path().c_str());
  }
  int load(const std::string& text) {
    write_file(dir / "vestrel.conf", text);
    return config_load();
  }
  std::string log() { return read_file(dir / "vestrel.log"); }
  TempDir dir;
};

}  // namespace testing_support
