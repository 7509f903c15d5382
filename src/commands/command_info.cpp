#include "commands/command_info.h"

namespace tolvane::commands {

std::string command_package_name(std::string_view command) {
  if (command == "core") return "tolvane";
  return "tolvane-" + std::string(command);
}

nlohmann::json command_info_list_value(const std::vector<CommandInfo>& records) {
  nlohmann::json commands = nlohmann::json::array();
  for (const CommandInfo& record : records) {
    nlohmann::json object = nlohmann::json::object();
    object["command"] = record.command;
    if (record.available_version) object["available_version"] = record.available_version->to_string();
    object["installed_version"] =
        record.installed_version ? nlohmann::json(record.installed_version->to_string()) : nlohmann::json(nullptr);
    object["description"] = record.description ? nlohmann::json(*record.description) : nlohmann::json(nullptr);
    if (record.associated_commands && !record.associated_commands->empty()) {
      object["associated_commands"] = *record.associated_commands;
    }
    commands.push_back(std::move(object));
  }
  nlohmann::json value = nlohmann::json::object();
  value["commands"] = std::move(commands);
  return value;
}

bool passes_filter(std::string_view name, const std::optional<std::string>& filter) {
  return !filter || name.find(*filter) != std::string_view::npos;
}

}  // namespace tolvane::commands
