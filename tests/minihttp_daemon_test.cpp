// The real daemon's LAN server against real clients: curl and wget.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/lan.h"
#include "support/prom.h"
#include "support/support.h"
#include "support/upstream.h"

using namespace testing_support;

namespace {

// CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Runs a shell command; its exit status.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LanDaemon : public ::testing::Test {
 protected:
  // listenport is given above 65535: its low 16 bits are the port.
  void start(const std::string& extra = "") {
    make_dir(dir / "mirror/daily");
    make_dir(dir / "tmp");
    port = free_port();
    write_file(dir / "vestrel.conf",
               minimal_config(dir.path(),
                              "listenport=" + std::to_string(3 * 65536 + port) + "\n" + extra));
    daemon = std::make_unique<Daemon>(dir.path());
    ASSERT_TRUE(daemon->wait_for_log("minihttp(): ready for clients.")) << daemon->log();
  }
  void TearDown() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0);
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(LanDaemon, CurlAndWgetDownloadByteForByte) {
  std::string binary;
  for (unsigned i = 0; i < 300000; ++i) binary += static_cast<char>((i * 7919u) >> 3);
  start();
  write_file(dir / "mirror/daily/base.nup", binary);
  write_file(dir / "mirror/daily/empty.nup", "");
  for (const std::string name : {"base.nup", "empty.nup"}) {
    SCOPED_TRACE(name);
    std::string source = dir / ("mirror/daily/" + name);
    std::string by_curl = dir / "by-curl";
    std::string by_wget = dir / "by-wget";
    ASSERT_EQ(run("curl -sf -u reader:s3cret -o " + by_curl + " " + url("/daily/" + name)), 0);
    ASSERT_EQ(run("wget -q -O " + by_wget + " " + url("/daily/" + name)), 0);
    EXPECT_TRUE(read_file(by_curl) == read_file(source));
    EXPECT_TRUE(read_file(by_wget) == read_file(source));
  }
  // curl sent the credentials; the log shows the header without them.
  std::string log = daemon->log();
  EXPECT_NE(log.find("Authorization: ***"), std::string::npos);
  EXPECT_EQ(log.find("cmVhZGVyOnMzY3JldA=="), std::string::npos) << "base64 of reader:s3cret";
}

TEST_F(LanDaemon, ClientLeavingMidTransferLeavesTheDaemonServing) {
  start();
  write_file(dir / "mirror/big.bin", "");
  ASSERT_EQ(truncate((dir / "mirror/big.bin").c_str(), 256 << 20), 0);
  write_file(dir / "mirror/small.bin", "small");
  int fd = connect_from(port);
  ASSERT_GE(fd, 0);
  std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char some[65536];
  EXPECT_EQ(recv(fd, some, sizeof some, MSG_WAITALL), static_cast<ssize_t>(sizeof some));
  close(fd);
  ASSERT_TRUE(daemon->wait_for_log("minihttp(): send() failed ("));
  // The reason, not the call's -1 read as an unsigned number.
  std::string log = daemon->log();
  size_t reason = log.find("minihttp(): send() failed (") + strlen("minihttp(): send() failed (");
  std::string said = log.substr(reason, log.find(").", reason) - reason);
  EXPECT_TRUE(said == "Connection reset by peer" || said == "Broken pipe") << said;
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(run("curl -sf -o " + dir / "got" + " " + url("/small.bin")), 0);
  EXPECT_EQ(read_file(dir / "got"), "small");
}

// More idle clients than the handle limit allows: the daemon serves as
// many as leave room for the rest of it, lets the others wait without
// spinning, and its pass still finds the handles it needs.
TEST_F(LanDaemon, IdleClientsBeyondTheHandleLimitNeitherSpinNorStarveThePass) {
  Upstream upstream;
  ASSERT_TRUE(upstream.started());
  // The clients come while the pass waits for the index.
  upstream.on("/daily/update.ver", Reply::ok_after(5, "[ENGINE]\nfile=a.bin\nsize=5\n"));
  upstream.on("/daily/a.bin", Reply::ok("aaaaa"));
  rlimit saved{};
  ASSERT_TRUE(lower_file_limit(100, &saved));
  start("updates=daily\nstartup_server=" + upstream.url() + "\n");
  ASSERT_TRUE(restore_file_limit(saved));
  ASSERT_TRUE(daemon->wait_for_log("minihttp(): at most 12 clients at once (handle limit 100)."));

  // Three from each of 50 hosts: no host holds more than its share.
  std::vector<int> idle;
  for (int i = 0; i < 150; ++i) {
    int fd = connect_from(port, "127.0.1." + std::to_string(1 + i / 3));
    ASSERT_GE(fd, 0) << "client " << i;
    idle.push_back(fd);
  }
  EXPECT_TRUE(daemon->wait_for_log(
      "minihttp(): 12 clients at once, the most the handle limit allows; new ones wait."));
  long before = cpu_ticks(daemon->pid());
  sleep(1);
  EXPECT_LT(cpu_ticks(daemon->pid()) - before, sysconf(_SC_CLK_TCK) / 5) << "busy while waiting";

  EXPECT_TRUE(daemon->wait_for_log("------- \"daily\" update ended")) << daemon->log();
  EXPECT_EQ(read_file(dir / "mirror/daily/a.bin"), "aaaaa") << daemon->log();
  for (int fd : idle) close(fd);
  EXPECT_EQ(http_exchange(port, "GET /daily/a.bin HTTP/1.0\r\n\r\n"), minihttp_response("aaaaa"));
}

// Refusals of one address are summed up as their minute ends, whether or
// not another client comes, and the count left at a stop is written
// before the daemon's ended banner.
TEST_F(LanDaemon, RefusalCountsReachTheLogWhileItRunsAndBeforeItEnds) {
  start("allowedsubnet=10.0.0.0/255.0.0.0\n");
  auto knock = [&](int times) {
    for (int i = 0; i < times; ++i) {
      int fd = connect_from(port);
      ASSERT_GE(fd, 0);
      read_all(fd);  // until the daemon closes it
      close(fd);
    }
  };
  knock(30);
  ASSERT_TRUE(daemon->wait_for_log("minihttp(): 127.0.0.1 dropped."));
  // A minute after the first refusal at the latest, and a little slack.
  EXPECT_TRUE(daemon->wait_for_log("minihttp(): 127.0.0.1 dropped 29 more times.", 60 + 15))
      << daemon->log();
  knock(30);
  EXPECT_EQ(daemon->stop(), 0);
  std::string log = daemon->log();
  daemon.reset();
  size_t counted = log.find("minihttp(): 127.0.0.1 dropped 30 more times.");
  ASSERT_NE(counted, std::string::npos) << log;
  EXPECT_LT(counted, log.find("========= vestrel ended =========")) << log;
  EXPECT_EQ(count_of(log, "127.0.0.1 dropped"), 3);
}

// A port that is taken leaves the daemon mirroring without a server: the
// gauge says 0 and every configuration dump is followed by a line that
// says so. Once the port is free, a restart listens and says nothing.
TEST_F(LanDaemon, APortThatCannotBeBoundShowsInTheGaugeAndAfterEveryDump) {
  make_dir(dir / "mirror");
  make_dir(dir / "tmp");
  port = free_port();
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  write_file(dir / "vestrel.conf", minimal_config(dir.path(), "listenport=" + std::to_string(port) +
                                                                  "\nupdates=daily\n"));
  const std::string down = "minihttp(): not listening; no LAN client is served until a restart.";
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "port free" : "port taken");
    if (bound) close(taken);
    daemon = std::make_unique<Daemon>(dir.path());
    ASSERT_TRUE(daemon->wait_for_log("Waiting for update time..", 20, bound ? 2 : 1))
        << daemon->log();
    std::string log = daemon->log();
    std::string run = log.substr(log.rfind("========= vestrel started"));
    size_t dump_end = run.find("Update times:");
    ASSERT_NE(dump_end, std::string::npos) << run;
    EXPECT_EQ(run.find(down) != std::string::npos, !bound) << run;
    if (!bound) {
      EXPECT_GT(run.find(down), dump_end) << run;
    }
    double gauge = metric_value(read_file(dir / "vestrel.prom"), "vestrel_lan_listening");
    EXPECT_EQ(gauge, bound ? 1 : 0);
    EXPECT_EQ(daemon->stop(), 0);
  }
  daemon.reset();
}

}  // namespace
