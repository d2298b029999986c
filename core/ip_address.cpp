#include "core/ip_address.h"

#include <cstring>

#include "core/text.h"

namespace {

constexpr size_t kV4Bytes = 4;
constexpr size_t kV6Bytes = 16;
constexpr unsigned kV4Bits = 32;
constexpr unsigned kV6Bits = 128;
// An IPv6 host's network: the share of the sessions is counted per /64.
constexpr size_t kShareNetworkBytes = 8;
// ::ffff:a.b.c.d, an IPv4 client of a dual-stack socket.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
// One entry's text: an IPv6 address in brackets, "/" and a mask.
constexpr size_t kEntryCapacity = 128;

size_t byte_count(int family) { return family == AF_INET6 ? kV6Bytes : kV4Bytes; }

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// Takes "[" and "]" off an IPv6 address written beside a port.
bool parse_v6(const char* text, uint8_t out[16]) {
  char bare[kEntryCapacity];
  size_t n = strlen(text);
  if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
    if (n - 2 >= sizeof bare) return false;
    memcpy(bare, text + 1, n - 2);
    bare[n - 2] = '\0';
    text = bare;
  }
  return inet_pton(AF_INET6, text, out) == 1;
}

bool all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// A prefix length: decimal digits, at most bits. A mask written as one
// number ("24") is always a prefix length, never inet_aton's 0.0.0.24.
bool parse_prefix(const char* text, unsigned bits, unsigned* out) {
  unsigned value = 0;
  for (; *text != '\0'; ++text) {
    value = value * 10 + static_cast<unsigned>(*text - '0');
    if (value > bits) return false;
  }
  *out = value;
  return true;
}

void mask_of_prefix(unsigned prefix, uint8_t mask[16]) {
  memset(mask, 0, 16);
  for (unsigned i = 0; i < prefix; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
}

// The number of leading one bits when the mask is a prefix; -1 otherwise.
int prefix_of_mask(const uint8_t* mask, size_t bytes) {
  int ones = 0;
  size_t i = 0;
  for (; i < bytes && mask[i] == 0xFF; ++i) ones += 8;
  if (i == bytes) return ones;
  uint8_t partial = mask[i];
  while ((partial & 0x80) != 0) {
    ++ones;
    partial = static_cast<uint8_t>(partial << 1);
  }
  if (partial != 0) return -1;
  for (++i; i < bytes; ++i) {
    if (mask[i] != 0) return -1;
  }
  return ones;
}

// One entry, blanks taken off: address, network/mask or network/prefix.
bool parse_entry(const char* text, SubnetEntry* out) {
  char net_text[kEntryCapacity];
  const char* slash = strchr(text, '/');
  size_t net_length = slash != nullptr ? static_cast<size_t>(slash - text) : strlen(text);
  if (net_length >= sizeof net_text) return false;
  memcpy(net_text, text, net_length);
  net_text[net_length] = '\0';
  if (!ip_address_parse(net_text, &out->net)) return false;
  unsigned bits = out->net.family == AF_INET6 ? kV6Bits : kV4Bits;
  unsigned prefix = bits;
  if (slash == nullptr || all_digits(slash + 1)) {
    if (slash != nullptr && !parse_prefix(slash + 1, bits, &prefix)) return false;
    mask_of_prefix(prefix, out->mask);
    return true;
  }
  // Only IPv4 takes a mask written as an address, as it always did.
  in_addr mask{};
  if (out->net.family != AF_INET || inet_aton(slash + 1, &mask) == 0) return false;
  memset(out->mask, 0, sizeof out->mask);
  memcpy(out->mask, &mask.s_addr, kV4Bytes);
  return true;
}

// The entry at *at up to the next "," or ";", blanks around it taken off;
// *at moves past its separator. False when the list has ended.
bool next_entry(const char* value, size_t* at, char* entry, size_t capacity, bool* cut) {
  if (*at > 0 && value[*at - 1] == '\0') return false;
  const char* start = value + *at;
  const char* end = start + strcspn(start, ",;");
  *at = static_cast<size_t>(end - value) + 1;
  while (start < end && is_blank_char(*start)) ++start;
  while (end > start && is_blank_char(end[-1])) --end;
  size_t n = static_cast<size_t>(end - start);
  *cut = n >= capacity;
  if (*cut) n = capacity - 1;
  memcpy(entry, start, n);
  entry[n] = '\0';
  return true;
}

}  // namespace

IpAddress ip_address_v4(uint32_t a) {
  IpAddress out{};
  out.family = AF_INET;
  memcpy(out.bytes, &a, kV4Bytes);
  return out;
}

uint32_t ip_address_word(const IpAddress& a) {
  uint32_t word;
  memcpy(&word, a.bytes, kV4Bytes);
  return word;
}

bool ip_address_parse(const char* text, IpAddress* out) {
  *out = IpAddress{};
  in_addr v4{};
  if (strchr(text, ':') == nullptr) {
    if (inet_aton(text, &v4) == 0) return false;
    *out = ip_address_v4(v4.s_addr);
    return true;
  }
  out->family = AF_INET6;
  return parse_v6(text, out->bytes);
}

void ip_address_text(const IpAddress& a, char out[kIpTextCapacity]) {
  if (inet_ntop(a.family, a.bytes, out, kIpTextCapacity) == nullptr) out[0] = '\0';
}

void ip_address_shown(const IpAddress& a, char out[kIpBracketedCapacity]) {
  char text[kIpTextCapacity];
  ip_address_text(a, text);
  format_bounded(out, kIpBracketedCapacity, a.family == AF_INET6 ? "[%s]" : "%s", text);
}

bool ip_address_equal(const IpAddress& a, const IpAddress& b) {
  return a.family == b.family && memcmp(a.bytes, b.bytes, byte_count(a.family)) == 0;
}

bool ip_address_is_loopback(const IpAddress& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static const uint8_t kLoopback6[kV6Bytes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(a.bytes, kLoopback6, kV6Bytes) == 0;
}

IpAddress ip_address_of_peer(const sockaddr_storage& peer) {
  IpAddress out{};
  if (peer.ss_family == AF_INET6) {
    const sockaddr_in6& six = reinterpret_cast<const sockaddr_in6&>(peer);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&six.sin6_addr);
    if (memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      out.family = AF_INET;
      memcpy(out.bytes, bytes + sizeof kMappedPrefix, kV4Bytes);
      return out;
    }
    out.family = AF_INET6;
    memcpy(out.bytes, bytes, kV6Bytes);
    return out;
  }
  const sockaddr_in& four = reinterpret_cast<const sockaddr_in&>(peer);
  return ip_address_v4(four.sin_addr.s_addr);
}

void ip_address_socket(const IpAddress& a, uint16_t port, sockaddr_storage* out,
                       socklen_t* length) {
  memset(out, 0, sizeof *out);
  if (a.family == AF_INET6) {
    sockaddr_in6* six = reinterpret_cast<sockaddr_in6*>(out);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    memcpy(&six->sin6_addr, a.bytes, kV6Bytes);
    *length = sizeof *six;
    return;
  }
  sockaddr_in* four = reinterpret_cast<sockaddr_in*>(out);
  four->sin_family = AF_INET;
  four->sin_port = htons(port);
  memcpy(&four->sin_addr, a.bytes, kV4Bytes);
  *length = sizeof *four;
}

ShareKey share_key_of(const IpAddress& a) {
  ShareKey key{a.family, 0};
  size_t n = a.family == AF_INET6 ? kShareNetworkBytes : kV4Bytes;
  for (size_t i = 0; i < n; ++i) key.bits = key.bits << 8 | a.bytes[i];
  return key;
}

bool share_key_equal(const ShareKey& a, const ShareKey& b) {
  return a.family == b.family && a.bits == b.bits;
}

bool subnet_rule_parse(const char* value, SubnetRule* out, EntryReport report, void* context) {
  *out = SubnetRule{};
  out->single = strpbrk(value, ",;") == nullptr;
  bool all_read = true;
  size_t at = 0;
  char entry[kEntryCapacity];
  bool cut = false;
  size_t seen = 0;
  while (next_entry(value, &at, entry, sizeof entry, &cut)) {
    // An empty entry between two separators, or after the last, is none.
    if (entry[0] == '\0' && !out->single) continue;
    ++seen;
    SubnetEntry read{};
    EntryReading how = EntryReading::kRead;
    // inet_aton stops at a blank and takes the rest for a comment:
    // "192.168.1.0 255.255.255.0" must not read as one address.
    if (cut || strpbrk(entry, " \t") != nullptr || !parse_entry(entry, &read)) {
      how = EntryReading::kUnreadable;
    } else if (seen > kSubnetEntriesMax) {
      how = EntryReading::kPastBound;
    }
    if (how == EntryReading::kRead) {
      out->entries[out->count++] = read;
      continue;
    }
    all_read = false;
    if (report != nullptr) report(entry, how, context);
  }
  // Separators alone: no entry, and nobody admitted.
  if (seen == 0) {
    if (report != nullptr) report(value, EntryReading::kUnreadable, context);
    return false;
  }
  return all_read;
}

bool subnet_entry_contiguous(const SubnetEntry& e) {
  return prefix_of_mask(e.mask, byte_count(e.net.family)) >= 0;
}

bool subnet_entry_inside_mask(const SubnetEntry& e) {
  for (size_t i = 0; i < byte_count(e.net.family); ++i) {
    if ((e.net.bytes[i] & ~e.mask[i]) != 0) return false;
  }
  return true;
}

bool subnet_rule_admits(const SubnetRule& rule, const IpAddress& client) {
  if (rule.everyone) return true;
  size_t n = byte_count(client.family);
  for (size_t i = 0; i < rule.count; ++i) {
    const SubnetEntry& e = rule.entries[i];
    if (e.net.family != client.family) continue;
    size_t b = 0;
    while (b < n && (client.bytes[b] & e.mask[b]) == e.net.bytes[b]) ++b;
    if (b == n) return true;
  }
  return false;
}

void subnet_entry_text(const SubnetEntry& e, char* out, size_t capacity) {
  char net[kIpBracketedCapacity];
  ip_address_shown(e.net, net);
  if (e.net.family == AF_INET6) {
    format_bounded(out, capacity, "%s/%d", net, prefix_of_mask(e.mask, kV6Bytes));
    return;
  }
  IpAddress mask = IpAddress{};
  mask.family = AF_INET;
  memcpy(mask.bytes, e.mask, kV4Bytes);
  char mask_text[kIpTextCapacity];
  ip_address_text(mask, mask_text);
  format_bounded(out, capacity, "%s/%s", net, mask_text);
}
