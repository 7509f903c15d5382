#include "commands/search.h"

#include <fmt/format.h>

#include "output/table.h"

namespace tolvane::commands {

std::string_view status_word(const CommandInfo& row) {
  if (!row.installed_version) return "Not installed";
  if (row.available_version && *row.available_version > *row.installed_version) return "Upgradeable";
  return "Installed";
}

std::string installable_commands_table(const std::vector<CommandInfo>& rows) {
  std::vector<std::string> commands, installed, latest, status;
  for (const CommandInfo& row : rows) {
    commands.push_back(row.command);
    installed.push_back(row.installed_version ? row.installed_version->to_string() : std::string());
    latest.push_back(row.available_version ? row.available_version->to_string() : std::string());
    status.emplace_back(status_word(row));
  }
  output::Table table(output::TableStyleMode::Auto);
  table.add_column("Command", std::move(commands));
  table.add_column("Installed", std::move(installed));
  table.add_column("Latest", std::move(latest));
  table.add_column("Status", std::move(status));
  return output::table_display(table);
}

std::string search_text(const std::vector<CommandInfo>& rows) {
  std::string text = installable_commands_table(rows);
  if (!rows.empty()) text += '\n';
  text += fmt::format("Found {} installable command(s)", rows.size());
  return text;
}

}  // namespace tolvane::commands
