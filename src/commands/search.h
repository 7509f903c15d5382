#pragma once

// `tolvane search [SEARCH_SUBSTR]`: the commands the package index offers
// for this platform, with their installed and newest versions and a status
// word; in text mode followed by the notice of a newer core.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/opt.h"
#include "commands/command_info.h"
#include "config/config.h"
#include "output/output.h"

namespace tolvane::commands {

base::Status search_commands(const cli::SearchOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                             const output::Output& output, package::StoreRun& run);

// "Not installed", "Upgradeable" (the index's version is the greater) or
// "Installed".
std::string_view status_word(const CommandInfo& row);

// The rows as a table of "Command", "Installed", "Latest" and "Status".
// Empty when there are no rows.
std::string installable_commands_table(const std::vector<CommandInfo>& rows);

// The whole text result: the table, a blank line when there are rows, and
// "Found N installable command(s)".
std::string search_text(const std::vector<CommandInfo>& rows);

}  // namespace tolvane::commands
