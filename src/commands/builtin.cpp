#include "commands/builtin.h"

#include <type_traits>
#include <variant>

#include "base/interrupt.h"
#include "commands/config_command.h"
#include "commands/install.h"
#include "commands/list.h"
#include "commands/notices.h"
#include "commands/prepare_offline.h"
#include "commands/search.h"
#include "commands/self_upgrade.h"
#include "commands/uninstall.h"
#include "commands/upgrade.h"
#include "package/notices.h"
#include "package/store_run.h"

namespace tolvane::commands {

namespace {

// The position of `Opts` among the alternatives of `cli::BuiltinCommand`.
template <typename Opts, typename... Alternatives>
constexpr std::size_t position_in(std::variant<Alternatives...>*) {
  std::size_t i = 0;
  (void)((std::is_same_v<Opts, Alternatives> ? false : (++i, true)) && ...);
  return i;
}

template <typename Opts>
constexpr std::size_t alternative_of = position_in<Opts>(static_cast<cli::BuiltinCommand*>(nullptr));

template <typename Opts, base::Status (*handler)(const Opts&, const BuiltinContext&)>
base::Status run_as(const cli::BuiltinCommand& command, const BuiltinContext& context) {
  return handler(std::get<Opts>(command), context);
}

template <typename Opts, base::Status (*handler)(const Opts&, const BuiltinContext&)>
constexpr BuiltinCommandEntry entry(std::string_view name, StoreAccess store) {
  return {name, store == StoreAccess::Changes, alternative_of<Opts>, &run_as<Opts, handler>};
}

// Each handler with what it takes of the context.
base::Status config(const cli::ConfigOpts& o, const BuiltinContext& c) { return config_command(o, *c.output); }
base::Status install(const cli::InstallOpts& o, const BuiltinContext& c) {
  return install_command(o, c.modifier, c.output, c.run);
}
base::Status upgrade(const cli::UpgradeOpts& o, const BuiltinContext& c) {
  return upgrade_packages(o, c.modifier, c.output, c.run);
}
base::Status uninstall(const cli::UninstallOpts& o, const BuiltinContext& c) {
  return uninstall_packages(o, c.output, c.run);
}
base::Status prepare_offline(const cli::PrepareOfflineSourceOpts& o, const BuiltinContext& c) {
  return prepare_offline_source(o, c.modifier, c.output, c.run);
}
base::Status search(const cli::SearchOpts& o, const BuiltinContext& c) {
  return search_commands(o, c.modifier, *c.output, c.run);
}
base::Status list(const cli::ListOpts& o, const BuiltinContext& c) {
  return list_commands(o, c.modifier, *c.output, c.run);
}
base::Status self_upgrade_command(const cli::SelfUpgradeOpts& o, const BuiltinContext& c) {
  return self_upgrade(o, c.modifier, c.output, c.run);
}

// In the order of the alternatives of `cli::BuiltinCommand`.
constexpr BuiltinCommandEntry BUILTIN_COMMANDS[] = {
    entry<cli::InstallOpts, install>("install", StoreAccess::Changes),
    entry<cli::UpgradeOpts, upgrade>("upgrade", StoreAccess::Changes),
    entry<cli::UninstallOpts, uninstall>("uninstall", StoreAccess::Changes),
    entry<cli::PrepareOfflineSourceOpts, prepare_offline>("prepare-offline", StoreAccess::Changes),
    entry<cli::SearchOpts, search>("search", StoreAccess::Reads),
    entry<cli::ListOpts, list>("list", StoreAccess::Reads),
    entry<cli::SelfUpgradeOpts, self_upgrade_command>("self-upgrade", StoreAccess::Changes),
    entry<cli::ConfigOpts, config>("config", StoreAccess::Reads),
};

constexpr bool in_alternative_order() {
  for (std::size_t i = 0; i < std::size(BUILTIN_COMMANDS); ++i) {
    if (BUILTIN_COMMANDS[i].alternative != i) return false;
  }
  return true;
}
static_assert(in_alternative_order());
// Every alternative but the last, `External`, which the core launches.
static_assert(std::size(BUILTIN_COMMANDS) + 1 == std::variant_size_v<cli::BuiltinCommand>);
static_assert(alternative_of<cli::External> == std::size(BUILTIN_COMMANDS));

}  // namespace

std::span<const BuiltinCommandEntry> builtin_commands() { return BUILTIN_COMMANDS; }

base::Status run_builtin_command(const cli::BuiltinCommand& command,
                                 const std::optional<config::ModifierConfig>& modifier,
                                 const std::shared_ptr<output::Output>& output) {
  // Installed commands never reach the module: the core launches them.
  if (command.index() >= std::size(BUILTIN_COMMANDS)) return base::fail("Installed commands are launched by the core");
  const BuiltinCommandEntry& builtin = BUILTIN_COMMANDS[command.index()];
  // Commands that change installed packages take a termination request as
  // a request to stop cleanly: their temporary folders and staged files go
  // and every installed file stays wholly old or new (the entry point then
  // ends the run with the signal).
  if (builtin.changes_store) base::install_interrupt_handlers();
  // One run of the store for the whole command: a command that changes many
  // packages reads who owns what once, not once per package, and the store's
  // notices go to the command's output.
  package::StoreRun run{package::StoreNotices(store_notice_sinks(output))};
  return builtin.run(command, BuiltinContext{modifier, output, run});
}

}  // namespace tolvane::commands
