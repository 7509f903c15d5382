#include "commands/list.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "output/table.h"

namespace tolvane::commands {
namespace {

std::string version_cell(const std::optional<semver::Version>& version) {
  return version ? version->to_string() : std::string();
}

}  // namespace

std::string installed_commands_table(const std::vector<CommandInfo>& rows, bool latest) {
  std::vector<std::string> commands, versions, latests, descriptions;
  auto add_line = [&](std::string command, std::string version, std::string available, std::string description) {
    commands.push_back(std::move(command));
    versions.push_back(std::move(version));
    latests.push_back(std::move(available));
    descriptions.push_back(std::move(description));
  };
  for (const CommandInfo& row : rows) {
    add_line(row.command, version_cell(row.installed_version), version_cell(row.available_version),
             row.description.value_or(""));
    if (row.associated_commands) {
      for (const std::string& name : *row.associated_commands) add_line("   " + name, {}, {}, {});
    }
  }
  output::Table table(output::TableStyleMode::Auto);
  table.add_column("Command", std::move(commands));
  table.add_column("Version", std::move(versions));
  if (latest) table.add_column("Latest", std::move(latests));
  table.add_column("Description", std::move(descriptions));
  return output::table_display(table);
}

std::string list_text(const std::vector<CommandInfo>& rows, bool outdated) {
  std::string text = installed_commands_table(rows, outdated);
  if (!rows.empty()) text += '\n';
  text += fmt::format("Found {} {} command(s)", rows.size(), outdated ? "upgradeable" : "installed");
  return text;
}

void drop_associated_rows(std::vector<CommandInfo>& rows) {
  std::set<std::string, std::less<>> associated;
  for (const CommandInfo& row : rows) {
    if (row.associated_commands) associated.insert(row.associated_commands->begin(), row.associated_commands->end());
  }
  std::erase_if(rows, [&](const CommandInfo& row) { return associated.contains(row.command); });
}

bool is_upgradeable(const CommandInfo& row) {
  return row.installed_version && row.available_version && *row.available_version > *row.installed_version;
}

}  // namespace tolvane::commands
