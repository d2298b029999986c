// Test gear shared by every test file: temporary directories, small file
// helpers, the real daemon run as a child process, free loopback ports.
#pragma once

#include <chrono>
#include <netinet/in.h>
#include <sys/resource.h>

#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testing_support {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
long file_size(const std::string& path);  // -1 when missing
void make_dir(const std::string& path);   // with parents
std::vector<std::string> split_lines(const std::string& text, const std::string& end = "\r\n");

// The messages of a log text, time stamps left off. A message may hold
// CR LF itself (httpget logs its request), so a line that does not begin
// with a time stamp continues the message before it.
std::vector<std::string> log_messages(const std::string& text);

// Sets a text field of the settings record (kSettingCapacity), cut to fit.
void set(char* field, const std::string& value);

// Sets exe_path to dir + "/vestrel" and resets the settings record, as the
// daemon's start-up does, so config_load() reads dir/vestrel.conf.
void use_exe_dir(const std::string& dir);

// The settings a download test starts from, as use_exe_dir leaves them
// plus: the log opened in dir, temppath temp, startup_server server, the
// User-Agent "vestrel-test/1.0" and httptimeout 5.
void use_download_settings(const std::string& dir, const std::string& temp, const std::string& server);

// A complete vestrel.conf with every required key; extra lines are
// appended (a later line of a key wins).
// A schedule slot "HH:MM" that many hours from now.
std::string distant_update_time(int hours_ahead);
std::string minimal_config(const std::string& dir, const std::string& extra = "");

// Starts program (looked up on PATH unless it holds a "/") with argv,
// standard input from /dev/null, standard output and error appended to
// out_path ("" for /dev/null), no blocked signals, in dir when given.
// Returns the child's pid, or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& argv,
            const std::string& out_path = "", const std::string& dir = "");

// Runs a command to its end, as spawn does; its exit status, -1 otherwise.
int run_command(const std::vector<std::string>& argv, const std::string& out_path = "",
                const std::string& dir = "");

// Polls done() every poll_ms until it holds; false when timeout_s passed first.
template <class Done>
bool wait_until(double timeout_s, Done done, int poll_ms = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return true;
}

// True once something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, double timeout_s);

// Waits until the child *pid listens on port: true; false when it ended
// first (then *pid is -1) or the time ran out.
bool wait_for_child_port(pid_t* pid, int port, double timeout_s);

// SIGTERM, then SIGKILL if it has not ended within timeout_s; reaps it.
void end_process(pid_t pid, double timeout_s);

// A port free a moment ago on every address of both families, below the
// range the kernel gives outgoing connections.
int free_port();

// Lowers the soft limit of open files (the LAN server's session bound is
// taken from it at start) and keeps the one in force in *saved; false
// when either call fails. restore_file_limit gives it back.
bool lower_file_limit(rlim_t limit, rlimit* saved);
bool restore_file_limit(const rlimit& saved);

// A socket listening on 127.0.0.1 at a port of the kernel's choosing,
// with this backlog, from which nothing accepts: its descriptor, and its
// address into *address; -1 when any step failed.
int unaccepted_listener(int backlog, sockaddr_in* address);

// The real vestrel binary, started with argv[0] = dir + "/vestrel" so
// that it reads dir/vestrel.conf and writes dir/vestrel.log, and the
// command-line arguments args. Standard output and error go to
// dir/stdio.txt.
class Daemon {
 public:
  explicit Daemon(const std::string& dir, const std::string& argv0 = "",
                  const std::vector<std::string>& args = {});
  ~Daemon();  // kills the process if it still runs
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits; returns the exit status, or -1 on a signal
  // or when it did not end within timeout_s.
  int stop(double timeout_s = 10);
  // Waits for the process to end by itself.
  int wait(double timeout_s = 10);
  bool running();
  std::string log() const;
  // Polls the log until it holds needle `count` times; false on time-out.
  bool wait_for_log(const std::string& needle, double timeout_s = 20, int count = 1) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

int count_of(const std::string& text, const std::string& needle);

// Writes dir/vestrel.conf, a complete one with updates=daily and then
// extra, runs the real daemon there through its first pass to its wait
// for the schedule, and stops it; its log into *log. A step that fails
// fails as fatally as it would in the test: call it within
// ASSERT_NO_FATAL_FAILURE.
void run_first_pass(const TempDir& dir, const std::string& extra, std::string* log);

// How a run of the binary to its end went.
struct Outcome {
  int status;
  std::string output;  // standard output and error
};

// Runs the binary as dir/vestrel with these arguments to its end.
Outcome run_vestrel(const TempDir& dir, const std::vector<std::string>& args);

}  // namespace testing_support
