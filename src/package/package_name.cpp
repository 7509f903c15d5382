/*
 * Maps command names to package names and back by adding or cutting one fixed prefix; both
 * directions test the core's pair first, since its package name lacks that prefix.
 */
#include "package/package_name.h"

namespace tolvane::package {

namespace {

constexpr std::string_view COMMAND_PACKAGE_PREFIX = base::COMMAND_PREFIX;

}  // namespace

std::string package_name_for_command(std::string_view command) {
  if (command == CORE_COMMAND) return std::string(CORE_PACKAGE);
  // An empty command is not refused: it gives the bare prefix, which is_command_package still
  // accepts.
  return std::string(COMMAND_PACKAGE_PREFIX) + std::string(command);
}

std::optional<std::string> command_name_from_package(std::string_view package_name) {
  if (package_name == CORE_PACKAGE) return std::string(CORE_COMMAND);
  if (is_command_package(package_name)) return std::string(package_name.substr(COMMAND_PACKAGE_PREFIX.size()));
  return std::nullopt;
}

bool is_command_package(std::string_view package_name) { return package_name.starts_with(COMMAND_PACKAGE_PREFIX); }

}  // namespace tolvane::package
