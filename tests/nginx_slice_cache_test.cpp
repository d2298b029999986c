// nginx as a cache in front of the real daemon's LAN server, as the guide
// sets it up: the slice module fetching a large file in ranges of 1 MiB
// over HTTP/1.1. Clients through nginx get the file and a range of it
// byte for byte, from the daemon and again from the cache, and the daemon
// sees range requests only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/support.h"

using namespace testing_support;

namespace {

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr double kNginxStartS = 20;
constexpr double kNginxStopS = 10;
// Larger than three slices, not a whole number of them.
constexpr size_t kBigBytes = 3 * 1024 * 1024 + 123457;

// The guide's cache, on 127.0.0.1:port, in front of the daemon's port.
std::string cache_config(const std::string& dir, int port, int upstream_port) {
  std::string text =
      "worker_processes 1;\n"
      "pid " + dir + "/nginx.pid;\n"
      "error_log " + dir + "/error.log;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  access_log off;\n"
      "  client_body_temp_path " + dir + "/body;\n"
      "  proxy_temp_path " + dir + "/proxy;\n"
      "  fastcgi_temp_path " + dir + "/fastcgi;\n"
      "  uwsgi_temp_path " + dir + "/uwsgi;\n"
      "  scgi_temp_path " + dir + "/scgi;\n"
      "  proxy_cache_path " + dir + "/cache keys_zone=mirror:1m;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
      "    location / {\n"
      "      slice 1m;\n"
      "      proxy_cache mirror;\n"
      "      proxy_cache_key $uri$slice_range;\n"
      "      proxy_set_header Range $slice_range;\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_cache_valid 200 206 1h;\n"
      "      proxy_pass http://127.0.0.1:" + std::to_string(upstream_port) + ";\n"
      "    }\n"
      "  }\n"
      "}\n";
  // The workers of a root master would run as nobody, who cannot read a
  // test's private directory.
  if (geteuid() == 0) text = "user root root;\n" + text;
  return text;
}

}  // namespace

TEST(NginxSliceCache, LargeFileAndARangeArriveByteForByteFromRangeRequests) {
  TempDir dir;
  make_dir(dir / "mirror/daily");
  make_dir(dir / "tmp");
  std::string big;
  big.reserve(kBigBytes);
  for (size_t i = 0; i < kBigBytes; ++i) big += static_cast<char>((i * 2654435761u) >> 13);
  write_file(dir / "mirror/daily/big.bin", big);
  int lan_port = free_port();
  write_file(dir / "vestrel.conf",
             minimal_config(dir.path(), "listenport=" + std::to_string(lan_port) + "\n"));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_for_log("minihttp(): ready for clients.")) << daemon.log();

  std::string cache_dir = dir / "nginx";
  make_dir(cache_dir);
  int port = free_port();
  write_file(cache_dir + "/nginx.conf", cache_config(cache_dir, port, lan_port));
  pid_t nginx = spawn("nginx", {"nginx", "-p", cache_dir, "-c", cache_dir + "/nginx.conf", "-e",
                                cache_dir + "/error.log", "-g", "daemon off;"},
                      cache_dir + "/stdio.txt");
  ASSERT_TRUE(wait_for_child_port(&nginx, port, kNginxStartS))
      << read_file(cache_dir + "/error.log");

  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/daily/big.bin";
  std::string got = dir / "got";
  // The first fills the cache from the daemon, the second comes from it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(run("curl -sf --max-time 30 -o " + got + " " + url), 0)
        << read_file(cache_dir + "/error.log");
    EXPECT_TRUE(read_file(got) == big) << "the file differs";
  }
  const size_t first = 1000000, last = 2500000;  // across two slice borders
  std::string headers = dir / "headers";
  ASSERT_EQ(run("curl -sf --max-time 30 -D " + headers + " -r " + std::to_string(first) + "-" +
                std::to_string(last) + " -o " + got + " " + url), 0);
  EXPECT_NE(read_file(headers).find("Content-Range: bytes " + std::to_string(first) + "-" +
                                    std::to_string(last) + "/" + std::to_string(kBigBytes)),
            std::string::npos) << read_file(headers);
  EXPECT_TRUE(read_file(got) == big.substr(first, last - first + 1)) << "the range differs";
  end_process(nginx, kNginxStopS);

  // Four slices, each asked once as a range, over HTTP/1.1.
  std::string log = daemon.log();
  EXPECT_EQ(count_of(log, "minihttp(): requset:\"GET /daily/big.bin HTTP/1.1\\n"), 4) << log;
  for (const char* range : {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727",
                            "bytes=3145728-4194303"}) {
    EXPECT_EQ(count_of(log, std::string("Range: ") + range + "\\n"), 1) << range << "\n" << log;
  }
  EXPECT_EQ(daemon.stop(), 0);
}
