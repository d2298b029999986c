// minihttp: the LAN server that hands out the mirror tree over HTTP.
//
// One thread, minihttp, admits clients of the allowed subnet; no address
// holds more than a quarter of the sessions at once. Each session reads a
// GET or HEAD request, cleans its path, and answers with the file (the
// original HTTP/1.0 "200 OK" header, or for an HTTP/1.1 request an answer
// with validators and one byte range: see answer.h). An HTTP/1.0 request
// it cannot serve is closed without a word; an HTTP/1.1 one gets 404, 400
// or 405. An HTTP/1.1 connection stays open for the next request, which
// may have come already (pipelined), for the idle time and up to the cap
// on requests below; an idle one makes room for a new client at the
// session bound and its address's share. The minihttp
// thread serves every session itself from one event loop (on Linux, the
// default), or hands each connection to a detached minihttp_session
// thread (VESTREL_LAN_THREADS, always so on Windows).
//
// The pure steps of a session (request end, method, path, cleaning,
// containment, join, credential masking, admission) and the refusal log
// are declared here so that tests and the fuzzer reach them without
// sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/ip_address.h"

#if defined(_WIN32) && !defined(VESTREL_LAN_THREADS)
#define VESTREL_LAN_THREADS 1
#endif

// Request text kept: 510 characters plus the terminator, in 512 bytes.
constexpr size_t kRequestMax = 510;
constexpr size_t kRequestCapacity = 512;
// "GET " and one more character: anything shorter is closed unanswered.
constexpr size_t kRequestMinimum = 5;
// The work buffer holds the joined path, then the header, then each file
// chunk; a joined path takes at most 2047 characters and the terminator.
constexpr size_t kWorkCapacity = 2048;
// A connection that sends or takes nothing for this long is closed.
constexpr int kClientWaitSeconds = 60;
// The whole request, however it trickles in, must arrive within this.
constexpr int kRequestSeconds = 60;
// An HTTP/1.1 connection kept open after an answer waits this long for
// the first byte of its next request. Longer than the minute for which
// the caches and proxies in front keep an idle connection by default, so
// that they, not the server, close it: a request they send on it then
// never meets a close already under way.
constexpr int kKeepAliveSeconds = 75;
// Requests one connection is answered: the last one's answer says
// "Connection: close", so that a client that never ends its requests
// hands its connection back all the same.
constexpr unsigned kRequestsPerConnection = 1000;

// The three waits above in force, in milliseconds. The daemon keeps them;
// the fuzzer and the tests lower them so that a client that stays quiet
// costs a few milliseconds instead of a minute.
struct ClientWaits {
  std::atomic<int> idle_ms{kClientWaitSeconds * 1000};
  std::atomic<int> request_ms{kRequestSeconds * 1000};
  std::atomic<int> keepalive_ms{kKeepAliveSeconds * 1000};
};
extern ClientWaits client_waits;
// Bytes read for one request, carriage returns included. A request with
// CR LF line ends takes at most twice its 510 kept characters; one that
// has not ended within this many bytes is closed unanswered, so a stream
// of carriage returns cannot keep a session busy.
constexpr size_t kRequestRawMax = 4096;

// The listening socket, -1 while there is none. Closed exactly once, by
// the listener when its loop ends, or by main at shutdown where only a
// close ends the listener's wait: see listen_socket_close.
extern std::atomic<int> listen_socket;

// Listener thread body; started once by main, never joined. Returns 0.
void* minihttp(void*);

#ifdef VESTREL_LAN_THREADS
// Connection thread body; arg is the connected socket, which it closes.
// It then waits a few seconds for the listener to hand it another one.
void* minihttp_session(void* arg);
#endif

// One connection on the calling thread, from reading its request to
// closing it, with the same steps, lines and bounds as a session of the
// server. The connection must be non-blocking, as the listener's are.
void serve_connection(int client);

// main at shutdown: new clients are refused from now on and the
// listener's wait ends. On Linux the socket stops listening and the
// listener closes it as it ends, so that its number is not given to
// another file while the listener may still use it; on Windows, where
// only a close ends a wait in accept(), main closes it. Then waits a few
// seconds at most for the listener to end, so that its last lines, the
// refusal counts among them, come before the daemon's ended banner.
void listen_socket_close();

// Called after each configuration dump: while the listener does not
// listen (its bind failed, or it has ended), says so at level 0, so that a
// daemon that mirrors without serving shows it at every pass.
void minihttp_report_if_down();

// The request as it is read, one byte at a time.
struct RequestReader {
  char text[kRequestCapacity];
  size_t length;    // characters kept so far; carriage returns are dropped
  size_t received;  // bytes taken so far, carriage returns included
  bool cut;         // ended by the 510-character bound, not by a blank line
};

enum class RequestState {
  kReading,   // wants another byte
  kComplete,  // text holds the request, terminated
  kTooShort,  // blank line after fewer than 5 characters: close unanswered
  kOverlong,  // kRequestRawMax bytes and no end: close unanswered
};

void request_begin(RequestReader* request);
RequestState request_take(RequestReader* request, char byte);

// The request text holds a NUL byte, which would hide the rest of it.
bool request_has_nul(const RequestReader* request);

// "GET " with each letter in either case.
bool request_is_get(const char* text);

// What a request asks, read from its kept text: the method, whether its
// request line says HTTP/1.1, and the header lines the answer depends on.
// Only an HTTP/1.1 request gets answers other than today's: a request
// that says HTTP/1.0, or no version, is answered as it always was,
// whatever else it sends.
enum class Method : unsigned char { kOther, kGet, kHead };
// A header's value inside the request text, blanks around it taken off;
// at is nullptr when the request has no such header.
struct HeaderValue {
  const char* at;
  size_t length;
};

// The next item of the comma-separated list in *rest, blanks around it
// left out, *rest moved past it; false once no item is left.
bool next_list_item(HeaderValue* rest, HeaderValue* item);
struct RequestHead {
  Method method;
  bool http11;
  bool close;  // HTTP/1.1 and "Connection: close": no next request
  bool body;   // a body is announced, which is never read: no next request
  HeaderValue range;
  HeaderValue if_range;
  HeaderValue if_none_match;
  HeaderValue if_modified_since;
};
RequestHead request_head(const char* text);

// The request line says HTTP/1.1, read from the text kept so far.
bool request_says_http11(const char* text);

// "GET " or "HEAD ", each letter in either case; kOther for anything else.
Method request_method(const char* text);

// A Range header read once: one range of bytes, or none. A header that
// cannot be read, names another unit or several ranges is kNone, so that
// the whole file is sent.
enum class RangeForm : unsigned char { kNone, kFromTo, kFrom, kSuffix };
struct ByteRange {
  RangeForm form;
  uint64_t first;  // kSuffix: how many bytes from the end
  uint64_t last;   // kFromTo only
};
ByteRange parse_byte_range(HeaderValue value);

// The range checked once against the file's length.
enum class RangeFit : unsigned char { kWhole, kPart, kUnsatisfiable };
// kPart: the bytes [*first, *first + *count). An end past the file is cut
// to its last byte, and a suffix longer than the file is the whole file as
// a part; a start at or past the end, "-0", and any range of an empty file
// cannot be satisfied.
RangeFit fit_byte_range(const ByteRange& range, uint64_t length, uint64_t* first, uint64_t* count);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", the form every client
// sends; the obsolete RFC 850 and asctime() forms too) as seconds since
// 1970 in UTC: false when it cannot be read.
bool read_http_date(HeaderValue value, int64_t* seconds);

// The characters after "GET " (or "HEAD ") up to the first space, line feed or the
// end, cut to capacity - 1. Percent escapes and a query stay as they are:
// the name as sent is looked up first (see decode_request_path).
void request_path(const char* text, char* path, size_t capacity);

// The path with its percent escapes (%XX, hex digits in either case)
// decoded, into out, whose capacity exceeds the path's length: false when
// the path holds no escape, or an escape that is not two hex digits, or
// one that decodes to "/", "\" or NUL, or that makes a component of two
// dots. Such a name is not looked up: what an escape hides is never taken
// as a separator or a step up, and "%2e%2e" stays a name of its own.
bool decode_request_path(const char* path, char* out, size_t capacity);

// Removes "//" to one "/", then "/../" to "/", then "/./" to "/", each
// until it no longer occurs: a/../b names a/b.
void clean_request_path(char* path);

// The cleaned path has a segment of exactly two dots, "\" read as "/".
bool path_leaves_base(const char* cleaned);

// basepath, "/" and the cleaned path, normalised, into out. False when the
// whole path does not fit: a cut would name another file.
bool join_request_path(char* out, size_t capacity, const char* basepath, const char* cleaned);

// Copies the request for the log with the values of the Authorization
// and Proxy-Authorization headers (and their folded lines) masked.
void mask_credentials(const char* text, char* out, size_t capacity);

// What a client sent takes at most this many characters of a log line,
// counted once escaped, so that one request costs about 1 KiB of log at
// loglevel=1 and 250 bytes at loglevel=0 whatever it holds; a longer text
// is cut there and ends in kCutMark.
constexpr size_t kClientTextLogMax = 120;
constexpr char kCutMark[] = "[...]";
// Characters at the start of a text that are the operator's, not the
// client's, and are not counted: a base path of 511 and its slash.
constexpr size_t kBaseShownMax = 512;
constexpr size_t kClientTextLogCapacity = kBaseShownMax + kClientTextLogMax + sizeof kCutMark;

// Text from a client as a log line shows it: credentials in URLs masked,
// escaped as the log escapes it, then cut to kClientTextLogMax characters
// after its first kept ones (at most kBaseShownMax), marked when cut.
// capacity is at least kClientTextLogCapacity.
void client_text_for_log(const char* text, size_t kept, char* out, size_t capacity);

// Copies text for the log with the user and password of every URL masked:
// "http://user:pass@host/" shows as "http://***@host/". Also finds them
// after cleaning has made "http://" into "http:/". Cut to capacity - 1.
void mask_url_credentials(const char* text, char* out, size_t capacity);

// Refused clients in the log, kept by the listener thread: the first
// refusal from an address writes "minihttp(): %s dropped."; later ones are
// counted and written as one summary line per address and minute, that
// minute after the first of them at the latest (the listener checks at
// every turn, clients or none), and every count left at the listener's
// end. An address quiet for a minute is forgotten. Addresses beyond the
// 256 remembered share one summary line a minute, without a line of their
// own.
// IPv6 addresses are told apart whole, as they are shown.
void note_refusal(const IpAddress& address, long long now_ms);
// The same for a connection closed because its address held its share of
// the sessions already (for IPv6, its /64 did).
void note_over_share(const IpAddress& address, unsigned long share, long long now_ms);
// An IPv4 address in network byte order.
inline void note_refusal(uint32_t address, long long now_ms) {
  note_refusal(ip_address_v4(address), now_ms);
}
// Writes the summaries whose minute is over; cheap when none is due.
void flush_refusals(long long now_ms);
// Writes every count not yet written, whatever its minute: the listener
// as it ends, and main at shutdown, so that the log accounts for every
// refusal before the daemon's ended banner.
void flush_all_refusals();
