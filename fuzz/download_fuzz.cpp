// The download client against an upstream played through a socket pair:
// the input is the upstream's whole answer, sent in pieces at points the
// input chooses, then the connection closed, or everything sent at once
// and the connection kept open so that the readiness wait runs out.
//
// Input: a flags byte, a filler byte, a split count byte and two bytes per
// split point, then the answer. Flags: kKeepOpen, kUnpack, kRootName,
// kFiller (kFillerBase + filler byte - 128 bytes of a known pattern
// follow the answer, so that a body crosses the staging buffer's end),
// kRedirect (the socket pair answers with one of kRedirects, chosen by
// the filler byte, and the answer is what the redirect leads to),
// kPartial (a partial of kPlanted bytes waits at the download's path with
// its record, so that the request asks for the rest; the record's total
// is the answer's Content-Range total when it has one, else what the
// planted bytes and the body make).
//
// startup_server is a scripted upstream on 127.0.0.1 that answers "/r"
// and "/v3/r" with the answer: a redirect there, from the socket pair or
// from the answer itself, is followed to it (and, the answer redirecting
// again, into a loop); any other target gets a 404.
//
// Whatever the answer: the file in temppath holds exactly the announced
// number of the body's bytes once the log says the download succeeded, or
// after a resume the planted bytes and then those; after a failure it
// stays only with a record that keeps it, holding the start of what a
// success would have left; nothing else is written beside it unless the
// body was unpacked; the log stays one line a record without credentials.
//
// With kKeptAlive the input is a script of answers instead, played by a
// second scripted upstream that keeps its connections (see
// run_kept_alive below): several downloads of one slot go over what it
// keeps, so that the conversation's reuse of a connection is fuzzed.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/text.h"
#include "fuzz/support/harness.h"
#include "fuzz/support/kept_upstream.h"
#include "fuzz/support/upstream_stub.h"
#include "mirror/httpget.h"
#include "mirror/partial.h"
#include "mirror/range_text.h"
#include "mirror/retry.h"

namespace {

constexpr uint8_t kKeepOpen = 1;
constexpr uint8_t kUnpack = 2;
constexpr uint8_t kRootName = 4;
constexpr uint8_t kFiller = 8;
constexpr uint8_t kRedirect = 16;
constexpr uint8_t kPartial = 32;
// What a planted partial holds.
constexpr char kPlanted[] = "0123456789";
constexpr size_t kPlantedSize = sizeof kPlanted - 1;
constexpr uint8_t kKeptAlive = 128;  // the input is run_kept_alive's
// Past the 64 KiB staging buffer by up to 127 bytes, or short of it.
constexpr size_t kFillerBase = 64 * 1024;
constexpr size_t kMaxSplits = 8;
// Keeps every answer within the socket pair's buffer, so that sending it
// all at once never blocks.
constexpr size_t kMaxAnswer = 16 * 1024;

// The socket pair's answer with kRedirect: each form of a Location that
// leads to "/r" or "/v3/r" of startup_server ("%d": the stub's port).
const char* const kRedirects[] = {
    "HTTP/1.1 301 Moved\r\nLocation: /r\r\n\r\n",
    "HTTP/1.1 302 Found\r\nLocation: r\r\nContent-Length: 5\r\n\r\nmoved",
    "HTTP/1.1 303 See Other\nLocation: ./r#part\n\n",
    "HTTP/1.1 307 Temporary\r\nlocation:  ../v3/r \r\n\r\n",
    "HTTP/1.1 308 Permanent\r\nLocation: http://127.0.0.1:%d/r\r\n\r\n",
    "HTTP/1.0 302 Found\r\nLocation: //127.0.0.1:%d/v3/r\r\n\r\n",
};
constexpr size_t kRedirectForms = sizeof kRedirects / sizeof kRedirects[0];

struct Plan {
  uint8_t flags;
  uint8_t form;                // of kRedirects
  std::vector<size_t> splits;  // ascending offsets into the stream
  std::vector<char> stream;    // what the upstream sends
};

char file_path[kPathCapacity];
std::vector<char> stored(kMaxAnswer + kFillerBase + 256);

bool parse_plan(const uint8_t* data, size_t size, Plan* plan) {
  if (size < 3) return false;
  plan->flags = data[0];
  plan->form = static_cast<uint8_t>(data[1] % kRedirectForms);
  size_t filler = (plan->flags & kFiller) ? kFillerBase + data[1] - 128 : 0;
  size_t count = data[2] % (kMaxSplits + 1);
  size_t at = 3 + 2 * count;
  if (size < at || size - at > kMaxAnswer) return false;
  plan->stream.assign(data + at, data + size);
  static std::vector<char> pattern;
  if (pattern.empty()) {
    for (size_t i = 0; i < kFillerBase + 128; ++i) pattern.push_back(static_cast<char>('a' + i % 26));
  }
  plan->stream.insert(plan->stream.end(), pattern.begin(), pattern.begin() + filler);
  plan->splits.clear();
  for (size_t i = 0; i < count; ++i) {
    size_t point = (data[3 + 2 * i] | data[4 + 2 * i] << 8) % (plan->stream.size() + 1);
    plan->splits.push_back(point);
  }
  std::sort(plan->splits.begin(), plan->splits.end());
  return true;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Waits until the client has taken everything sent so far, or has gone.
void wait_taken(int fd) {
  int unread = 0;
  while (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0) sched_yield();
}

// Holds the upstream's thread, its answer sent, until the client is done:
// the unpacker forks, and a thread still ending at that moment may hold
// the sanitizer allocator's locks, which the child would then wait for
// for ever (glibc's own allocator takes its locks across a fork).
std::binary_semaphore client_done(0);

// What the socket pair sends: the answer, or with kRedirect a redirect to it.
std::vector<char> first_answer;

void form_first_answer(const Plan& plan) {
  if ((plan.flags & kRedirect) == 0) {
    first_answer = plan.stream;
    return;
  }
  char text[256];
  format_bounded(text, sizeof text, kRedirects[plan.form], upstream_stub_port());
  first_answer.assign(text, text + strlen(text));
}

// The upstream of a closing answer: each piece only once the client took
// the one before, so that it sees them apart, then the end. Split points
// past a redirect's end take it whole.
void play_in_pieces(int fd, const Plan* plan) {
  // libFuzzer's alarm is the fuzzing thread's; a send it cut short would
  // end the answer early.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  size_t from = 0;
  for (size_t point : plan->splits) {
    if (point > first_answer.size()) point = first_answer.size();
    if (!send_all(fd, first_answer.data() + from, point - from)) break;
    from = point;
    wait_taken(fd);
  }
  send_all(fd, first_answer.data() + from, first_answer.size() - from);
  shutdown(fd, SHUT_WR);
  client_done.acquire();
}

// Where the body starts: after the first empty line, CR bytes left out.
size_t body_start(const std::vector<char>& stream, bool* found) {
  char last = '\0';
  for (size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] == '\r') continue;
    if (stream[i] == '\n' && last == '\n' && i > 0) {
      *found = true;
      return i + 1;
    }
    last = stream[i];
  }
  *found = false;
  return stream.size();
}

// The announced length as the header says it, CR bytes left out; -1 when
// it says none that reads exactly.
int64_t announced_length(const std::vector<char>& stream, size_t start) {
  std::string header;
  for (size_t i = 0; i < start; ++i) {
    if (stream[i] != '\r') header.push_back(stream[i]);
  }
  int64_t length = -1;
  return content_length(header.c_str(), &length) ? length : -1;
}

struct Outcome {
  int result;
  bool downloaded;
};

// The file holds the first length bytes of the body, after the planted
// bytes when after.
bool holds_body_start(const Plan& plan, size_t start, size_t length, bool after) {
  size_t skip = after ? kPlantedSize : 0;
  if (length < skip || (after && memcmp(stored.data(), kPlanted, kPlantedSize) != 0)) return false;
  return start + length - skip <= plan.stream.size() &&
         memcmp(stored.data() + skip, plan.stream.data() + start, length - skip) == 0;
}

// After a failure: no file, or a partial that its record keeps, holding
// the start of the body (after the planted bytes, or alone when a 200
// began the file anew).
void check_failed(const Plan& plan, const char* relative, long got) {
  if (got < 0) return;
  harness_check(partial_kept(relative), "a file stayed after a failed download");
  bool found = false;
  size_t start = body_start(plan.stream, &found);
  size_t length = static_cast<size_t>(got);
  harness_check(holds_body_start(plan, start, length, true) || (found && holds_body_start(plan, start, length, false)),
                "a kept partial is not the start of the file");
}

void check_file(const Plan& plan, const Outcome& outcome, const char* relative) {
  long got = harness_read_file(file_path, stored.data(), stored.size());
  if (!outcome.downloaded) {
    check_failed(plan, relative, got);
    return;
  }
  bool unpacked = (plan.flags & kUnpack) != 0;
  if (got < 0) {
    // Unpacking takes the archive away from the download's name.
    harness_check(unpacked, "a download succeeded without its file");
    return;
  }
  bool found = false;
  size_t start = body_start(plan.stream, &found);
  harness_check(found, "a download succeeded without an empty line");
  int64_t announced = announced_length(plan.stream, start);
  harness_check(announced > 0, "a download succeeded without a length read exactly");
  size_t length = static_cast<size_t>(got);
  bool whole = static_cast<int64_t>(length) == announced && holds_body_start(plan, start, length, false);
  // A resume appends the announced rest to the planted bytes.
  bool resumed = (plan.flags & kPartial) != 0 && static_cast<int64_t>(length) == static_cast<int64_t>(kPlantedSize) + announced &&
                 holds_body_start(plan, start, length, true) && strstr(harness_log_text(), "resumed at 10.") != nullptr;
  whole = whole || resumed;
  // Only an archive is taken apart; an entry of the same name may then
  // stand where the download was.
  bool archive = plan.stream.size() >= start + 4 && memcmp(plan.stream.data() + start, "Rar!", 4) == 0;
  if (!unpacked || !archive) harness_check(whole, "the file is not the announced body");
}

// A record whose message (after its stamp) begins with begins and holds
// holds: only the daemon's own lines begin with a URL; the upstream's
// words are logged after "httpget(".
bool logged_record(const char* log, const char* begins, const char* holds) {
  static constexpr size_t kStamp = 20;
  size_t begins_length = strlen(begins);
  for (const char* record = log; *record != '\0';) {
    const char* end = strchr(record, '\n');
    size_t length = end != nullptr ? static_cast<size_t>(end - record) : strlen(record);
    std::string message(record, length);
    if (message.size() > kStamp && message.compare(kStamp, begins_length, begins) == 0 &&
        message.find(holds, kStamp + begins_length) != std::string::npos) {
      return true;
    }
    record += end != nullptr ? length + 1 : length;
  }
  return false;
}

// The success line of a download from the stub: it begins with the URL.
bool logged_download(const char* log) {
  char url[64];
  format_bounded(url, sizeof url, "http://127.0.0.1:%d/", upstream_stub_port());
  return logged_record(log, url, " downloaded (");
}

void count_entry(const char*, bool, void* context) { ++*static_cast<size_t*>(context); }

// The whole length the answer's Content-Range names, CR bytes left out;
// else the planted bytes and the body.
int64_t planted_total(const Plan& plan) {
  bool found = false;
  size_t start = body_start(plan.stream, &found);
  std::string header;
  for (size_t i = 0; i < start; ++i) {
    if (plan.stream[i] != '\r') header.push_back(plan.stream[i]);
  }
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
  if (content_range(header.c_str(), &first, &last, &total)) return total;
  return static_cast<int64_t>(kPlantedSize + plan.stream.size() - start);
}

// A partial of the download, as a cut answer with an ETag would leave it.
void plant_partial(const Plan& plan, const char* name, const char* relative) {
  FILE* file = fopen(file_path, "wb");
  if (file == nullptr || fwrite(kPlanted, 1, kPlantedSize, file) != kPlantedSize) harness_fail("cannot plant");
  fclose(file);
  static PartialRecord record;
  record = PartialRecord{};
  copy_cut(record.relative, sizeof record.relative, relative);
  if (name[0] == '/') {
    format_bounded(record.url, sizeof record.url, "%s%s", config.startup_server, name);
  } else {
    format_bounded(record.url, sizeof record.url, "%s/v3/%s", config.startup_server, name);
  }
  copy_cut(record.channel, sizeof record.channel, "v3");
  copy_cut(record.name, sizeof record.name, name);
  copy_cut(record.validator, sizeof record.validator, "\"fuzz\"");
  record.total = planted_total(plan);
  record.synced = static_cast<int64_t>(kPlantedSize);
  boot_id(record.boot, sizeof record.boot);
  if (!partial_save(record)) harness_fail("cannot plant the record");
}

// --- kept-alive answers ----------------------------------------------------
//
// Input: the flags byte with kKeptAlive; a byte whose bit i closes the
// connection after answer i; a byte whose two low bits plus one are the
// downloads made (f0, f1, ... of one slot, in turn), whose bit 2 allows
// one retry, and whose bit 3 + i has the next request after answer i read
// and dropped with the close; then up to kKeptScriptMax answers separated by
// kAnswerSeparator, played in the order the requests come on whichever
// connection carries them.
//
// Whatever the answers: no request asks the server to close, none comes
// on a connection after an answer that ended its use (it said close, it
// was HTTP/1.0, its body's end was unknown, or it was a refusal with a
// body too long to drop), and each download that the log says arrived
// holds exactly the body of the last answer served for it, every failed
// one nothing.

constexpr char kAnswerSeparator[] = "|next|";
constexpr size_t kKeptDownloadsMask = 3;
constexpr uint8_t kKeptRetry = 4;
constexpr int kKeptDropShift = 3;

struct KeptPlan {
  unsigned close_after;
  unsigned drop_next;
  int downloads;
  bool retry;
  std::vector<std::vector<char>> answers;
};

bool parse_kept_plan(const uint8_t* data, size_t size, KeptPlan* plan) {
  if (size < 3 || size - 3 > kMaxAnswer) return false;
  plan->close_after = data[1];
  plan->downloads = static_cast<int>((data[2] & kKeptDownloadsMask) + 1);
  plan->retry = (data[2] & kKeptRetry) != 0;
  plan->drop_next = data[2] >> kKeptDropShift;
  plan->answers.clear();
  std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  size_t separator = sizeof kAnswerSeparator - 1;
  for (size_t from = 0; plan->answers.size() < kKeptScriptMax;) {
    size_t to = rest.find(kAnswerSeparator, from);
    size_t end = to == std::string::npos ? rest.size() : to;
    plan->answers.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(from),
                               rest.begin() + static_cast<std::ptrdiff_t>(end));
    if (to == std::string::npos) break;
    from = to + separator;
  }
  return true;
}

// The success line of download number download, for its listed URL.
bool logged_arrival(const std::string& text, int download) {
  char line[96];
  format_bounded(line, sizeof line, "http://127.0.0.1:%d/v3/f%d downloaded (", kept_upstream_port(),
                 download);
  return logged_record(text.c_str(), line, "");
}

// The file of a download that arrived is the body of the last answer
// served before it returned, which must be a 200 whose body was there
// whole.
void check_kept_file(const KeptPlan& plan, int download, bool arrived, size_t served) {
  char path[kPathCapacity];
  format_bounded(path, sizeof path, "%s/f%d", scratch.temp, download);
  long got = harness_read_file(path, stored.data(), stored.size());
  if (!arrived) {
    harness_check(got < 0, "a file stayed after a failed download on a kept connection");
    return;
  }
  harness_check(got >= 0, "a download on a kept connection succeeded without its file");
  const KeptRequest* requests = nullptr;
  size_t count = kept_upstream_requests(&requests);
  harness_check(served > 0 && served <= count, "a download succeeded without a request");
  int answer = requests[served - 1].answer;
  harness_check(answer >= 0, "a download succeeded from no answer of the script");
  const std::vector<char>& bytes = plan.answers[static_cast<size_t>(answer)];
  bool found = false;
  size_t start = body_start(bytes, &found);
  int64_t announced = announced_length(bytes, start);
  size_t length = static_cast<size_t>(got);
  harness_check(found && static_cast<int64_t>(length) == announced && start + length <= bytes.size() &&
                    memcmp(stored.data(), bytes.data() + start, length) == 0,
                "a download on a kept connection is not its own answer's body");
}

void check_kept_requests() {
  const KeptRequest* requests = nullptr;
  size_t count = kept_upstream_requests(&requests);
  for (size_t i = 0; i < count; ++i) {
    harness_check(!requests[i].asked_close, "a kept-alive request asked the server to close");
    harness_check(!requests[i].after_done, "a request came on a connection its last answer ended");
  }
}

int run_kept_alive(const uint8_t* data, size_t size) {
  static KeptPlan plan;
  if (!parse_kept_plan(data, size, &plan)) return 0;
  harness_start("download_fuzz");
  kept_upstream_start();
  harness_begin_input();
  harness_set_input(data, size);
  const char* bytes[kKeptScriptMax];
  size_t sizes[kKeptScriptMax];
  for (size_t i = 0; i < plan.answers.size(); ++i) {
    bytes[i] = plan.answers[i].data();
    sizes[i] = plan.answers[i].size();
  }
  kept_upstream_script(bytes, sizes, plan.answers.size(), plan.close_after, plan.drop_next);
  format_bounded(config.startup_server, sizeof config.startup_server, "http://127.0.0.1:%d",
                 kept_upstream_port());
  config.keepalive = 1;
  config.retries = plan.retry ? 1 : 0;
  retry_second_ms = 0;
  size_t logged = 0;
  for (int download = 0; download < plan.downloads; ++download) {
    char name[8];
    format_bounded(name, sizeof name, "f%d", download);
    int result = httpget("v3", name, 0);
    const KeptRequest* requests = nullptr;
    size_t served = kept_upstream_requests(&requests);
    size_t length = 0;
    std::string text(harness_log_text(&length));
    bool arrived = logged_arrival(text.substr(logged), download);
    logged = text.size();
    harness_check((result == 0) == arrived, "a download's result and its log disagree");
    check_kept_file(plan, download, arrived, served);
  }
  httpget_end_pass();
  kept_upstream_settle();
  check_kept_requests();
  config.retries = 0;
  size_t entries = 0;
  harness_for_each_entry(scratch.temp, count_entry, &entries);
  harness_check(entries <= static_cast<size_t>(plan.downloads), "the downloads wrote more than their files");
  harness_end_input();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && (data[0] & kKeptAlive) != 0) return run_kept_alive(data, size);
  static Plan plan;
  if (!parse_plan(data, size, &plan)) return 0;
  harness_start("download_fuzz");
  upstream_stub_start();
  harness_begin_input();
  harness_set_input(data, size);
  upstream_stub_clear();
  for (const char* target : {"/r", "/v3/r"}) {
    upstream_stub_answer(target, strlen(target), plan.stream.data(), plan.stream.size());
  }
  format_bounded(config.startup_server, sizeof config.startup_server, "http://127.0.0.1:%d",
                 upstream_stub_port());
  form_first_answer(plan);
  const char* name = (plan.flags & kRootName) ? "/eng/em000_32.nup" : "update.ver";
  const char* relative = (plan.flags & kRootName) ? "em000_32.nup" : "update.ver";
  format_bounded(file_path, sizeof file_path, "%s/%s", scratch.temp, relative);
  if (plan.flags & kPartial) plant_partial(plan, name, relative);
  bool keep_open = (plan.flags & kKeepOpen) != 0;
  // Kept open, the answer is all there and the wait may take nothing.
  config.httptimeout = keep_open ? 0 : 1;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) harness_fail("no socket pair");
  Outcome outcome{};
  if (keep_open) {
    if (!send_all(pair[1], first_answer.data(), first_answer.size())) harness_fail("answer did not fit");
    outcome.result = httpget_connected(pair[0], "v3", name, plan.flags & kUnpack ? 1 : 0);
  } else {
    std::thread upstream(play_in_pieces, pair[1], &plan);
    outcome.result = httpget_connected(pair[0], "v3", name, plan.flags & kUnpack ? 1 : 0);
    client_done.release();
    upstream.join();
  }
  close(pair[1]);
  config.httptimeout = 1;
  upstream_stub_settle();

  outcome.downloaded = logged_download(harness_log_text());
  harness_check(outcome.result != 0 || outcome.downloaded, "success without a download");
  check_file(plan, outcome, relative);
  // The next input starts without this one's partial.
  partial_forget(relative);
  if (!(plan.flags & kUnpack)) {
    size_t entries = 0;
    harness_for_each_entry(scratch.temp, count_entry, &entries);
    harness_check(entries <= 1, "the download wrote more than its file");
  }
  size_t in_base = 0;
  harness_for_each_entry(scratch.base, count_entry, &in_base);
  harness_check(in_base == 0, "the download wrote into the mirror");
  harness_end_input();
  return 0;
}
