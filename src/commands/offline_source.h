#pragma once

// Opening an offline source: a folder written by `prepare-offline` that
// holds `package-index` (a mirrored package index with its `config.json`)
// and `package-repository` (the package tarballs).

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "registry/backend.h"

namespace tolvane::commands {

// What `install`, `upgrade` and `self-upgrade` put over an error of
// `open_offline_source`.
inline constexpr const char* OFFLINE_SOURCE_CONTEXT = "Failed to prepare registry from offline source";

// The offline source at `folder` as a package index, or a
// `RegistryImportError` (variants "Io", "UnsupportedRegistryFormat",
// "LoadConfig", "DirectoryDoesNotExist", "NotOfflineSource",
// "NoConfigFile"). The tarball folder is not checked here.
base::Result<std::unique_ptr<registry::RegistryBackend>> open_offline_source(const std::filesystem::path& folder);

}  // namespace tolvane::commands
