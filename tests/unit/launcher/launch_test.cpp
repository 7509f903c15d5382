/*
 * Checks two steps in preparing a child launch: global options are turned back into command-line
 * arguments, and the child's library path is built from a per-subcommand folder plus the inherited
 * value.
 */
#include "launcher/launch.h"

#include <gtest/gtest.h>

namespace tolvane::launcher {
namespace {

TEST(ReemittedOptions, FixedOrderWithLowerCaseLevel) {
  cli::CommonArguments common;
  EXPECT_TRUE(reemitted_global_options(common).empty());
  common.output_args.json_output = true;
  common.output_args.skip_overhead = true;
  common.log_args.log_level = cli::LogLevel::Debug;
  // Stdout is listed twice because outputs are re-emitted one flag pair per entry, in the given
  // order, with duplicates kept.
  common.log_args.log_output = {cli::LogOutput::Stdout, cli::LogOutput::File, cli::LogOutput::Stdout};
  EXPECT_EQ(reemitted_global_options(common),
            (std::vector<std::string>{"--json", "--skip-overhead", "--log-level", "debug", "--log-output", "stdout",
                                      "--log-output", "file", "--log-output", "stdout"}));
  // Off is an explicit level and still yields a flag, unlike the default arguments above, which
  // yield nothing.
  common.output_args = {.json_output = false, .json_pretty_output = true, .skip_overhead = false};
  common.log_args = {.log_level = cli::LogLevel::Off, .log_output = {}};
  EXPECT_EQ(reemitted_global_options(common), (std::vector<std::string>{"--json-pretty", "--log-level", "off"}));
}

TEST(LibraryPath, FolderInFrontOfTheInheritedValue) {
  EXPECT_EQ(library_folder("/h", "widget"), std::filesystem::path("/h/lib/tolvane-widget"));
  EXPECT_EQ(library_folder("/h", "core"), std::filesystem::path("/h/lib/tolvane"));

  // Unset and empty both give the folder alone, without a trailing colon. Other values are
  // appended unchanged, so the empty entry in a::b survives.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/h/lib/tolvane-w"},
      {"", "/h/lib/tolvane-w"},
      {"a::b", "/h/lib/tolvane-w:a::b"},
      {"/usr/lib:", "/h/lib/tolvane-w:/usr/lib:"},
  };
  for (const auto& [current, expected] : cases) {
    auto value = child_library_path("/h/lib/tolvane-w", current);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, expected);
  }
  // A colon inside the folder would split it into /h and x/lib/tolvane-w, so an error comes back
  // instead of a value.
  auto bad = child_library_path("/h:x/lib/tolvane-w", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path segment contains separator `:`");
}

}  // namespace
}  // namespace tolvane::launcher
