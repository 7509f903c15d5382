#include "base/text.h"

#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace tolvane::base {
namespace {

TEST(ReplaceAll, ReplacesEveryOccurrenceLeftToRightWithoutSearchingWhatItBrought) {
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"", "a", "b", ""},
      {"none here", "x", "y", "none here"},
      {"{name}-{name}", "{name}", "tool", "tool-tool"},
      {"aaa", "aa", "b", "ba"},           // never overlapping
      {"ab", "a", "aa", "aab"},           // what `to` brings is not searched again
      {"gnu", "gnu", "gnueabi", "gnueabi"},
      {"text", "", "x", "text"},          // an empty `from` replaces nothing
  };
  for (const auto& [text, from, to, expected] : cases) EXPECT_EQ(replace_all(text, from, to), expected) << text;
}

}  // namespace
}  // namespace tolvane::base
