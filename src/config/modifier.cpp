/*
 * Picks the modifier for one run from a leading "+name" argument. The stored configuration is read
 * first without a lock; only when the name is missing does the environment variable supply a
 * value, which is then saved under the edit lock after a second read. Callers can rely on `args`
 * losing the "+name" entry only on success: each failure returns before the erase. Failures from
 * the helpers are wrapped as "Unexpected", while a missing path, file or entry has its own error.
 */
#include "config/modifier.h"

#include <cstdlib>

#include "base/env.h"
#include "base/fs.h"
#include "base/utf8.h"

namespace tolvane::config {

namespace {

constexpr const char* PACKAGE_INDEX_NAME_VAR = "TOLVANE_PACKAGE_INDEX_NAME";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

base::Error failed_to_get_core_config(const std::string& name) {
  return base::Error::make("FailedToGetCoreConfig",
                           "Failed to get path for tolvane-core config to handle modifier \"" + name +
                               "\". This is an internal error.",
                           quoted(name));
}

base::Error no_config(const std::string& name, const std::string& config_path) {
  return base::Error::make("NoConfig",
                           "Detected the use of modifier \"" + name +
                               "\" but the config file for modifier settings was not found:\n\n    " + config_path +
                               "\n\nPlease use the 'tolvane config modifier add' command create a config with the "
                               "desired modifier.",
                           "name: " + quoted(name) + ", config_path: " + quoted(config_path));
}

base::Error failed_to_load_from_config(const std::string& name, const std::string& config_path) {
  return base::Error::make("FailedToLoadFromConfig",
                           "Unable to find modifier \"" + name + "\" in tolvane-core config: " + config_path,
                           "name: " + quoted(name) + ", config_path: " + quoted(config_path));
}

// Wraps an error from the config, lock or environment helpers, so callers of `resolve_modifier`
// receive one family of variants.
base::Error unexpected(base::Error error) { return base::Error::transparent("Unexpected", std::move(error)); }

}  // namespace

base::Result<std::optional<ModifierConfig>> package_index_modifier_from_env() {
  auto value = base::env_raw(PACKAGE_INDEX_NAME_VAR);
  if (!value) return std::optional<ModifierConfig>();
  if (!base::is_valid_utf8(*value))
    return base::fail("Unable to convert value of " + std::string(PACKAGE_INDEX_NAME_VAR) + " to a string");
  return std::optional<ModifierConfig>(NamedPackageIndex{std::move(*value)});
}

// The last argument 1 makes setenv replace a value that is already set.
void set_git_fetch_with_cli_env() { ::setenv("TOLVANE_NET_GIT_FETCH_WITH_CLI", "true", 1); }

base::Result<std::optional<ModifierConfig>> resolve_modifier(std::vector<std::string>& args,
                                                             const std::function<void(std::string_view)>& waiting) {
  // args[0] is the program name, so at least two entries are needed before args[1] may be read;
  // the empty check must come before its first character is read.
  if (args.size() < 2 || args[1].empty() || args[1][0] != '+') return std::optional<ModifierConfig>();
  const std::string name = args[1].substr(1);
  // Stored as text, such a name would lose its bad bytes and never be found
  // again under the name given.
  if (!base::is_valid_utf8(name)) {
    return base::fail(unexpected(base::Error("The modifier name \"" + base::utf8_lossy(name) +
                                             "\" is not valid UTF-8")));
  }

  auto path = core_config_path();
  if (!path) return base::fail(failed_to_get_core_config(name));
  const std::string shown_path = base::display_path(*path);

  auto loaded = load_core_config(*path);
  if (!loaded) return base::fail(unexpected(loaded.error()));

  std::optional<ModifierConfig> modifier;
  // `loaded` holds an optional: a missing file or a literal null gives none here, which later
  // selects "NoConfig" instead of "FailedToLoadFromConfig".
  if (*loaded) {
    auto found = (*loaded)->modifiers.find(name);
    if (found != (*loaded)->modifiers.end()) modifier = found->second;
  }
  if (!modifier) {
    auto from_env = package_index_modifier_from_env();
    if (!from_env) return base::fail(unexpected(from_env.error()));
    if (!*from_env) {
      if (*loaded) return base::fail(failed_to_load_from_config(name, shown_path));
      return base::fail(no_config(name, shown_path));
    }
    // The write holds the edit lock from a fresh read on, so that an edit
    // that landed since the read above is kept (a run that wrote this very
    // modifier meanwhile included).
    auto lock = lock_for_edit(*path, true, waiting);
    // The lock is a local of this block, so it stays held through the save below and is released
    // when the block ends.
    if (!lock) return base::fail(unexpected(lock.error()));
    auto fresh = load_core_config(*path);
    if (!fresh) return base::fail(unexpected(fresh.error()));
    // With no file yet, the edit starts from an empty configuration, and the save creates the
    // first one.
    Config config = *fresh ? std::move(**fresh) : Config{};
    // An entry that appeared since the first read wins over the environment's value, and nothing
    // is written.
    if (auto found = config.modifiers.find(name); found != config.modifiers.end()) {
      modifier = found->second;
    } else {
      if (auto saved = add_modifier_and_save(*path, std::move(config), name, **from_env); !saved)
        return base::fail(unexpected(saved.error()));
      // The save received a copy of the value, so it can still be moved out here.
      modifier = std::move(*from_env);
    }
  }
  args.erase(args.begin() + 1);
  return modifier;
}

}  // namespace tolvane::config
