#include "commands/command_info.h"

#include <gtest/gtest.h>

namespace tolvane::commands {
namespace {

semver::Version v(std::string_view text) { return *semver::Version::parse(text); }

TEST(CommandInfoList, NoRecordsGiveAnEmptyArray) {
  EXPECT_EQ(command_info_list_value({}).dump(), R"({"commands":[]})");
}

TEST(CommandInfoList, MembersInNameOrderAbsentOnesSkippedOrNull) {
  std::vector<CommandInfo> records{
      {.command = "a",
       .available_version = v("2.0.0-rc.1+abc"),
       .installed_version = v("1.0.0"),
       .description = "Tool A",
       .associated_commands = std::vector<std::string>{"b", "c"}},
      {.command = "manual"},
      // An empty list is never written.
      {.command = "z", .associated_commands = std::vector<std::string>{}},
  };
  EXPECT_EQ(command_info_list_value(records).dump(),
            R"({"commands":[)"
            R"({"associated_commands":["b","c"],"available_version":"2.0.0-rc.1+abc","command":"a",)"
            R"("description":"Tool A","installed_version":"1.0.0"},)"
            R"({"command":"manual","description":null,"installed_version":null},)"
            R"({"command":"z","description":null,"installed_version":null}]})");
}

TEST(CommandInfo, PackageNames) {
  EXPECT_EQ(command_package_name("core"), "tolvane");
  EXPECT_EQ(command_package_name("foo"), "tolvane-foo");
  EXPECT_EQ(command_package_name("core2"), "tolvane-core2");
}

TEST(CommandInfo, FilterIsACaseSensitiveSubstring) {
  EXPECT_TRUE(passes_filter("device", std::nullopt));
  EXPECT_TRUE(passes_filter("device", std::string()));
  EXPECT_TRUE(passes_filter("device", std::string("dev")));
  EXPECT_TRUE(passes_filter("devtool", std::string("tool")));
  EXPECT_FALSE(passes_filter("device", std::string("Dev")));
  EXPECT_FALSE(passes_filter("dev", std::string("device")));
}

}  // namespace
}  // namespace tolvane::commands
