#include "support/httpget_case.h"

#include "core/log.h"

namespace testing_support {

std::string escaped(const std::string& request) {
  std::string shown;
  for (char c : request) shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  return shown;
}

std::string direct_request(const std::string& path, const std::string& host,
                           const std::string& agent, const std::string& auth) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + agent +
         "\r\nX-TALMO-Mode: passive\r\nAccept: */*\r\nConnection: close\r\n" + auth + "\r\n";
}

std::string proxy_request(const std::string& target, const std::string& host,
                          const std::string& agent, const std::string& auth) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + agent +
         "\r\nX-TALMO-Mode: passive\r\nAccept: */*\r\nConnection: close\r\n"
         "Proxy-Connection: close\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n" +
         auth + "\r\n";
}

void HttpGet::SetUp() {
  ASSERT_TRUE(upstream.started());
  use_download_settings(dir.path(), temp, upstream.url());
}

void HttpGet::TearDown() { log_close(); }

std::string HttpGet::log() const { return read_file(dir / "vestrel.log"); }

int HttpGet::failures(const std::string& path) const {
  return count_of(log(), "httpget(" + url(path) + ") failed.\r\n");
}

}  // namespace testing_support
