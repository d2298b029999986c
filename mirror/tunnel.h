// The tunnel through the proxy to an https:// upstream: "CONNECT
// host:port HTTP/1.1" with Host (and Proxy-Authorization when the proxy
// setting carries credentials), then the proxy's answer, read with the
// same bounds as any answer's header. Whatever goes after it, the TLS
// handshake first, travels end to end: the proxy sees the host and port
// and nothing of the requests.
#pragma once

#include <cstdint>

#include "mirror/httpget.h"

// Asks the proxy on connection for a tunnel to host:port; true once it
// answers 2xx. A refusal is logged at level 0 with url and the proxy's
// status line; header is the room its answer is read into.
// proxy_authorization is the whole line ("Proxy-Authorization: ...\r\n")
// or empty, masked its copy for the log.
bool tunnel_open(Connection* connection, const char* host, uint32_t port, const char* proxy_authorization,
                 const char* masked, const char* url, char header[kHeaderCapacity]);

// The status code of a CONNECT answer that opens the tunnel (2xx), else
// false: the header as read_response_header stores it.
bool tunnel_answer_opens(const char* header);
