// The fixture of the tests that run the real daemon against the scripted
// upstream: a temporary directory whose "upstream" folder the upstream
// serves, with "mirror" and "tmp" made for the daemon.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/support.h"
#include "support/upstream.h"

namespace testing_support {

class ServedDir : public ::testing::Test {
 protected:
  void SetUp() override;

  // Writes dir_/upstream/{path}, its folders made.
  void serve(const std::string& path, const std::string& content);
  // Writes dir_/vestrel.conf: a complete one with startup_server at the
  // upstream (or server), listenport at a port free now (kept in port_),
  // then extra.
  void configure(const std::string& extra, const std::string& server = "");

  TempDir dir_;
  Upstream upstream_;
  int port_ = 0;
};

}  // namespace testing_support
