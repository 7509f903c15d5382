#pragma once

// The seam between the lean core executable and the package module (the
// built-in command handlers and the package store: module/part.h), loaded
// on demand: the table of everything the core may call there.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/opt.h"
#include "config/config.h"
#include "output/output.h"

namespace tolvane::app {

struct ModuleApi {
  // SHA-256 of a file's content as 64 lowercase hexadecimal digits.
  base::Result<std::string> (*sha256_file_hex)(const std::filesystem::path& path);

  // Runs a built-in command (never `External`) with the run's modifier and
  // output; its result is the run's result.
  base::Status (*run_builtin_command)(const cli::BuiltinCommand& command,
                                      const std::optional<config::ModifierConfig>& modifier,
                                      const std::shared_ptr<output::Output>& output);

  // UTS #46 domain to ASCII of a UTF-8 domain (config/idna.h): writes at
  // most `capacity` bytes to `out` and returns the result's length (more
  // than `capacity`: call again with that much room), -1 when refused, -2
  // when the Unicode tables (ICU) cannot be loaded.
  std::int64_t (*domain_to_ascii)(const char* domain, std::size_t size, char* out, std::size_t capacity);
};

// Loads the package module once per process and returns its table.
base::Result<const ModuleApi*> package_module();

}  // namespace tolvane::app
