// The connection beneath the download client: a connection kept for a
// slot's next request comes back only to the same host and port, and only
// while its peer has neither closed it nor sent anything unasked.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "mirror/transport.h"

namespace {

// A connected pair: [0] for the transport, [1] plays the peer.
struct Pair {
  int ends[2] = {-1, -1};
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
  ~Pair() {
    if (ends[1] >= 0) close(ends[1]);
  }
};

// True when the peer's end reads the close of the transport's end: an end
// of stream, or a reset where the closed end left bytes unread.
bool peer_sees_close(int peer) {
  char byte;
  ssize_t got = recv(peer, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace

TEST(Transport, KeptConnectionComesBackOnlyToItsOwnPeer) {
  struct Case {
    const char* what;
    std::string host;
    uint32_t port;
    bool reused;
  } cases[] = {
      {"same host and port", "mirror.test", 80, true},
      {"other port", "mirror.test", 8080, false},
      {"other host", "other.test", 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    Connection connection;
    transport_adopt(&connection, pair.ends[0]);
    transport_keep(3, &connection, "mirror.test", 80);
    EXPECT_EQ(connection.sock, -1) << "the slot holds it now";
    Connection next;
    EXPECT_EQ(transport_reuse(3, &next, c.host.c_str(), c.port), c.reused);
    if (c.reused) {
      EXPECT_EQ(next.sock, pair.ends[0]);
      transport_close(&next);
    } else {
      EXPECT_EQ(next.sock, -1);
      EXPECT_TRUE(peer_sees_close(pair.ends[1])) << "what was kept is closed";
    }
    Connection again;
    EXPECT_FALSE(transport_reuse(3, &again, "mirror.test", 80)) << "taken only once";
  }
}

TEST(Transport, KeptConnectionThePeerClosedOrSpokeOnIsDropped) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed by the peer" : "bytes nobody asked for");
    Pair pair;
    Connection connection;
    transport_adopt(&connection, pair.ends[0]);
    transport_keep(0, &connection, "mirror.test", 80);
    if (closed) {
      close(pair.ends[1]);
      pair.ends[1] = -1;
    } else {
      ASSERT_EQ(send(pair.ends[1], "HTTP/1.1 408 ", 13, MSG_NOSIGNAL), 13);
    }
    Connection next;
    EXPECT_FALSE(transport_reuse(0, &next, "mirror.test", 80));
    EXPECT_EQ(next.sock, -1);
    if (!closed) {
      EXPECT_TRUE(peer_sees_close(pair.ends[1]));
    }
  }
}

TEST(Transport, DroppingTheKeptConnectionClosesIt) {
  Pair pair;
  Connection connection;
  transport_adopt(&connection, pair.ends[0]);
  transport_keep(1, &connection, "mirror.test", 80);
  transport_drop_kept(1);
  EXPECT_TRUE(peer_sees_close(pair.ends[1]));
  Connection next;
  EXPECT_FALSE(transport_reuse(1, &next, "mirror.test", 80));
}
