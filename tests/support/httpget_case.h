// The fixture of the download client's tests: the settings of a download
// in a temporary directory, the scripted upstream at startup_server, and
// the exact requests the client sends, direct and through a proxy.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/support.h"
#include "support/upstream.h"

namespace testing_support {

inline constexpr char kBody[] = "[ENGINE]\r\nfile=engine.nup\r\nsize=4\r\n";

// A request as the log shows it: its line ends written out, on one line.
std::string escaped(const std::string& request);

std::string direct_request(const std::string& path, const std::string& host,
                           const std::string& agent, const std::string& auth = "");

std::string proxy_request(const std::string& target, const std::string& host,
                          const std::string& agent, const std::string& auth = "");

class HttpGet : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string log() const;
  std::string url(const std::string& path) const { return upstream.url() + path; }
  // "httpget({url}) failed." lines in the log.
  int failures(const std::string& path) const;

  TempDir dir;
  std::string temp = dir / "tmp";
  Upstream upstream;
};

}  // namespace testing_support
