// One LAN session over a socket pair, the input as the client's bytes.
//
// Input: the first byte says how the client ends (bits 0-1: half-close
// and read, stay open and read, or close at once without reading), whether
// the log takes traces (bit 2), and how basepath is written (bits 3-4); the rest is what the client
// sends, cut into chunks at every "\xff\xfe". The client thread sends a
// chunk and waits until the session has taken it (or gone) before the
// next, so each chunk meets the reader on its own.
//
// The session runs on this thread through serve_connection. The scratch
// mirror, made anew for each input, holds plain files (one named with a
// blank, one literally "%2e%2e", for the paths sent percent-encoded), a
// directory, links
// inside and out of the tree (to a file and a directory with a secret
// marker in the temporary tree, to the log), a FIFO, a link to /dev/zero
// and a magic link. After each input, besides the harness's checks: the
// answer is nothing, or answers one after the other (several on a
// kept-alive connection: pipelined requests, ranges, validators, the
// refusals HTTP/1.1 gets), each the fixed header and exactly the bytes of
// one plain file of the mirror or of a part of it, an HTTP/1.0 answer
// last; the marker never comes out;
// ClientIsDownloading is 0; the log shows no Authorization value that the
// client sent.
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <pthread.h>
#include <linux/sockios.h>

#include "core/config.h"
#include "core/log.h"
#include "core/process_state.h"
#include "core/text.h"
#include "fuzz/support/harness.h"
#include "lanserver/minihttp.h"

namespace {

// Waits that the session may spend on a quiet client: long enough for the
// client thread to send its next chunk, short enough to keep a client
// that stays quiet cheap.
constexpr int kSessionWaitMs = 25;
// No session may take longer than this, whatever the client does.
constexpr int kSessionBoundMs = 10 * 1000;
// The chunk separator in the input.
constexpr char kCut[] = "\xff\xfe";
constexpr size_t kCutLength = sizeof kCut - 1;
// Enough for the raw request bound and a tail for the drain after it.
constexpr size_t kMaxInput = 3 * kRequestRawMax;
// The largest file of the mirror, and room for a few answers of it on a
// kept-alive connection; what comes beyond is taken unchecked.
constexpr size_t kBigFileSize = 300 * 1024;
constexpr size_t kAnswerCapacity = 4 * kBigFileSize + 16 * 1024;
constexpr char kSecret[] = "SECRET-MARKER-d41d8c";

enum class Ending { kHalfClose, kStay, kClose };

struct MirrorFile {
  const char* name;
  size_t size;
  char* bytes;
};

MirrorFile files[] = {
    {"a.bin", 11, nullptr},       {"sub/b.bin", 3000, nullptr}, {"empty.bin", 0, nullptr},
    {"big.bin", kBigFileSize, nullptr}, {"q?x=1", 40, nullptr},     {"%2e%2e", 7, nullptr},
    {"dir/c.bin", 2049, nullptr}, {"sp ace.bin", 13, nullptr},
};

// basepath as the operator may write it.
char base_forms[3][kPathCapacity];

// What one input asks of the client thread, and what it got back.
// The bytes the client sends, the cuts left out: what the session reads,
// so what the log may echo back.
uint8_t sent[kMaxInput];
size_t sent_length = 0;

// The chunk that starts at *at, before end; *at moves past it and its cut.
const uint8_t* next_chunk(const uint8_t** at, const uint8_t* end, size_t* length) {
  const uint8_t* chunk = *at;
  const uint8_t* cut = static_cast<const uint8_t*>(
      memmem(chunk, static_cast<size_t>(end - chunk), kCut, kCutLength));
  const uint8_t* chunk_end = cut != nullptr ? cut : end;
  *length = static_cast<size_t>(chunk_end - chunk);
  *at = cut != nullptr ? cut + kCutLength : end;
  return chunk;
}

void join_chunks(const uint8_t* data, size_t size) {
  sent_length = 0;
  const uint8_t* end = data + size;
  for (const uint8_t* at = data; at < end;) {
    size_t length = 0;
    const uint8_t* chunk = next_chunk(&at, end, &length);
    memcpy(sent + sent_length, chunk, length);
    sent_length += length;
  }
}

struct Client {
  sem_t start;
  sem_t done;
  int fd = -1;
  const uint8_t* data = nullptr;
  size_t size = 0;
  Ending ending = Ending::kHalfClose;
  char answer[kAnswerCapacity];
  size_t answer_length = 0;
  bool answer_overflow = false;
} client;

// --- the client thread --------------------------------------------------------

// Takes what the session has sent so far; false once it has closed.
bool take_answer() {
  for (;;) {
    char* to = client.answer + client.answer_length;
    size_t room = sizeof client.answer - client.answer_length;
    char spill[4096];
    if (room == 0) {
      to = spill;
      room = sizeof spill;
    }
    ssize_t got = recv(client.fd, to, room, MSG_DONTWAIT);
    if (got > 0) {
      if (to == spill) {
        client.answer_overflow = true;
      } else {
        client.answer_length += static_cast<size_t>(got);
      }
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    return false;
  }
}

void wait_client(short events) {
  pollfd p{client.fd, events, 0};
  poll(&p, 1, 100);
}

// Sends one chunk whole, reading the answer meanwhile; false when the
// session has gone.
bool send_chunk(const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t sent = send(client.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!take_answer()) return false;
      wait_client(POLLIN | POLLOUT);
    } else {
      return false;
    }
  }
  return true;
}

// Until the session has taken every byte sent (the socket's send queue is
// empty) or closed.
bool wait_taken() {
  for (int spins = 0;; ++spins) {
    if (!take_answer()) return false;
    int queued = 0;
    if (ioctl(client.fd, SIOCOUTQ, &queued) != 0 || queued == 0) return true;
    if (spins < 64) {
      sched_yield();
    } else {
      usleep(50);
    }
  }
}

void read_to_end() {
  while (take_answer()) wait_client(POLLIN);
}

void run_client() {
  client.answer_length = 0;
  client.answer_overflow = false;
  const uint8_t* end = client.data + client.size;
  bool going = true;
  for (const uint8_t* at = client.data; going && at < end;) {
    size_t length = 0;
    const uint8_t* chunk = next_chunk(&at, end, &length);
    going = send_chunk(chunk, length) && wait_taken();
  }
  switch (client.ending) {
    case Ending::kHalfClose:
      shutdown(client.fd, SHUT_WR);
      read_to_end();
      break;
    case Ending::kStay:
      read_to_end();
      break;
    case Ending::kClose:
      break;
  }
  close(client.fd);
}

void* client_thread(void*) {
  // libFuzzer's time-out alarm goes to the session's thread instead.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    while (sem_wait(&client.start) != 0) {
    }
    run_client();
    sem_post(&client.done);
  }
  return nullptr;
}

// --- the scratch tree ---------------------------------------------------------

void fill_pattern(char* bytes, size_t size, const char* name) {
  size_t n = strlen(name);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(name[i % n] + i / n % 7);
}

void put(const char* dir, const char* relative, const char* bytes, size_t size) {
  char path[kPathCapacity];
  format_bounded(path, sizeof path, "%s/%s", dir, relative);
  harness_check(harness_write_file(path, bytes, size), "cannot write the scratch mirror");
}

void link_at(const char* target, const char* relative) {
  char path[kPathCapacity];
  format_bounded(path, sizeof path, "%s/%s", scratch.base, relative);
  harness_check(symlink(target, path) == 0, "cannot link in the scratch mirror");
}

void make_dir_at(const char* dir, const char* relative) {
  char path[kPathCapacity];
  format_bounded(path, sizeof path, "%s/%s", dir, relative);
  harness_check(mkdir(path, 0700) == 0, "cannot make a scratch directory");
}

// The temporary tree is outside the mirror and free in this target: the
// secret lies there.
void make_mirror() {
  for (const char* dir : {"sub", "dir", "dir/empty"}) make_dir_at(scratch.base, dir);
  for (const MirrorFile& file : files) put(scratch.base, file.name, file.bytes, file.size);
  make_dir_at(scratch.temp, "secrets");
  put(scratch.temp, "secrets/secret.txt", kSecret, sizeof kSecret - 1);
  put(scratch.temp, "a.bin", kSecret, sizeof kSecret - 1);
  char target[kPathCapacity];
  format_bounded(target, sizeof target, "%s/secrets/secret.txt", scratch.temp);
  link_at(target, "out_abs");
  link_at("../temp/secrets/secret.txt", "out_rel");
  link_at("../temp/secrets", "out_dir");
  link_at("../temp", "out_temp");
  link_at("../exe/vestrel.log", "out_log");
  link_at("sub/b.bin", "rel");
  link_at("sub", "reldir");
  link_at("../base/a.bin", "up_and_in");
  link_at("/dev/zero", "zero");
  link_at("/proc/self/root", "magic");
  link_at("loop", "loop");
  char fifo[kPathCapacity];
  format_bounded(fifo, sizeof fifo, "%s/fifo", scratch.base);
  harness_check(mkfifo(fifo, 0600) == 0, "cannot make the FIFO");
}

void start() {
  signal(SIGPIPE, SIG_IGN);
  harness_start("lan_session");
  for (MirrorFile& file : files) {
    file.bytes = static_cast<char*>(malloc(file.size + 1));
    fill_pattern(file.bytes, file.size, file.name);
  }
  format_bounded(base_forms[0], sizeof base_forms[0], "%s", scratch.base);
  format_bounded(base_forms[1], sizeof base_forms[1], "%s/", scratch.base);
  format_bounded(base_forms[2], sizeof base_forms[2], "%s/../base", scratch.base);
  client_waits.idle_ms.store(kSessionWaitMs);
  client_waits.request_ms.store(kSessionWaitMs);
  client_waits.keepalive_ms.store(kSessionWaitMs);
  sem_init(&client.start, 0, 0);
  sem_init(&client.done, 0, 0);
  pthread_t thread;
  harness_check(pthread_create(&thread, nullptr, client_thread, nullptr) == 0, "no client thread");
  pthread_detach(thread);
}

// --- the checks ---------------------------------------------------------------

// An answer that never has a body: 304, and 416.
bool answers_nothing_more(const char* answer) {
  static constexpr char kNoBody[][40] = {"HTTP/1.1 304 Not Modified\r\n",
                                         "HTTP/1.1 416 Range Not Satisfiable\r\n"};
  for (const char* status : kNoBody) {
    if (strncmp(answer, status, strlen(status)) == 0) return true;
  }
  return false;
}

// The value of a header line of an answer's head, or nullptr.
const char* answer_header(const char* head, size_t head_length, const char* name) {
  char line[64];
  format_bounded(line, sizeof line, "\r\n%s: ", name);
  const void* at = memmem(head, head_length, line, strlen(line));
  return at == nullptr ? nullptr : static_cast<const char*>(at) + strlen(line);
}

// A refusal: its status line, and that line again as its text, or no
// text for HEAD. got bytes of the text are there. Bytes of it, or 0 when
// it is none.
size_t refusal_length(const char* answer, size_t head, unsigned long long count, size_t got,
                      bool cut_short) {
  static constexpr char kRefusals[][32] = {"404 Not Found", "400 Bad Request",
                                           "405 Method Not Allowed"};
  for (const char* line : kRefusals) {
    size_t n = strlen(line);
    if (strncmp(answer + 9, line, n) != 0 || count != n + 1) continue;
    const char* text = answer + head;
    bool text_fits = memcmp(text, line, got < n ? got : n) == 0 &&
                     (got <= n || text[n] == '\n');
    if (got == 0 || (text_fits && (got == count || cut_short))) return head + got;
    return 0;
  }
  return 0;
}

// One HTTP/1.1 answer at the start of answer: 200 with one whole mirror
// file, 206 with the part of one that its Content-Range names, 304 or 416
// with nothing, a refusal with its text; a HEAD's answer has the header
// alone, and is followed by the next answer or nothing. Its length, or 0
// when it is none of these.
size_t http11_answer_length(const char* answer, size_t length, bool cut_short) {
  const void* blank = memmem(answer, length, "\r\n\r\n", 4);
  if (blank == nullptr) return cut_short ? length : 0;
  size_t head = static_cast<size_t>(static_cast<const char*>(blank) - answer) + 4;
  const char* body = answer + head;
  const char* announced = answer_header(answer, head, "Content-Length");
  unsigned long long count = announced == nullptr ? 0 : strtoull(announced, nullptr, 10);
  size_t got = length - head < count ? length - head : static_cast<size_t>(count);
  // The header alone: HEAD's answer, with the next one or nothing after it.
  bool header_only = length == head || (length - head >= 7 && memcmp(body, "HTTP/1.", 7) == 0);
  if (header_only) got = 0;
  if (got < count && !header_only && !cut_short) return 0;
  if (answers_nothing_more(answer)) return count == 0 && got == 0 ? head : 0;
  size_t refused = refusal_length(answer, head, count, got, cut_short);
  if (refused != 0) return refused;
  unsigned long long first = 0, last = 0, total = 0;
  if (strncmp(answer, "HTTP/1.1 206 Partial Content\r\n", 30) == 0) {
    const char* range = answer_header(answer, head, "Content-Range");
    if (range == nullptr || sscanf(range, "bytes %llu-%llu/%llu", &first, &last, &total) != 3 ||
        last < first || count != last - first + 1 || last >= total)
      return 0;
  } else if (strncmp(answer, "HTTP/1.1 200 OK\r\n", 17) == 0) {
    total = count;
  } else {
    return 0;
  }
  for (const MirrorFile& file : files) {
    if (file.size == total && memcmp(body, file.bytes + first, got) == 0) return head + got;
  }
  return 0;
}

// The answer is nothing, or the header and one plain file of the mirror
// (or its header alone, for HEAD); a client that closed early has read
// only the start of one.
bool http10_answer_fits(const char* answer, size_t length, bool cut_short) {
  for (const MirrorFile& file : files) {
    char header[256];
    format_bounded(header, sizeof header,
                   "HTTP/1.0 200 OK\r\nServer: vestrel\r\nContent-Length: %lu\r\n"
                   "Connection: close\r\nContent-Type: application/octet-stream\r\n\r\n",
                   static_cast<unsigned long>(file.size));
    size_t h = strlen(header);
    size_t whole = h + file.size;
    if (length == h && memcmp(answer, header, h) == 0) return true;  // HEAD
    if (length > whole || (length < whole && !cut_short)) continue;
    size_t in_header = length < h ? length : h;
    if (memcmp(answer, header, in_header) == 0 &&
        memcmp(answer + in_header, file.bytes, length - in_header) == 0) {
      return true;
    }
  }
  return false;
}

// What the session sent is nothing, or answers one after the other: a
// kept-alive connection gives several HTTP/1.1 answers, and an HTTP/1.0
// answer is the last.
void check_answer() {
  const char* answer = client.answer;
  size_t length = client.answer_length;
  if (memmem(answer, length, kSecret, sizeof kSecret - 1) != nullptr) harness_fail("secret served");
  // Answers past the capacity go unseen: the last one seen is cut short.
  bool cut_short = client.ending == Ending::kClose || client.answer_overflow;
  while (length >= 9 && memcmp(answer, "HTTP/1.1 ", 9) == 0) {
    size_t used = http11_answer_length(answer, length, cut_short);
    if (used == 0) {
      harness_fail("HTTP/1.1 answer of %zu bytes fits no mirror file: %.*s", length,
                   static_cast<int>(length < 300 ? length : 300), answer);
    }
    answer += used;
    length -= used;
  }
  if (length == 0 || http10_answer_fits(answer, length, cut_short)) return;
  harness_fail("answer of %zu bytes is not a whole mirror file: %.*s", length,
               static_cast<int>(length < 200 ? length : 200), answer);
}

// A credential as a client sends it: Base64 characters only, so that no
// mask the log writes can spell it by chance.
constexpr size_t kCredentialMinimum = 8;
constexpr char kBase64Characters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
// What a session writes to the log of its own accord.
constexpr char kSessionTexts[] =
    "minihttp_session(): started. minihttp(): requset: minihttp(): requested. assumed. "
    "not found. minihttp(): read() == 0. minihttp(): read() failed. minihttp(): send() failed "
    "(Connection reset by peer) (Broken pipe) (Connection timed out) minihttp_session(): ended.";

size_t token_end(const char* line, size_t start, size_t left) {
  size_t end = start;
  while (end < left && line[end] != '\r' && line[end] != '\n' && line[end] != ' ') ++end;
  return end;
}

// The credential of an Authorization or Proxy-Authorization line: the
// token after "Basic " (or any other scheme), else the first one.
bool credential_of(const char* line, size_t left, size_t* start, size_t* end) {
  size_t name = 0;
  for (const char* header : {"Authorization:", "Proxy-Authorization:"}) {
    size_t n = strlen(header);
    if (left >= n && strncasecmp(line, header, n) == 0) name = n;
  }
  if (name == 0) return false;
  *start = name;
  while (*start < left && line[*start] == ' ') ++*start;
  *end = token_end(line, *start, left);
  if (*end < left && line[*end] == ' ') {
    size_t next = *end;
    while (next < left && line[next] == ' ') ++next;
    if (token_end(line, next, left) > next) {
      *start = next;
      *end = token_end(line, next, left);
    }
  }
  return true;
}

// Calls take(start, end) with the credential of every line of data.
template <typename Take>
void for_each_credential(const uint8_t* data, size_t size, Take take) {
  for (size_t at = 0; at < size; ++at) {
    if (at > 0 && data[at - 1] != '\n') continue;
    size_t start = 0;
    size_t end = 0;
    if (credential_of(reinterpret_cast<const char*>(data + at), size - at, &start, &end)) {
      take(at + start, at + end);
    }
  }
}

// The client's bytes as the log may show them without leaking: every
// credential blotted out, control bytes escaped as the log escapes them.
// An escape spells letters ("\nAuthorization" holds "nAuthorization"), so
// the raw bytes alone cannot say what the log may show.
std::string shown_without_credentials(const uint8_t* data, size_t size) {
  std::string blotted(reinterpret_cast<const char*>(data), size);
  for_each_credential(data, size, [&](size_t start, size_t end) {
    blotted.replace(start, end - start, end - start, '*');
  });
  return harness_as_logged(blotted.data(), blotted.size());
}

// Every Authorization value the client sent stays out of the log, unless
// the log may show it for another reason: the client sent it elsewhere
// too, or the log's own words or escapes spell it. The session reads a
// request with its CR bytes dropped, so the values and the rest are taken
// from the bytes as it reads them: "c2Vj\rcmV0" on a line that is no
// credential is logged as "c2VjcmV0".
void check_credentials(const char* log, const uint8_t* sent_bytes, size_t sent_size) {
  std::string read = harness_without_cr(sent_bytes, sent_size);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(read.data());
  size_t size = read.size();
  std::string shown = shown_without_credentials(data, size);
  for_each_credential(data, size, [&](size_t start, size_t end) {
    size_t n = end - start;
    char value[kRequestCapacity];
    if (n < kCredentialMinimum || n >= sizeof value) return;
    memcpy(value, data + start, n);
    value[n] = '\0';
    if (strspn(value, kBase64Characters) != n) return;
    if (shown.find(value) != std::string::npos || strstr(scratch.base, value) != nullptr ||
        strstr(kSessionTexts, value) != nullptr) {
      return;
    }
    if (strstr(log, value) != nullptr) harness_fail("the Authorization value %s reached the log", value);
  });
}

}  // namespace

// Each input opens a dozen directories (making, emptying and checking the
// scratch trees), and each directory stream takes 32 KiB: under the
// default 256 MiB quarantine every one of them lands on fresh pages, which
// cost three times the session itself. Options given in ASAN_OPTIONS win.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  uint8_t flags = data[0];
  static constexpr Ending kEndings[] = {Ending::kHalfClose, Ending::kStay, Ending::kClose,
                                        Ending::kHalfClose};
  client.ending = kEndings[flags & 3];
  config.loglevel.store((flags & 0x04) != 0 ? 1 : 0);
  copy_cut(config.basepath, sizeof config.basepath, base_forms[((flags >> 3) & 3) % 3]);
  client.data = data + 1;
  client.size = size - 1;

  join_chunks(client.data, client.size);

  harness_begin_input();
  harness_set_input(sent, sent_length);
  make_mirror();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) harness_fail("no socket pair");
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  client.fd = pair[1];
  sem_post(&client.start);
  serve_connection(pair[0]);
  timespec bound{};
  clock_gettime(CLOCK_REALTIME, &bound);
  bound.tv_sec += kSessionBoundMs / 1000;
  // libFuzzer's time-out alarm interrupts the wait now and then.
  while (sem_timedwait(&client.done, &bound) != 0) {
    if (errno != EINTR) harness_fail("the session left its client waiting");
  }

  check_answer();
  if (ClientIsDownloading.load() != 0) harness_fail("ClientIsDownloading is not 0 after the session");
  check_credentials(harness_log_text(), sent, sent_length);
  harness_end_input();
  return 0;
}
