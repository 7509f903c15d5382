/*
 * Completes command records with what is known of the installed packages and renders them as JSON.
 * `installed_command_infos` walks the wanted names and has `find_installed_command` fill the
 * installed part of each record. One `InstalledCommands` serves the whole walk, so the platform,
 * the identity of the `bin` folder and the answers about other folders are worked out once and
 * shared. Data that cannot be read leaves fields empty instead of failing the walk.
 */
#include "commands/command_info.h"

#include <sys/stat.h>

#include <algorithm>

#include "home/home.h"
#include "launcher/search.h"
#include "package/installed.h"
#include "package/package_name.h"
#include "platform/platform.h"

namespace tolvane::commands {
namespace {

// Device and inode together identify a folder however its path is spelled; an inode number alone
// can repeat on another device.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// `stat` follows symbolic links, so a link to a folder has the identity of its target. Any failure
// gives nothing.
std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

struct InstalledCommands::State {
  // Only a reference is kept, so the store run has to outlive this object.
  explicit State(package::StoreRun& store) : run(store) {}

  package::StoreRun& run;
  platform::Platform platform = platform::current_platform();
  std::optional<FileId> bin = file_id(home::bin_dir());
  // Whether a folder named in an installed list is the `bin` folder.
  std::map<std::filesystem::path, bool> is_bin;

  bool in_bin(const std::filesystem::path& folder) {
    auto [it, added] = is_bin.try_emplace(folder, false);
    // A folder is examined once per spelling; later files in it use the stored answer. The test of
    // `bin` is needed because two empty optionals compare equal: without it, a missing folder
    // would match a missing `bin`.
    if (added) it->second = bin && file_id(folder) == bin;
    return it->second;
  }

  // The commands whose executables the package lists in the `bin` folder,
  // sorted, without `own`.
  std::vector<std::string> associated_commands(const package::InstalledPackage& installed, std::string_view own) {
    std::vector<std::string> names;
    for (const auto& entry : installed.files) {
      // The name first: a folder is looked at only for a command's file.
      auto command = launcher::subcommand_name_from_path(entry.filepath);
      if (!command || *command == own) continue;
      const std::filesystem::path parent = entry.filepath.parent_path();
      if (parent.empty() || !in_bin(parent)) continue;
      names.push_back(std::move(*command));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

InstalledCommands::InstalledCommands(package::StoreRun& run) : state_(std::make_unique<State>(run)) {}
// Defined here because destroying the `unique_ptr` needs the complete `State`.
InstalledCommands::~InstalledCommands() = default;

CommandInfo find_installed_command(InstalledCommands& installed_commands, CommandInfo record) {
  InstalledCommands::State& state = *installed_commands.state_;
  // Cleared first, so that an early return below cannot leave old values from the caller. The
  // command and its available version are kept.
  record.installed_version.reset();
  record.description.reset();
  record.associated_commands.reset();
  auto installed =
      package::open_installed_package(state.run, package::package_name_for_command(record.command), state.platform);
  if (!installed) return record;
  if (auto names = state.associated_commands(*installed, record.command); !names.empty()) {
    record.associated_commands = std::move(names);
  }
  const auto manifest = package::read_installed_manifest(state.run, *installed);
  // The associated commands found above stay in the record even when the manifest cannot be read.
  if (!manifest) return record;
  // Bad content of one installed package must not stop a listing of all.
  auto version = semver::Version::parse(manifest->version);
  if (!version) return record;
  record.installed_version = std::move(*version);
  record.description = manifest->description;
  return record;
}

std::vector<CommandInfo> installed_command_infos(package::StoreRun& run, const std::set<std::string>& names,
                                                 const std::map<std::string, semver::Version>& latest) {
  std::vector<CommandInfo> records;
  InstalledCommands installed(run);
  // The set gives its names sorted and without duplicates, and the records keep that order.
  for (const std::string& name : names) {
    auto found = latest.find(package::package_name_for_command(name));
    // `latest` is keyed by package name, not by command; a command without an entry is left out
    // even if it is installed.
    if (found == latest.end()) continue;
    CommandInfo record = find_installed_command(installed, CommandInfo{.command = name});
    record.available_version = found->second;
    records.push_back(std::move(record));
  }
  return records;
}

// An unknown installed version or description is written as null, whereas an absent available
// version or an empty list of associated commands leaves its key out.
nlohmann::json command_info_list_value(const std::vector<CommandInfo>& records) {
  nlohmann::json commands = nlohmann::json::array();
  for (const CommandInfo& record : records) {
    nlohmann::json object = nlohmann::json::object();
    object["command"] = record.command;
    if (record.available_version) object["available_version"] = record.available_version->to_string();
    object["installed_version"] =
        record.installed_version ? nlohmann::json(record.installed_version->to_string()) : nlohmann::json(nullptr);
    object["description"] = record.description ? nlohmann::json(*record.description) : nlohmann::json(nullptr);
    if (record.associated_commands && !record.associated_commands->empty()) {
      object["associated_commands"] = *record.associated_commands;
    }
    commands.push_back(std::move(object));
  }
  nlohmann::json value = nlohmann::json::object();
  value["commands"] = std::move(commands);
  return value;
}

bool passes_filter(std::string_view name, const std::optional<std::string>& filter) {
  // Plain, case-sensitive substring search: "is" lets "list" pass, "IS" does not. An empty filter
  // is found in every name.
  return !filter || name.find(*filter) != std::string_view::npos;
}

}  // namespace tolvane::commands
