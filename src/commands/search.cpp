/*
 * Lists the commands the package index offers for the running platform, joined with what is
 * installed. Package names become command names and pass the search filter, one query then asks
 * for the newest version of each, and the installed state read through the run is merged in to
 * make the rows. The rows leave either as a single JSON message or as a table with a count line.
 * The core travels the same path even when the filter rejects it, and its row is dropped just
 * before output.
 */
#include "commands/search.h"

#include <fmt/format.h>

#include <algorithm>

#include <map>
#include <set>

#include "commands/core_update_notice.h"
#include "output/json_protocol.h"
#include "output/table.h"
#include "package/package_name.h"
#include "platform/platform.h"
#include "registry/selection.h"

namespace tolvane::commands {

base::Status search_commands(const cli::SearchOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                             const output::Output& output, package::StoreRun& run) {
  auto index = registry::select_package_index(opts.registry_args.package_index_name, modifier);
  if (!index) return base::fail(index.error());
  auto packages = (*index)->list_packages_for_current_platform();
  if (!packages) {
    return base::fail(
        base::Error::context("Failed to get list of all packages in the package index", packages.error().error()));
  }

  // A package name that yields no command name is skipped, and so is a command that fails the
  // filter.
  std::set<std::string> names;
  for (const std::string& package : *packages) {
    auto command = package::command_name_from_package(package);
    if (command && passes_filter(*command, opts.search_substr)) names.insert(std::move(*command));
  }
  // The core is always asked for, so the notice can be given.
  const bool core_matched = names.contains(std::string(package::CORE_COMMAND));
  // Must come after core_matched is computed, otherwise the core would count as a match for every
  // search.
  names.insert(std::string(package::CORE_COMMAND));

  std::set<std::string> package_names;
  for (const std::string& name : names) package_names.insert(package::package_name_for_command(name));
  // A failed query is the command's failure, never an empty listing.
  auto latest = (*index)->latest_versions(std::move(package_names), platform::current_platform());
  if (!latest) return base::fail(latest.error().error());
  // A package answered without a version gets no entry here, so its row ends up with no available
  // version.
  std::map<std::string, semver::Version> versions;
  for (auto& [package, version] : *latest) {
    if (version) versions.emplace(package, std::move(*version));
  }

  std::vector<CommandInfo> rows = installed_command_infos(run, names, versions);
  std::optional<CommandInfo> core;
  if (auto it = std::find_if(rows.begin(), rows.end(), [](const CommandInfo& row) { return row.command == package::CORE_COMMAND; });
      it != rows.end()) {
    // The copy has to precede the erase, which invalidates the iterator.
    core = *it;
    if (!core_matched) rows.erase(it);
  }

  // JSON output returns here, before the core notice, so that mode emits just the one message.
  if (const output::JsonWriter* writer = output.json_writer()) {
    output::write_output_message(*writer, output::OutputMessage{output::Info{command_info_list_value(rows)}});
    return {};
  }
  output::write_text(output, search_text(rows));
  if (core && core->available_version) print_core_update_notice(*core->available_version, core_matched, output);
  return {};
}

std::string_view status_word(const CommandInfo& row) {
  if (!row.installed_version) return "Not installed";
  // With 1.2.0 installed and 1.3.0 in the index the word is "Upgradeable"; with 1.3.0 installed
  // and 1.2.0 in the index, or no version there, it is "Installed".
  if (row.available_version && *row.available_version > *row.installed_version) return "Upgradeable";
  return "Installed";
}

std::string installable_commands_table(const std::vector<CommandInfo>& rows) {
  // The four columns grow together, one cell per row; an absent version adds an empty string so
  // that later cells stay on their own row.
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
