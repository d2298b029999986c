// Process-wide words that more than one subsystem reads: the LAN server
// keeps them, the mirror shows them.
#pragma once

#include <atomic>

// LAN transfers in progress; the LAN server counts them, the mirror's
// move-failure message shows them.
extern std::atomic<unsigned long> ClientIsDownloading;
