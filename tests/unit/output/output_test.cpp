/*
 * Checks how three flags choose between text and JSON output, and that an output has either a JSON
 * writer or a progress display, with a null pointer for the other.
 */
#include "output/output.h"

#include <gtest/gtest.h>

namespace tolvane::output {
namespace {

TEST(Output, ModeFromFlags) {
  struct Case {
    OutputFlags flags;
    bool json, pretty, skip;
  };
  // The second flag selects JSON even without the first. The third counts only together with JSON:
  // alone it leaves text mode.
  const Case cases[] = {
      {{false, false, false}, false, false, false},
      {{false, false, true}, false, false, false},
      {{true, false, false}, true, false, false},
      {{true, false, true}, true, false, true},
      {{false, true, true}, true, true, true},
      {{true, true, false}, true, true, false},
  };
  for (const auto& c : cases) {
    auto out = Output::create(c.flags);
    ASSERT_EQ(out->is_json(), c.json);
    if (c.json) {
      ASSERT_NE(out->json_writer(), nullptr);
      EXPECT_EQ(out->json_writer()->pretty(), c.pretty);
      EXPECT_EQ(out->json_writer()->skip_overhead(), c.skip);
      EXPECT_EQ(out->progress_display(), nullptr);
    } else {
      EXPECT_EQ(out->mode(), Output::Mode::Text);
      ASSERT_NE(out->progress_display(), nullptr);
      EXPECT_EQ(out->json_writer(), nullptr);
    }
  }
}

}  // namespace
}  // namespace tolvane::output
