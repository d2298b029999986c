// The service's names, the one thing vestrel-install and vestrel-uninstall
// share.
#pragma once

constexpr char kServiceName[] = "vestrel";
constexpr char kServiceDisplayName[] = "Vestrel Server";

// The daemon's Windows build, shipped beside the tools; the leading
// backslash takes the place of the installer's own one.
constexpr char kServiceFileName[] = "\\vestrel.exe";

// The services that must run first: each name ends with a NUL and an empty
// name closes the list, so the literal's own NUL is the second one.
constexpr char kServiceDependencies[] = "Tcpip\0";
