#pragma once

// The core configuration file `config/tolvane-core/config.json` in the home
// directory: named modifiers and named package indexes. Every user loads the
// file when it needs it and changes it by rewriting the whole file.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fd.h"
#include "config/url.h"
#include "jsonread/jsonread.h"

namespace tolvane::config {

// ---- Where a package index's token comes from (`token_access`) ----
// Each form has one format version, "1", whose fields these records hold.

// The token is the password of a desktop keychain entry.
struct KeychainConfig {
  std::string entry_name;
  bool operator==(const KeychainConfig&) const = default;
};

// The token is the standard output of a command.
struct CommandConfig {
  std::string executable;
  std::vector<std::string> args;
  bool operator==(const CommandConfig&) const = default;
};

// The token is the value of an environment variable.
struct EnvironmentVariableConfig {
  std::string name;
  bool operator==(const EnvironmentVariableConfig&) const = default;
};

// Written as {"type": "keychain" | "command" | "environment-variable",
// "version": "1", fields...}.
using SecretAccessFileConfig = std::variant<KeychainConfig, CommandConfig, EnvironmentVariableConfig>;

// ---- Modifiers ----

// A configured package index, by its name in `package_indexes`.
struct NamedPackageIndex {
  std::string package_index_name;
  bool operator==(const NamedPackageIndex&) const = default;
};

// A legacy git-based package index: accepted in the file, refused by the
// commands that select a package index.
struct CargoPackageIndex {
  std::optional<Url> package_index_url;
  bool git_fetch_with_cli = false;
  bool operator==(const CargoPackageIndex&) const = default;
};

// Untagged in the file: the first variant whose keys fit is taken.
using ModifierConfig = std::variant<NamedPackageIndex, CargoPackageIndex>;

// ---- Package indexes ----

// An Artifactory package index (format version "1").
struct ArtifactoryConfig {
  Url base_url;
  std::vector<std::string> path_segments;
  std::optional<SecretAccessFileConfig> token_access;
  bool operator==(const ArtifactoryConfig&) const = default;
};

// One configured package index; Artifactory is its only kind ("type":
// "artifactory").
struct PackageIndexConfig {
  ArtifactoryConfig artifactory;
  bool operator==(const PackageIndexConfig&) const = default;
};

struct Config {
  std::map<std::string, ModifierConfig> modifiers;
  std::map<std::string, PackageIndexConfig> package_indexes;
  bool operator==(const Config&) const = default;
};

// ---- JSON form ----

// The file's content: none for the literal null, else the configuration.
jsonread::Result<std::optional<Config>> parse_core_config(std::string_view bytes);
// The pieces, for documents that hold them.
jsonread::Result<ModifierConfig> read_modifier_config(jsonread::Source& source);
jsonread::Result<PackageIndexConfig> read_package_index_config(jsonread::Source& source);
jsonread::Result<SecretAccessFileConfig> read_secret_access_file_config(jsonread::Source& source);

// The written form: pretty with two-space indentation, keys in their
// declared order, map entries by name, no line break at the end.
std::string core_config_json(const Config& config);
nlohmann::ordered_json modifier_config_json(const ModifierConfig& modifier);
nlohmann::ordered_json package_index_config_json(const PackageIndexConfig& index);
nlohmann::ordered_json secret_access_file_config_json(const SecretAccessFileConfig& access);

// ---- The file ----

// The home directory joined with config/tolvane-core/config.json; fails only
// when there is no home directory ("Home directory not found").
base::Result<std::filesystem::path> core_config_path();

// None when the file (or a folder on its path) does not exist, or holds null.
// Fails with "Unable to read config at path: {}" when it cannot be opened,
// with the system's error when it cannot be read, and with the reader's
// description and position ("{} at line {} column {}") when its content is
// not a configuration.
base::Result<std::optional<Config>> load_core_config(const std::filesystem::path& path);

// Writes the configuration to `core_config_path()`, creating its folder.
// Failures are the system's errors, without context.
base::Status save_core_config(const Config& config);

// An edit of the configuration at `path` holds this lock from its read of
// the file to the rename of the new content, so that edits made at the same
// time all land instead of the last writer's copy replacing the others'.
// It is `flock` on the lock file beside the configuration (`config.json.lock`,
// left in place); readers take no lock, as the rename replaces the file
// whole. Released when destroyed.
class EditLock {
 public:
  EditLock() = default;
  bool held() const { return fd_.valid(); }

 private:
  friend base::Result<EditLock> lock_for_edit(const std::filesystem::path& path, bool create_folder,
                                              const std::function<void(std::string_view)>& waiting);
  explicit EditLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Waits for the edit lock of the configuration at `path`. With
// `create_folder` the configuration's folder is made first (failing with the
// system's error for it); without, a missing folder gives a lock that is not
// held, as there is nothing to edit and an edit that goes on to write must
// ask with `create_folder`. A wait of more than about a second is told to
// `waiting`, once ("Waiting for the configuration's lock, held by process
// N"), as the store tells its waits; the wait goes on. Fails with "Failed to
// lock config: {}" over the system's error.
base::Result<EditLock> lock_for_edit(const std::filesystem::path& path, bool create_folder,
                                     const std::function<void(std::string_view)>& waiting);

// Puts `modifier` under `name` (replacing an entry of that name) and writes
// the configuration to `path`. Fails with "Failed to find folder for config",
// the system's error for the folder, or "Failed to write config to: {}" over
// the system's error.
base::Status add_modifier_and_save(const std::filesystem::path& path, Config config, const std::string& name,
                                   ModifierConfig modifier);

}  // namespace tolvane::config
