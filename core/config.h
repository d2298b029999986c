// The settings record, filled from "vestrel.conf" beside the executable
// (or the file that config_use_file names).
//
// Only the main thread writes the record (the start-up reset and
// config_load). A load reads the file into a record of its own and then
// publishes it field by field, so a reader never meets a default that
// holds only until a later line of the file (an allowed subnet of
// everyone, say): other threads read listenport and loglevel, which are
// atomic words, basepath, which they copy whole through config_basepath(),
// and the listen address and the allowed subnet, under the lock of
// core/config_lan.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/rate_table.h"

// Most settings and paths hold 511 characters: a path composed from a
// longer one would not fit, nor would a request line, so a longer value
// refuses the file rather than being cut.
constexpr size_t kSettingCapacity = 512;
// A line of the file holds 4095 characters; a longer one refuses the file.
constexpr size_t kConfigLineMax = 4095;
// The two lists, updates and ignorelist, may take a whole line: a list of
// several hundred channels fits.
constexpr size_t kListCapacity = kConfigLineMax + 1;
// The most channels an updates list can name: one character and a
// separator each, after "updates=".
constexpr size_t kMaxListedChannels = (kConfigLineMax - (sizeof "updates=" - 1) + 1) / 2;
// A configuration file larger than this is refused unread: no sound one
// comes near it, and /dev/zero or a log named by mistake would be read
// for ever.
constexpr long long kConfigFileMax = 1024 * 1024;
// Paths composed from settings hold 510 characters.
constexpr size_t kComposedPathMax = 510;
constexpr size_t kPathCapacity = kComposedPathMax + 1;
// The executable's directory holds at most 493 characters, so that with
// "/vestrel.prom.tmp", the longest name the daemon keeps there (17
// characters), it still makes a composed path.
constexpr size_t kExeDirMax = kComposedPathMax - (sizeof "/vestrel.prom.tmp" - 1);
// Permission bits of the directories the daemon creates in the mirror
// tree, less the umask, when mirrormode is absent.
constexpr uint32_t kDefaultMirrorMode = 0770;
// Downloads of one channel that a pass runs at once, each on its own
// connection: enough to hide a far upstream's round trips, few enough that
// an upstream sees a handful of connections from one address.
constexpr int32_t kDefaultConnections = 4;
constexpr int32_t kMaxConnections = 16;
// A slot's connection serves its next download from the same server: a
// far upstream then costs one round trip per small file, not two.
constexpr int32_t kDefaultKeepalive = 1;
// A download that failed for a passing cause is tried again this many
// times in the same pass; the bound keeps a dead upstream from holding a
// pass for long (ten waits of at most a minute each).
constexpr int32_t kDefaultRetries = 3;
constexpr int32_t kMaxRetries = 10;
// A channel name of the updates list holds 126 characters.
constexpr size_t kChannelNameMax = 126;
constexpr int kUpdateSlots = 24;
// Hour or minute byte of an unused schedule slot.
constexpr uint8_t kEmptySlot = 255;

struct UpdateTime {
  uint8_t hour;
  uint8_t minute;
};

struct Config {
  char basepath[kSettingCapacity];  // written under the basepath lock
  char temppath[kSettingCapacity];
  char user[kSettingCapacity];
  char password[kSettingCapacity];  // never written to the log
  char updates[kListCapacity];
  char update_ver[kSettingCapacity];
  char startup_server[kSettingCapacity];
  char ignorelist[kListCapacity];
  int32_t httptimeout = 30;
  char proxy[kSettingCapacity];
  char user_agent[kSettingCapacity];
  // The PEM bundle whose certificates alone an https:// upstream's chain
  // is verified against; empty: the system's trust store.
  char cafile[kSettingCapacity];
  UpdateTime update_times[kUpdateSlots];
  std::atomic<int32_t> listenport{0};
  // An IPv4 listenaddress in network byte order, all ones for an IPv6
  // one; config_listen_address() (core/config_lan.h) gives either whole.
  std::atomic<uint32_t> listenaddress{0};
  std::atomic<int32_t> loglevel{1};        // 0 or 1
  // Directories of the log and of the metrics and state files; empty
  // means beside the executable. Used at start-up only.
  char logpath[kSettingCapacity];
  char statepath[kSettingCapacity];
  uint32_t mirrormode = kDefaultMirrorMode;  // read by the pass only
  int32_t connections = kDefaultConnections;  // 1 to kMaxConnections
  // The cap on all downloads together; read by the pass only, which
  // hands it to mirror/ratelimit.h as it starts.
  RateTable ratelimit;
  int32_t keepalive = kDefaultKeepalive;      // 0 or 1
  int32_t retries = kDefaultRetries;          // 0 to kMaxRetries
  char exe_dir[kSettingCapacity];
};

extern Config config;

// Copy of argv[0]; config_load derives exe_dir from it.
extern char exe_path[kSettingCapacity];

// 0 when the file was read and every required key found, else 1. An
// optional key the file does not set takes its default, a required one
// keeps its value. A file that lacks a required key has its lines applied
// all the same; a file that is refused changes nothing: one that cannot be
// opened, is no regular file or larger than kConfigFileMax, cannot be read
// to its end, holds a line longer than kConfigLineMax or a value longer
// than its setting, names an update_ver that is no plain file name, or
// puts the state directory inside temppath or basepath.
int config_load();

// Problems the last load reported: unknown keys, values it could not use,
// required keys it did not find, what refused the file. A sound file has
// none.
unsigned config_load_problems();

// Of those, the warnings: what the daemon reports and runs on all the
// same (an unknown key, a value it could not use and ignored, no
// reachable update time, temppath and basepath on two file systems).
// A load that returns 0 reported only warnings.
unsigned config_load_warnings();

// The index is stored beside a channel's files and downloaded into
// temppath under the same name, so update_ver must name one file and
// nothing else: not empty, not "." or "..", no "/" or "\". The load
// and every pass ask this.
bool is_plain_file_name(const char* name);

// Reads the configuration from path instead of "vestrel.conf" beside the
// executable; false, and nothing changed, when the path is too long.
bool config_use_file(const char* path);

// The file that config_load reads, composed into out; false when it cannot
// be named (no directory, or a path too long).
bool config_file_path(char out[kPathCapacity]);

// The directory of the log (logpath) or of the metrics and state files
// (statepath): the setting, or exe_dir when it is empty; nullptr when
// neither is known.
const char* config_log_dir();
const char* config_state_dir();

// The version the program was built as.
const char* vestrel_version();

// Resets the record to its start-up values; the allowed subnet and
// loglevel keep theirs.
void config_reset();

// A rule of one IPv4 network, network byte order. The whole rule, a
// list of networks of either family, is core/config_lan.h's.
struct AllowedSubnet {
  uint32_t net;
  uint32_t mask;
};

// The rule in force as one IPv4 network: {0, 0} while the key is not
// given, {255.255.255.255, 0} when it admits no IPv4 client through a
// first entry (none could be read, or the first is IPv6), else the first
// entry's network and mask. Read whole.
AllowedSubnet config_allowed_subnet();

// Makes a rule of that one network the one in force, at once.
void config_set_allowed_subnet(AllowedSubnet subnet);

// Copies basepath whole, safe on any thread while the main thread reloads.
void config_basepath(char out[kSettingCapacity]);

// 0 when line sets key (its name in any case, blanks, "=", blanks), after
// copying the value, cut to capacity - 1, into field; else 1.
int conf_str(const char* line, char* field, const char* key, size_t capacity);
void clear_update_times();
int proxy_enabled();


// Cuts a path before its last "/" or "\" into dir; false when it holds neither.
bool exe_dir_of(const char* path, char* dir, size_t capacity);
