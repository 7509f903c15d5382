#include <gtest/gtest.h>

#include <vector>

#include "http/connection_cap.h"

namespace tolvane::http::detail {
namespace {

constexpr std::size_t NONE = ConnectionCap::NONE;

// Refusals in order: (why, cap when sent, crowd) -> (retried, cap after).
struct Step {
  TurnedAway why;
  std::size_t sent_under;
  std::size_t crowd;
  bool retried;
  std::size_t cap;
};

TEST(ConnectionCap, FallsOncePerCapTowardsOneAndStopsThere) {
  const std::vector<std::vector<Step>> cases = {
      // Alone on the wire: one connection would fail too.
      {{TurnedAway::Busy, NONE, 1, false, NONE}},
      // Eight at once, six answered 503: halved once for all of them...
      {{TurnedAway::Busy, NONE, 8, true, 4},
       {TurnedAway::Busy, NONE, 7, true, 4},
       {TurnedAway::Busy, NONE, 6, true, 4},
       // ...then again when those sent under the new cap are refused.
       {TurnedAway::Busy, 4, 4, true, 2},
       {TurnedAway::Busy, 4, 4, true, 2},
       {TurnedAway::Busy, 2, 2, true, 1},
       // Under a cap of one it stands.
       {TurnedAway::Busy, 1, 3, false, 1}},
      // Never above the crowd.
      {{TurnedAway::Busy, NONE, 3, true, 1}},
      // A connection that timed out: to one at once.
      {{TurnedAway::TimedOut, NONE, 8, true, 1}, {TurnedAway::TimedOut, NONE, 8, true, 1}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    ConnectionCap cap;
    EXPECT_EQ(cap.value(), NONE);
    for (std::size_t s = 0; s < cases[c].size(); ++s) {
      const Step& step = cases[c][s];
      EXPECT_EQ(cap.retry(step.why, step.sent_under, step.crowd), step.retried) << c << "/" << s;
      EXPECT_EQ(cap.value(), step.cap) << c << "/" << s;
    }
  }
}

TEST(ConnectionCap, ARequestSentAgainIsRetriedOnlyUnderALowerCap) {
  // Each retry goes out under the cap it caused, so a request refused
  // every time is sent a bounded number of times.
  ConnectionCap cap;
  std::size_t sent_under = NONE;
  int sent = 1;
  while (cap.retry(TurnedAway::Busy, sent_under, 9)) {
    sent_under = cap.value();
    ++sent;
  }
  EXPECT_EQ(sent, 4);  // under no cap, then 4, 2 and 1
  EXPECT_EQ(cap.value(), 1U);
}

}  // namespace
}  // namespace tolvane::http::detail
