#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"
#include "package/store_run.h"

namespace tolvane::commands {

// What a built-in command's handler is given besides its options: the
// command's run of the package store is made once, here, for the whole
// command.
struct BuiltinContext {
  const std::optional<config::ModifierConfig>& modifier;
  const std::shared_ptr<output::Output>& output;
  package::StoreRun& run;
};

enum class StoreAccess { Reads, Changes };

struct BuiltinCommandEntry {
  std::string_view name;  // as typed
  // Changes installed packages (or, as prepare-offline, writes a tree of
  // its own): a termination request then stops it cleanly.
  bool changes_store;
  std::size_t alternative;  // of `cli::BuiltinCommand`
  base::Status (*run)(const cli::BuiltinCommand& command, const BuiltinContext& context);
};

// The built-in commands, in the order of the alternatives of
// `cli::BuiltinCommand` (all but `External`).
std::span<const BuiltinCommandEntry> builtin_commands();

// Runs the handler of a built-in command (installing the termination
// handlers first when it changes installed packages).
base::Status run_builtin_command(const cli::BuiltinCommand& command,
                                 const std::optional<config::ModifierConfig>& modifier,
                                 const std::shared_ptr<output::Output>& output);

}  // namespace tolvane::commands
