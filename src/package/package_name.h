#pragma once

// The names of the packages that provide commands: the core's own package
// (the command "core"), and "tolvane-<command>" for every other command.

#include <optional>
#include <string>
#include <string_view>

#include "base/program_name.h"

namespace tolvane::package {

// The core's package: `self-upgrade` installs it, `install` refuses it.
inline constexpr std::string_view CORE_PACKAGE = base::PROGRAM_NAME;
// The command name that stands for the core's package.
inline constexpr std::string_view CORE_COMMAND = "core";

// "tolvane" for the command "core", else "tolvane-" and the command name.
std::string package_name_for_command(std::string_view command);

// "tolvane" gives "core", "tolvane-X" gives X (possibly empty), anything
// else none.
std::optional<std::string> command_name_from_package(std::string_view package_name);

// Whether the package provides a command other than the core's
// ("tolvane-X").
bool is_command_package(std::string_view package_name);

}  // namespace tolvane::package
