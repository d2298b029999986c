/*
 * Lays out a temporary directory for each test, fills the folder that the upstream serves, and
 * writes a daemon configuration pointing at that upstream.
 */
#include "support/served_dir.h"

namespace testing_support {

void ServedDir::SetUp() {
  ASSERT_TRUE(upstream_.started());
  upstream_.serve_directory(dir_ / "upstream");
  make_dir(dir_ / "mirror");
  make_dir(dir_ / "tmp");
}

void ServedDir::serve(const std::string& path, const std::string& content) {
  make_dir(dir_ / ("upstream/" + path.substr(0, path.rfind('/'))));
  write_file(dir_ / ("upstream/" + path), content);
}

void ServedDir::configure(const std::string& extra, const std::string& server) {
  // Chosen before the file is written, as the same number goes into listenport and stays in port_.
  port_ = free_port();
  write_file(dir_ / "vestrel.conf",
             minimal_config(dir_.path(), "startup_server=" + (server.empty() ? upstream_.url() : server) +
                                             "\nlistenport=" + std::to_string(port_) + "\n" + extra));
}

}  // namespace testing_support
