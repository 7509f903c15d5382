/*
 * Remembers waiting connections by their ends and, when one is taken up again, peeks at its socket
 * for bytes no request asked for.
 */
#include "http/idle_connections.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace tolvane::http::detail {

void IdleConnections::idle(int socket, ConnectionEnds ends, std::string url) {
  // Drops an entry the same socket left under other ends, so that a socket has one entry at most.
  closed(socket);
  idle_.insert_or_assign(std::move(ends), Idle{socket, std::move(url)});
}

void IdleConnections::closed(int socket) {
  std::erase_if(idle_, [&](const auto& entry) { return entry.second.socket == socket; });
}

std::optional<std::string> IdleConnections::reused(const ConnectionEnds& ends) {
  auto found = idle_.find(ends);
  if (found == idle_.end()) return std::nullopt;
  Idle idle = std::move(found->second);
  // The entry goes whatever the look finds: the connection no longer counts as waiting until
  // idle() records it again.
  idle_.erase(found);
  if (!holds_unread_bytes(idle.socket)) return std::nullopt;
  return std::move(idle.url);
}

bool holds_unread_bytes(int socket) {
  pollfd watched{socket, POLLIN | POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return false;
  // A closing peer (its last bytes, a TLS close-notify, then its end) makes
  // a dead connection, which libcurl does not reuse.
  if ((watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  if ((watched.revents & POLLIN) == 0) return false;
  char byte = 0;
  // Peeking leaves the byte in place; an end of stream (0) or an error (-1) counts as no bytes.
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

}  // namespace tolvane::http::detail
