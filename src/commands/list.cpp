#include "commands/list.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "launcher/search.h"
#include "output/json_protocol.h"
#include "output/table.h"
#include "package/package_name.h"
#include "platform/platform.h"
#include "registry/selection.h"

namespace tolvane::commands {
namespace {

// The folders with each one kept once, by device and inode (/bin may be
// /usr/bin, PATH may name a folder twice): the names of a folder listed
// again add nothing to a set. A folder that cannot be looked at is kept
// (its listing fails as before).
std::vector<std::filesystem::path> distinct_folders(const std::vector<std::filesystem::path>& dirs) {
  std::vector<std::pair<dev_t, ino_t>> seen;
  std::vector<std::filesystem::path> out;
  for (const auto& dir : dirs) {
    struct stat st {};
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) == 0) {
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
    }
    out.push_back(dir);
  }
  return out;
}

// Every command name the launcher would find, each once, in byte order,
// that passes the filter and still names an executable.
std::vector<CommandInfo> runnable_commands(const std::optional<std::string>& filter, package::StoreRun& run) {
  const std::vector<std::filesystem::path> dirs = launcher::subcommand_search_dirs();
  std::set<std::string> names;
  launcher::SubcommandExecutables executables(distinct_folders(dirs));
  while (auto name = executables.next_subcommand_executable()) names.insert(std::move(*name));

  std::vector<CommandInfo> rows;
  InstalledCommands installed(run);
  for (const std::string& name : names) {
    if (!passes_filter(name, filter)) continue;
    if (!launcher::find_subcommand_executable_in(name, dirs)) continue;
    rows.push_back(find_installed_command(installed, CommandInfo{.command = name}));
  }
  return rows;
}

// Only these answers of the index mean that it has no newer version of a
// package; any other failure is a failure of the command.
bool means_no_version(const registry::RegistryError& error) {
  switch (error.kind()) {
    case registry::RegistryErrorKind::PackageNotFoundInRegistry:
    case registry::RegistryErrorKind::PackageVersionNotFoundInRegistry:
    case registry::RegistryErrorKind::PackageIndexFile:
      return true;
    default:
      return false;
  }
}

// Sets the index's newest version on every installed row and keeps the
// rows with a newer one.
base::Status keep_upgradeable(std::vector<CommandInfo>& rows, const cli::ListOpts& opts,
                              const std::optional<config::ModifierConfig>& modifier) {
  auto index = registry::select_package_index(opts.registry_args.package_index_name, modifier);
  if (!index) return base::fail(index.error());
  const platform::Platform platform = platform::current_platform();
  for (CommandInfo& row : rows) {
    // A command without an installed version is never listed as outdated.
    if (!row.installed_version) continue;
    auto found = (*index)->find_package_version(package::package_name_for_command(row.command), platform, semver::VersionReq());
    if (found) {
      row.available_version = found->entry.version;
    } else if (!means_no_version(found.error())) {
      return base::fail(found.error().error());
    }
  }
  std::erase_if(rows, [](const CommandInfo& row) { return !is_upgradeable(row); });
  return {};
}

std::string version_cell(const std::optional<semver::Version>& version) {
  return version ? version->to_string() : std::string();
}

}  // namespace

base::Status list_commands(const cli::ListOpts& opts, const std::optional<config::ModifierConfig>& modifier,
                           const output::Output& output, package::StoreRun& run) {
  std::vector<CommandInfo> rows = runnable_commands(opts.search_substr, run);
  drop_associated_rows(rows);
  if (opts.list_upgradeable_only) {
    if (auto kept = keep_upgradeable(rows, opts, modifier); !kept) return kept;
  }
  if (const output::JsonWriter* writer = output.json_writer()) {
    output::write_output_message(*writer, output::OutputMessage{output::Info{command_info_list_value(rows)}});
  } else {
    output::write_text(output, list_text(rows, opts.list_upgradeable_only));
  }
  return {};
}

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
