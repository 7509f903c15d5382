#pragma once

// The record through which `list` and `search` describe one command: its
// name, the installed package's version and description, the index's newest
// version and the other commands of the same package; and the JSON value of
// one run's records.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "package/store_run.h"
#include "semver/semver.h"

namespace tolvane::commands {

struct CommandInfo {
  std::string command;  // as typed after `tolvane`; "core" for the core itself
  std::optional<semver::Version> available_version = std::nullopt;
  std::optional<semver::Version> installed_version = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  // Sorted; never empty when present.
  std::optional<std::vector<std::string>> associated_commands = std::nullopt;

  bool operator==(const CommandInfo&) const = default;
};

// What filling many records shares: the command's run of the package
// store, which answers what is installed, the running platform, and the
// identity of the `bin` folder and of the folders the installed lists
// name, each looked up once.
class InstalledCommands {
 public:
  explicit InstalledCommands(package::StoreRun& run);
  InstalledCommands(const InstalledCommands&) = delete;
  InstalledCommands& operator=(const InstalledCommands&) = delete;
  ~InstalledCommands();

 private:
  friend CommandInfo find_installed_command(InstalledCommands& installed, CommandInfo record);
  struct State;
  std::unique_ptr<State> state_;
};

// The record with its installed part filled from the package installed for
// the running platform: `installed_version`, `description` and
// `associated_commands` (the other commands whose executables the package
// puts into the home `bin` folder). Any failure on the installed side counts
// as not installed; a manifest that cannot be read, or whose version is not
// a semantic version, leaves version and description absent.
CommandInfo find_installed_command(InstalledCommands& installed, CommandInfo record);

// One record per command name, in order, for the names whose package has a
// version in `latest` (package name -> version): the installed part filled
// and `available_version` set to that version.
std::vector<CommandInfo> installed_command_infos(package::StoreRun& run, const std::set<std::string>& names,
                                                 const std::map<std::string, semver::Version>& latest);

// {"commands": [...]}, one object per record in record order. Objects of the
// generic value keep their members sorted by name; "available_version" and
// "associated_commands" are left out when absent, "installed_version" and
// "description" are null then.
nlohmann::json command_info_list_value(const std::vector<CommandInfo>& records);

// Whether a command name passes the optional substring filter of `list` and
// `search`: no filter passes everything, otherwise a byte-for-byte,
// case-sensitive substring test.
bool passes_filter(std::string_view name, const std::optional<std::string>& filter);

}  // namespace tolvane::commands
