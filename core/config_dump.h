// The configuration dump: the settings in force, written to the log at
// level 0 after every load, the password left out and a proxy's masked.
#pragma once

// 15 lines, one more each for a proxy, a statepath, a mirrormode, a
// connections count other than the default and a ratelimit.
void config_dump();
