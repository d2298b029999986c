// Checks of the upstream keys' values that a load reports with their line:
// the form of startup_server's URL, and the CA bundle that cafile names.
#pragma once

#include <cstddef>

// Room for the reason a check gives.
constexpr size_t kUpstreamProblemCapacity = 160;

// False, with the reason, when url is not "http://host[:port][/path]" or
// "https://host[:port][/path]" (the scheme in lower case, an IPv6 literal
// in brackets, a port from 1 to 65535), or is https:// in a build that has
// no TLS.
bool upstream_url_usable(const char* url, char reason[kUpstreamProblemCapacity]);

// False, with the reason, when path cannot be read as a regular file or
// holds no PEM certificate.
bool cafile_usable(const char* path, char reason[kUpstreamProblemCapacity]);
