// minihttp: the LAN server that hands out the mirror tree over HTTP/1.0.
#pragma once

#include <atomic>

// The listening socket, -1 while there is none. Closed exactly once, by
// whichever of the listener and main comes first: see listen_socket_close.
extern std::atomic<int> listen_socket;

// LAN transfers in progress; shown by the mirror's move-failure message.
extern std::atomic<unsigned long> ClientIsDownloading;

// Listener thread body; started once by main, never joined.
void* minihttp(void*);

// Takes the listening socket and closes it, if nobody did before.
void listen_socket_close();
