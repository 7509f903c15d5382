#pragma once

// The client's connections that wait, kept alive, for their next request,
// and what each last answered.
//
// A server may write past a response's length: libcurl stops at the
// length, and when the rest comes in a later write the connection goes
// back to the cache with those bytes unread. libcurl would send the next
// request on it and take them for the start of that request's answer:
// every answer after it shifts by one. A server that closes a connection
// it kept alive may also send its TLS close alert long before the TCP
// close, which libcurl would not see either. So before a request goes out
// on a connection that waited, the connection is looked at; bytes there (a
// close alert, or the rest of the earlier answer) close it, and the request
// goes out on another one (http/transfer.h).

#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace tolvane::http::detail {

// A connection is known by its ends, which is all that libcurl tells of the
// connection a request is about to go out on: the local port alone may be
// the same for connections to two servers.
struct ConnectionEnds {
  int local_port = 0;
  std::string peer_address;
  int peer_port = 0;

  auto operator<=>(const ConnectionEnds&) const = default;
};

class IdleConnections {
 public:
  // The connection on `socket`, with these ends, waits for its next
  // request, after the answer from `url` (as shown).
  void idle(int socket, ConnectionEnds ends, std::string url);
  // The socket was closed: a later connection may get its number or ends.
  void closed(int socket);
  // A request is about to go out on the connection with these ends. When
  // the connection waited and bytes arrived on it since its last answer
  // (and not the server's closing of it, which libcurl sees itself), the
  // address of that answer.
  std::optional<std::string> reused(const ConnectionEnds& ends);

 private:
  struct Idle {
    int socket;
    std::string url;
  };
  std::map<ConnectionEnds, Idle> idle_;
};

// Whether bytes wait to be read on `socket` while its peer has not closed
// it. Never blocks.
bool holds_unread_bytes(int socket);

}  // namespace tolvane::http::detail
