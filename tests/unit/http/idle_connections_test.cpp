/*
 * Checks that a connection which received bytes while it waited unused is reported with the
 * address of its last answer. A test records a socket with idle, may let the other end of a real
 * socket pair write or close, and then asks reused with the connection's ends. The answer depends
 * on local port, peer address and peer port together, and asking takes the entry away, so a second
 * question finds nothing.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http/idle_connections.h"

namespace tolvane::http::detail {
namespace {

// A connected pair: the client's end and the server's.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~Pair() {
    ::close(ends[0]);
    // server_closes sets this to -1, so the number is not closed twice; by then it could belong to
    // another descriptor.
    if (ends[1] >= 0) ::close(ends[1]);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  int client() const { return ends[0]; }
  void server_writes(const std::string& bytes) const {
    EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void server_closes() {
    ::close(ends[1]);
    ends[1] = -1;
  }
  int ends[2] = {-1, -1};
};

ConnectionEnds ends(int local_port, std::string peer = "127.0.0.1", int peer_port = 443) {
  return {local_port, std::move(peer), peer_port};
}

TEST(IdleConnections, AConnectionThatReceivedBytesWhileItWaitedNamesItsLastAnswer) {
  struct Case {
    const char* what;
    bool bytes;
    bool server_closes;
    bool socket_closed;
    bool named;
  };
  // Unread bytes on a connection still open are what names the answer. Bytes followed by the
  // server's close do not, and a socket reported as closed is forgotten even if its number holds
  // bytes.
  for (const Case& c : {Case{"quiet", false, false, false, false},
                        Case{"bytes past the answer", true, false, false, true},
                        Case{"the server's last bytes and its close", true, true, false, false},
                        Case{"closed by libcurl, its number taken again", true, false, true, false}}) {
    Pair pair;
    IdleConnections idle;
    idle.idle(pair.client(), ends(40000), "https://index/a");
    if (c.bytes) pair.server_writes("HTTP/1.1 200 OK\r\n");
    if (c.server_closes) pair.server_closes();
    if (c.socket_closed) idle.closed(pair.client());
    const auto named = idle.reused(ends(40000));
    EXPECT_EQ(named.value_or("-"), c.named ? "https://index/a" : "-") << c.what;
    // Its bytes are left for libcurl, and it waits no more.
    EXPECT_EQ(holds_unread_bytes(pair.client()), c.bytes && !c.server_closes) << c.what;
    EXPECT_FALSE(idle.reused(ends(40000))) << c.what;
  }
}

TEST(IdleConnections, OnlyTheConnectionWithThoseEndsIsLookedAt) {
  Pair first;
  Pair second;
  IdleConnections idle;
  idle.idle(first.client(), ends(40001), "https://index/first");
  idle.idle(second.client(), ends(40002), "https://index/second");
  first.server_writes("junk");
  // This look finds the second connection quiet and leaves the first one's entry in place, which
  // is why 40001 can still be named below.
  EXPECT_FALSE(idle.reused(ends(40002)));
  EXPECT_FALSE(idle.reused(ends(40003)));
  EXPECT_EQ(idle.reused(ends(40001)), "https://index/first");
  // A socket that waits again after another answer is known by its new one.
  idle.idle(second.client(), ends(40004), "https://index/later");
  second.server_writes("junk");
  EXPECT_FALSE(idle.reused(ends(40002)));
  EXPECT_EQ(idle.reused(ends(40004)), "https://index/later");
}

// The kernel may give connections to two servers one local port.
TEST(IdleConnections, OneLocalPortToTwoServersIsTwoConnections) {
  Pair index;
  Pair mirror;
  IdleConnections idle;
  idle.idle(index.client(), ends(40005, "127.0.0.1", 8443), "https://index/a");
  idle.idle(mirror.client(), ends(40005, "127.0.0.2", 443), "https://mirror/b");
  index.server_writes("junk");
  // Only the peer tells the two entries apart, so junk from the index must not be blamed on the
  // mirror.
  EXPECT_FALSE(idle.reused(ends(40005, "127.0.0.2", 443)));
  EXPECT_EQ(idle.reused(ends(40005, "127.0.0.1", 8443)), "https://index/a");
}

}  // namespace
}  // namespace tolvane::http::detail
