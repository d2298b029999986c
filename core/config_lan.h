// The LAN server's addresses in the settings: listenaddress of either
// family, and the allowedsubnet rule, a list of networks.
//
// config_load stages them line by line and publishes them whole; the
// listener reads the address once when it binds and the rule for every
// new connection, under one lock, so that a connection during a reload
// meets the old rule or the new one, never a mix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ip_address.h"

// Before a load: the listen address in force stays (a file without the
// key keeps it), the rule is everyone's.
void config_lan_stage_defaults();
// A listenaddress value: an IPv4 address in inet_addr's forms, or an IPv6
// one, bare or in brackets. *word gets its IPv4 word (all ones for an
// IPv6 address or one that cannot be read). True when it counts as found.
bool config_lan_listen_line(const char* value, unsigned line_number, uint32_t* word);
// An allowedsubnet value; what it holds that cannot be used is reported
// with the line.
void config_lan_subnet_line(const char* value, unsigned line_number);
// What the whole file's values say together: an IPv6 listener without an
// allowedsubnet line admits the whole IPv6 internet.
void config_lan_report();
void config_lan_publish();
// Back to 0.0.0.0; the rule keeps its value, as the reset leaves it.
void config_lan_reset_listen();

// The address the listener binds.
IpAddress config_listen_address();
// The rule in force admits the client.
bool config_subnet_admits(const IpAddress& client);

// The rule as the configuration dump shows it: "0.0.0.0/0.0.0.0" while
// the key is not given; one IPv4 entry as network/mask, dotted; one IPv6
// entry as "[network]/prefix"; one that cannot be read as
// "255.255.255.255/0.0.0.0", which admits nobody; a list as written.
void config_subnet_shown(char* out, size_t capacity);
