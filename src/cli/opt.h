#pragma once

// The parsed command line of a run: plain records filled by the conversion of
// the parser's matches and handed to the start-up flow, the logger and the
// command handlers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/url.h"
#include "semver/semver.h"

namespace tolvane::cli {

// The maximum log level.
enum class LogLevel { Off, Error, Warn, Info, Debug, Trace };

// Where log lines go.
enum class LogOutput { File, Stdout };

// "off", "error", "warn", "info", "debug", "trace".
std::string_view log_level_name(LogLevel level);
// "file" or "stdout"; also the form re-emitted to installed commands.
std::string_view log_output_name(LogOutput output);

struct LoggerArguments {
  // Absent unless `--log-level` or TOLVANE_LOG gave a value.
  std::optional<LogLevel> log_level;
  // One entry per `--log-output`, in command-line order, duplicates kept.
  std::vector<LogOutput> log_output;
};

struct OutputArguments {
  bool json_output = false;         // --json
  bool json_pretty_output = false;  // --json-pretty
  bool skip_overhead = false;       // --skip-overhead
};

struct ChangelogArguments {
  bool changelog = false;       // --changelog
  bool changelog_full = false;  // --changelog-full
};

// Options of the `help` subcommand.
struct HelpOpts {
  bool text = false;            // --text
  bool show_path_only = false;  // --path
};

// The `help` subcommand; its one variant is `Help`.
struct HelpCommand {
  HelpOpts help;
};

struct CommonArguments {
  LoggerArguments log_args;
  OutputArguments output_args;
  ChangelogArguments changelog_args;
  bool show_version = false;  // -V, --version
  std::optional<HelpCommand> help_command;
  bool help_extended = false;  // --help-extended
  bool show_license = false;   // --license
  bool json_args = false;      // --json-args
  bool sbom = false;           // --x-sbom
};

struct RegistryArgs {
  std::optional<std::string> package_index_name;  // --package-index-name
};

// One `name[=version]` item of `install`: the name as typed and, when a
// version was given, the requirement "=" followed by it.
using NameVersion = std::pair<std::string, std::optional<semver::VersionReq>>;

struct InstallOpts {
  std::vector<NameVersion> subcommands;
  std::optional<std::filesystem::path> from_offline_source;  // --from-offline
  std::vector<std::filesystem::path> tarballs;               // --tarball, repeatable
  RegistryArgs registry_args;
  bool force = false;                                // -f, --force
  std::optional<std::filesystem::path> install_set;  // --set
};

struct UpgradeOpts {
  std::vector<std::string> subcommands;
  std::optional<std::filesystem::path> from_offline_source;  // --from-offline
  RegistryArgs registry_args;
};

struct UninstallOpts {
  std::vector<std::string> subcommands;  // at least one
};

struct PrepareOfflineSourceOpts {
  std::filesystem::path path;
  RegistryArgs registry_args;
};

struct SearchOpts {
  std::optional<std::string> search_substr;
  RegistryArgs registry_args;
};

struct ListOpts {
  RegistryArgs registry_args;
  bool list_upgradeable_only = false;  // --outdated
  std::optional<std::string> search_substr;
};

struct SelfUpgradeOpts {
  std::optional<std::filesystem::path> from_offline_source;  // --from-offline
  RegistryArgs registry_args;
  std::optional<semver::Version> to_version;           // --to-version
  std::optional<std::filesystem::path> from_tarball;  // --from-tarball
  bool force = false;                                 // -f, --force
};

// Where the token of a package index comes from; at most one is given.
struct SecretAccessOpts {
  std::optional<std::string> keychain_entry_name;        // --keychain-entry-name
  std::optional<std::string> environment_variable_name;  // --environment-variable-name
  // Program first, then its arguments; empty when not given.
  std::vector<std::string> secret_command;  // --secret-command
};

// `config modifier ...`
struct ModifierAdd {
  std::string name;
  std::string package_index_name;
};
struct ModifierRemove {
  std::string name;
};
struct ModifierList {};
using ModifierCommand = std::variant<ModifierAdd, ModifierRemove, ModifierList>;
struct Modifier {
  ModifierCommand command;
};

// `config package-index ...`
struct PackageIndexAdd {
  std::string name;
  config::Url url;  // the address of the index's init.json
  std::optional<std::string> modifier;
  SecretAccessOpts secret_access;
};
struct PackageIndexRemove {
  std::string name;
};
struct PackageIndexList {};
using PackageIndexCommand = std::variant<PackageIndexAdd, PackageIndexRemove, PackageIndexList>;
struct PackageIndex {
  PackageIndexCommand command;
};

using ConfigCommand = std::variant<Modifier, PackageIndex>;
struct ConfigOpts {
  ConfigCommand command;
};

// A command that is not built in: its name as typed, then its arguments.
struct External {
  std::vector<std::string> args;
  const std::string& name() const { return args.front(); }
};

// The subcommand of a run. The alternatives, in order: Install, Upgrade,
// Uninstall, PrepareOffline, Search, List, SelfUpgrade, Config, External.
using BuiltinCommand = std::variant<InstallOpts, UpgradeOpts, UninstallOpts, PrepareOfflineSourceOpts,
                                    SearchOpts, ListOpts, SelfUpgradeOpts, ConfigOpts, External>;

struct Opt {
  CommonArguments common;
  std::optional<BuiltinCommand> command;
  bool detect_proxy = false;  // --detect-proxy
};

}  // namespace tolvane::cli
