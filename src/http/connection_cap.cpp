#include "http/connection_cap.h"

#include <algorithm>

namespace tolvane::http::detail {

bool ConnectionCap::retry(TurnedAway why, std::size_t cap_when_sent, std::size_t crowd) {
  if (crowd < 2 || cap_when_sent < 2) return false;
  // Lowered already since the request was sent: the cap answers this round
  // of refusals; the request goes again under it.
  if (value_ == cap_when_sent) {
    value_ = why == TurnedAway::TimedOut ? 1 : std::max<std::size_t>(1, std::min(value_, crowd) / 2);
  }
  return true;
}

}  // namespace tolvane::http::detail
