// Addresses of either family as the LAN server binds and admits them, and
// the allowedsubnet rule: a list of networks a client must lie in.
//
// An IPv4 client of a dual-stack socket arrives as ::ffff:a.b.c.d; it is
// taken as the IPv4 address it is, matched against the IPv4 entries only
// and shown in its IPv4 form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/platform.h"

struct IpAddress {
  int family;         // AF_INET or AF_INET6
  uint8_t bytes[16];  // network byte order; IPv4 takes the first 4
};

// Characters of the longest text form, its terminator included, and of
// the form in brackets.
constexpr size_t kIpTextCapacity = INET6_ADDRSTRLEN;
constexpr size_t kIpBracketedCapacity = INET6_ADDRSTRLEN + 2;
// An entry of the rule as text: a network in brackets, "/" and a mask.
constexpr size_t kEntryTextCapacity = kIpBracketedCapacity + 1 + INET_ADDRSTRLEN;

// The IPv4 address a (network byte order) as an IpAddress.
IpAddress ip_address_v4(uint32_t a);
// Its IPv4 word; only for an AF_INET address.
uint32_t ip_address_word(const IpAddress& a);

// An IPv4 address in the classic forms of inet_aton (a, a.b, a.b.c,
// a.b.c.d; decimal, octal or hex parts), or an IPv6 address, bare or in
// brackets. False for anything else.
bool ip_address_parse(const char* text, IpAddress* out);

// The usual text form: dotted for IPv4, RFC 5952 for IPv6.
void ip_address_text(const IpAddress& a, char out[kIpTextCapacity]);
// The same, IPv6 in brackets ("[::1]"), as it is written beside a port.
void ip_address_shown(const IpAddress& a, char out[kIpBracketedCapacity]);

bool ip_address_equal(const IpAddress& a, const IpAddress& b);
bool ip_address_is_loopback(const IpAddress& a);

// An accepted peer: IPv4-mapped IPv6 addresses as the IPv4 ones they are.
IpAddress ip_address_of_peer(const sockaddr_storage& peer);

// The address and port as a socket address to bind; *length its size.
void ip_address_socket(const IpAddress& a, uint16_t port, sockaddr_storage* out,
                       socklen_t* length);

// What one connection's share is counted under: an IPv4 address whole,
// an IPv6 one by its /64, the network one host is given as a rule.
struct ShareKey {
  int family;
  uint64_t bits;
};
ShareKey share_key_of(const IpAddress& a);
bool share_key_equal(const ShareKey& a, const ShareKey& b);

// --- the allowedsubnet rule --------------------------------------------------

// Entries one rule holds; those past it are reported and admit nobody.
constexpr size_t kSubnetEntriesMax = 32;

// One network: a client of its family whose address ANDed with mask
// equals net. net is not masked itself: bits outside the mask admit
// nobody, as written.
struct SubnetEntry {
  IpAddress net;
  uint8_t mask[16];
};

// How one entry of the written list read.
enum class EntryReading : unsigned char {
  kRead,
  kUnreadable,  // not an address, network/mask or network/prefix length
  kPastBound,   // beyond kSubnetEntriesMax
};

// The rule in force. everyone: the key was never given. Otherwise the
// readable entries; an entry that could not be read admits nobody, so a
// rule without any admits nobody at all.
struct SubnetRule {
  bool everyone;
  bool single;      // the value held one entry, no separator
  size_t count;     // readable entries
  SubnetEntry entries[kSubnetEntriesMax];
};

// Reads a list of entries separated by "," or ";", blanks around each
// allowed: "network/mask" (IPv4, the mask dotted in inet_aton's forms),
// "network/prefix length" ("10.0.0.0/8", "fd00::/8") or one address
// ("::1"). For each entry that cannot be used, report is called with it
// (its text, cut to capacity) and how it read. True when every entry
// was read.
using EntryReport = void (*)(const char* entry, EntryReading how, void* context);
bool subnet_rule_parse(const char* value, SubnetRule* out, EntryReport report, void* context);

// The entry's mask has holes, or its network bits outside the mask.
bool subnet_entry_contiguous(const SubnetEntry& e);
bool subnet_entry_inside_mask(const SubnetEntry& e);

// The client lies in one of the rule's networks of its family.
bool subnet_rule_admits(const SubnetRule& rule, const IpAddress& client);

// "net/mask" dotted for IPv4, "[net]/prefix" for IPv6 (whose entries
// always have a prefix length).
void subnet_entry_text(const SubnetEntry& e, char* out, size_t capacity);
