#pragma once

// `+MODIFIER`: a first argument made of "+" and a modifier name selects the
// `ModifierConfig` stored under that name in the core configuration file for
// one run.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tolvane::config {

// Resolves a modifier given as the first argument after the program name and
// removes that argument from `args`. None (and `args` unchanged) when that
// argument is missing, empty or does not begin with "+". A name missing from
// the configuration is created from TOLVANE_PACKAGE_INDEX_NAME as a
// `NamedPackageIndex` and saved; a wait for the configuration's edit lock
// is told to `waiting` (see `lock_for_edit`). Fails with the variants of the
// modifier error: "Unexpected" (shows the wrapped error),
// "FailedToGetCoreConfig", "NoConfig", "FailedToLoadFromConfig".
base::Result<std::optional<ModifierConfig>> resolve_modifier(std::vector<std::string>& args,
                                                             const std::function<void(std::string_view)>& waiting);

// A `NamedPackageIndex` for the value of TOLVANE_PACKAGE_INDEX_NAME (the empty
// text included); none when unset; "Unable to convert value of
// TOLVANE_PACKAGE_INDEX_NAME to a string" when not valid UTF-8.
base::Result<std::optional<ModifierConfig>> package_index_modifier_from_env();

// Sets TOLVANE_NET_GIT_FETCH_WITH_CLI to "true" in the process environment,
// for the child processes started afterwards.
void set_git_fetch_with_cli_env();

}  // namespace tolvane::config
