#include "support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"

namespace testing_support {

TempDir::TempDir() {
  // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
  char name[] = "/tmp/vestrel-test-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  // With an error code passed in, remove_all() reports a failure there instead of throwing out of
  // the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string& path) {
  // lstat() does not follow links, so a dangling symbolic link counts as existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

long file_size(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

void make_dir(const std::string& path) { std::filesystem::create_directories(path); }

std::vector<std::string> split_lines(const std::string& text, const std::string& end) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t found = text.find(end, start);
    if (found == std::string::npos) break;
    lines.push_back(text.substr(start, found - start));
    start = found + end.size();
  }
  // Only a non-empty rest is added, so "a\r\nb\r\n" and "a\r\nb" both give the two lines a and b.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

namespace {

// Length of "DD.MM.YYYY HH:MM:SS ".
constexpr size_t kStampLength = 20;

bool starts_with_stamp(const std::string& line) {
  static const char kShape[] = "00.00.0000 00:00:00 ";
  if (line.size() < kStampLength) return false;
  for (size_t i = 0; i < kStampLength; ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> log_messages(const std::string& text) {
  std::vector<std::string> messages;
  for (const std::string& line : split_lines(text)) {
    if (starts_with_stamp(line)) {
      messages.push_back(line.substr(kStampLength));
    } else if (!messages.empty()) {
      messages.back() += "\r\n" + line;
    }
  }
  return messages;
}

void set(char* field, const std::string& value) { copy_cut(field, kSettingCapacity, value.c_str()); }

void use_exe_dir(const std::string& dir) {
  copy_cut(exe_path, sizeof exe_path, (dir + "/vestrel").c_str());
  config_reset();
}

void use_download_settings(const std::string& dir, const std::string& temp, const std::string& server) {
  use_exe_dir(dir);
  log_start(dir.c_str());
  copy_cut(config.temppath, sizeof config.temppath, temp.c_str());
  copy_cut(config.startup_server, sizeof config.startup_server, server.c_str());
  copy_cut(config.user_agent, sizeof config.user_agent, "vestrel-test/1.0");
  config.httptimeout = 5;
  // One attempt per download, as the tests of a single exchange expect;
  // the tests of retries ask for them.
  config.retries = 0;
  config.keepalive = kDefaultKeepalive;
}

// A schedule slot hours away: a daemon started by a test never finds its
// first pass inside a scheduled minute, whenever the suite runs.
std::string distant_update_time(int hours_ahead) {
  // The slot may fall on the next day: 12 hours from 20:30 normally gives 08:30.
  time_t later = time(nullptr) + hours_ahead * 60 * 60;
  struct tm local;
  localtime_r(&later, &local);
  char slot[8];
  snprintf(slot, sizeof slot, "%02d:%02d", local.tm_hour, local.tm_min);
  return slot;
}

// Nothing listens at the minimal upstream's port: without this line, each
// pass would wait out three retries before it ends. It goes last, so that
// the lines of extra keep their numbers, and only when extra leaves the key out.
std::string no_retries_after(const std::string& extra) {
  if (extra.find("retries=") != std::string::npos) return "";
  return (extra.empty() || extra.back() == '\n' ? "" : "\n") + std::string("retries=0\n");
}

std::string minimal_config(const std::string& dir, const std::string& extra) {
  return "basepath=" + dir + "/mirror\n"
         "temppath=" + dir + "/tmp\n"
         "user=\n"
         "password=\n"
         "updates=\n"
         "update_ver=update.ver\n"
         "startup_server=http://127.0.0.1:9/\n"
         "ignorelist=\n"
         "updateat=" + distant_update_time(12) + "\n"
         "listenport=0\n"
         "listenaddress=127.0.0.1\n" +
         extra + no_retries_after(extra);
}

namespace {

// Ports handed out lie below the kernel's range for outgoing connections
// (32768 and up by default), so that no client connection of a test
// running beside this one takes the port between the probe and the bind.
constexpr int kFirstTestPort = 20000;
constexpr int kTestPorts = 12000;

// Free for a listener of either family: a dual-stack bind to the port
// fails while anyone holds it on 127.0.0.1, ::1 or any address.
bool port_is_free(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

}  // namespace

int free_port() {
  // Each test process walks the range from its own place, and never hands
  // out a port twice, so that parallel tests rarely probe the same one.
  static std::atomic<long> next{getpid() * 7919L};
  for (int tried = 0; tried < kTestPorts; ++tried) {
    int port = kFirstTestPort + static_cast<int>(next.fetch_add(1) % kTestPorts);
    if (port_is_free(port)) return port;
  }
  return 0;
}

bool lower_file_limit(rlim_t limit, rlimit* saved) {
  if (getrlimit(RLIMIT_NOFILE, saved) != 0) return false;
  rlimit lowered = *saved;
  lowered.rlim_cur = limit;
  return setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

bool restore_file_limit(const rlimit& saved) { return setrlimit(RLIMIT_NOFILE, &saved) == 0; }

int unaccepted_listener(int backlog, sockaddr_in* address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& argv,
            const std::string& out_path, const std::string& dir) {
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* out = out_path.empty() ? "/dev/null" : out_path.c_str();
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
  int fd = open(out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  dup2(fd, 1);
  dup2(fd, 2);
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  // Signals blocked by the test runner must not stay blocked in the child.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(program.c_str(), args.data());
  // _exit() skips the exit handlers and buffered output that the fork copied from the test. 127
  // means that the program could not be run, 126 above that dir could not be entered.
  _exit(127);
}

int run_command(const std::vector<std::string>& argv, const std::string& out_path,
                const std::string& dir) {
  pid_t pid = spawn(argv[0], argv, out_path, dir);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A program that could not be started shows up here as 127, not as -1, because the fork itself
  // succeeded.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_for_port(int port, double timeout_s) {
  return wait_until(timeout_s, [port] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return up;
  });
}

bool wait_for_child_port(pid_t* pid, int port, double timeout_s) {
  bool up = false;
  wait_until(timeout_s, [&] {
    // The child is checked before the port, so one that has already ended is not taken for
    // listening when another process answers there. *pid becomes -1 because a reaped pid may be
    // given to a new process and must not be signalled later.
    if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
      *pid = -1;
      return true;
    }
    // The zero time-out keeps this probe short, so the child is checked again between probes.
    up = wait_for_port(port, 0);
    return up;
  });
  return up;
}

void end_process(pid_t pid, double timeout_s) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // waitpid() gives 0 while the child runs, its pid once it is reaped, and -1 when there is no
  // such child; the last two end the wait.
  if (wait_until(timeout_s, [pid] { return waitpid(pid, nullptr, WNOHANG) != 0; })) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

Daemon::Daemon(const std::string& dir, const std::string& argv0,
               const std::vector<std::string>& args)
    : dir_(dir) {
  std::string out = dir + "/stdio.txt";
  // spawn() appends, so the output of an earlier run in dir is removed first.
  unlink(out.c_str());
  std::vector<std::string> argv = {argv0.empty() ? dir + "/vestrel" : argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(VESTREL_BINARY, argv, out);
}

Daemon::~Daemon() {
  // running() reaps a child that has ended, so no signal goes to a pid that was already given
  // back.
  if (pid_ > 0 && running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Daemon::running() {
  if (pid_ <= 0 || status_ != -1) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // The result is kept because a second waitpid() could not get it again. Exit status 3 is stored
  // as 3 and death by signal 9 as 1009, which wait() reports as -1.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return false;
}

int Daemon::wait(double timeout_s) {
  if (!wait_until(timeout_s, [&] { return !running(); })) return -1;
  return status_ >= 1000 ? -1 : status_;
}

int Daemon::stop(double timeout_s) {
  if (running()) kill(pid_, SIGTERM);
  return wait(timeout_s);
}

std::string Daemon::log() const { return read_file(dir_ + "/vestrel.log"); }

Outcome run_vestrel(const TempDir& dir, const std::vector<std::string>& args) {
  Daemon daemon(dir.path(), "", args);
  int status = daemon.wait(20);
  return {status, read_file(dir / "stdio.txt")};
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  // Stepping on by one character counts overlapping matches too: "aa" is found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void run_first_pass(const TempDir& dir, const std::string& extra, std::string* log) {
  write_file(dir / "vestrel.conf", minimal_config(dir.path(), "updates=daily\n" + extra));
  Daemon daemon(dir.path());
  ASSERT_TRUE(daemon.wait_for_log("Waiting for update time..")) << daemon.log();
  EXPECT_EQ(daemon.stop(10), 0);
  *log = daemon.log();
}

bool Daemon::wait_for_log(const std::string& needle, double timeout_s, int count) const {
  return wait_until(timeout_s, [&] { return count_of(log(), needle) >= count; });
}

}  // namespace testing_support
