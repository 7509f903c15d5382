#include "commands/builtin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/parse.h"

namespace tolvane::commands {
namespace {

// Each entry of the table is found under its name: the command line that
// names it parses to the alternative the entry runs.
TEST(BuiltinCommands, NamesParseToTheirEntries) {
  // The least each command needs to parse.
  const auto line_of = [](std::string_view name) -> std::vector<std::string> {
    std::vector<std::string> line{"tolvane", std::string(name)};
    if (name == "install" || name == "uninstall") line.emplace_back("widget");
    if (name == "prepare-offline") line.emplace_back("/tmp/offline");
    if (name == "config") line.insert(line.end(), {"modifier", "list"});
    return line;
  };
  ASSERT_FALSE(builtin_commands().empty());
  for (const BuiltinCommandEntry& entry : builtin_commands()) {
    const cli::ParseOutcome outcome = cli::parse_command_line(line_of(entry.name));
    const auto* opt = std::get_if<cli::Opt>(&outcome);
    ASSERT_NE(opt, nullptr) << entry.name << ": " << std::get<cli::ParseExit>(outcome).text;
    ASSERT_TRUE(opt->command) << entry.name;
    EXPECT_EQ(opt->command->index(), entry.alternative) << entry.name;
  }
}

}  // namespace
}  // namespace tolvane::commands
