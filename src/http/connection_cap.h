#pragma once

// How many connections to one server the client may hold at once, and how
// that number falls when a server turns requests away.
//
// Requests sent together (version files, tarballs begun ahead) open a
// connection each. Some servers allow a client only a few: nginx's
// `limit_conn` answers 503 past its limit (or 429, with `limit_conn_status`),
// a server with a small backlog refuses the connection, a single-threaded
// one that keeps a connection alive leaves the next handshakes waiting
// until they time out. A request
// turned away while others of the client were on the wire is sent again
// under a lower cap (down to one connection); one turned away when it was
// alone, or already under a cap of one, fails as it stands: one connection
// at a time would have failed too.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace tolvane::http::detail {

// How a server turned a request away.
enum class TurnedAway : std::uint8_t {
  Busy,      // 503 or 429, a refused or reset connection, a connection closed unanswered
  TimedOut,  // a connection that was never made within the stall limit
};

class ConnectionCap {
 public:
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

  // The cap; `NONE` until a server turns a request away.
  std::size_t value() const { return value_; }

  // A request sent under the cap `cap_when_sent`, with `crowd` transfers of
  // the client on the wire at its start or end (itself included), was
  // turned away: whether to send it again. Lowers the cap once per cap in
  // force: the other requests turned away under it are sent again under
  // the lower one. A busy server halves it (of the crowd at most); a time-out
  // brings it to one at once, as each guess would cost another time-out.
  bool retry(TurnedAway why, std::size_t cap_when_sent, std::size_t crowd);

 private:
  std::size_t value_ = NONE;
};

}  // namespace tolvane::http::detail
