#pragma once

// Choosing the package index of a run: `--package-index-name`, else
// `TOLVANE_PACKAGE_INDEX_NAME` (empty counts as set), else the run's
// modifier, else the built-in default index.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "registry/backend.h"

namespace tolvane::registry {

inline constexpr const char* PACKAGE_INDEX_NAME_VARIABLE = "TOLVANE_PACKAGE_INDEX_NAME";

// The built-in default index: an https base URL whose host is a build
// setting, with the path "/artifactory" and these path segments; no token.
inline constexpr std::array<std::string_view, 4> DEFAULT_INDEX_PATH_SEGMENTS = {"rizuror", "external", "tolvane",
                                                                                 "index"};
// The default index's base URL text, as built.
std::string_view default_index_base_url();

// The run's index, owned by the command: `package_index_name` is what
// `--package-index-name` gave. Fails with a general error (see the messages
// in selection.cpp); nothing is written on failure.
base::Result<std::unique_ptr<RegistryBackend>> select_package_index(
    std::optional<std::string> package_index_name, const std::optional<config::ModifierConfig>& modifier);

// The index configured under exactly `name` in the core configuration,
// with its token obtained from its secret source (`user_name` is the
// keychain user).
base::Result<std::unique_ptr<RegistryBackend>> package_index_from_config(std::string name, std::string user_name);

}  // namespace tolvane::registry
