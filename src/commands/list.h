#pragma once

// `tolvane list [SEARCH_SUBSTR] [--outdated]`: the commands that can be run
// on this machine, with their installed versions and descriptions; with
// `--outdated` only those whose package has a newer version in the index.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/opt.h"
#include "commands/command_info.h"
#include "config/config.h"
#include "output/output.h"

namespace tolvane::commands {

base::Status list_commands(const cli::ListOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                           const output::Output& output, package::StoreRun& run);

// The rows as a table of "Command", "Version", ("Latest" with `latest`) and
// "Description"; each associated command on its own line below its row,
// indented by three blanks. Empty when there are no rows.
std::string installed_commands_table(const std::vector<CommandInfo>& rows, bool latest);

// The whole text result: the table, a blank line when there are rows, and
// the count line ("installed", or "upgradeable" with `outdated`).
std::string list_text(const std::vector<CommandInfo>& rows, bool outdated);

// Drops the rows of commands that another row's package provides: they are
// shown under that row instead.
void drop_associated_rows(std::vector<CommandInfo>& rows);

// Installed, known to the index, and the index's version is the greater.
bool is_upgradeable(const CommandInfo& row);

}  // namespace tolvane::commands
