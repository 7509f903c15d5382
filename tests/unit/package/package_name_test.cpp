/*
 * Checks the mapping between command names and package names in both directions, including the
 * special pair "core" and "tolvane".
 */
#include "package/package_name.h"

#include <gtest/gtest.h>

namespace tolvane::package {
namespace {

TEST(PackageName, OfACommand) {
  EXPECT_EQ(package_name_for_command("core"), "tolvane");
  EXPECT_EQ(package_name_for_command("foo"), "tolvane-foo");
  // Only the exact name "core" is special; a longer name starting with it gets the ordinary
  // prefix.
  EXPECT_EQ(package_name_for_command("core2"), "tolvane-core2");
}

TEST(PackageName, CommandOfAPackage) {
  struct Case {
    const char* package;
    std::optional<std::string> command;
    bool command_package;
  };
  // "tolvane" yields a command yet is no command package, and "tolvane-" yields an empty name,
  // which differs from nullopt.
  const Case cases[] = {
      {"tolvane", "core", false},
      {"tolvane-foo", "foo", true},
      {"tolvane-", "", true},
      {"tolvanex", std::nullopt, false},
      {"foo", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_name_from_package(c.package), c.command) << c.package;
    EXPECT_EQ(is_command_package(c.package), c.command_package) << c.package;
  }
}

}  // namespace
}  // namespace tolvane::package
